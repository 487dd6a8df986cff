#!/usr/bin/env bash
# Checks the shipped DLL as a client's loader sees it: a PE32 image for i386
# (PE32+ for x86-64), exporting exactly the names of the module definition
# file by name, and importing Windows system DLLs only (the runtime libraries
# are linked in, and hid.dll is bound at run time, never imported).
#
# usage: check_dll.sh OBJDUMP DLL DEF [MACHINE]   (MACHINE: i386, the default, or x86-64)
set -uo pipefail
objdump="$1" dll="$2" def="$3" machine="${4:-i386}"
case "$machine" in
  i386) format=pei-i386 magic=010b kind=PE32 ;;
  x86-64) format=pei-x86-64 magic=020b kind=PE32+ ;;
  *) echo "FAIL: unknown machine $machine"; exit 1 ;;
esac

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

dump=$("$objdump" -p "$dll") || { echo "FAIL: $objdump cannot read $dll"; exit 1; }

grep -q "file format $format\$" <<<"$dump" && grep -Eq "^Magic[[:space:]]+$magic" <<<"$dump" \
  && ok "$kind for $machine" || fail "not a $kind $machine image: $(grep -m1 'file format' <<<"$dump")"

# The names after EXPORTS, without "=internal" or "@ordinal" parts.
expected=$(awk '/^[[:space:]]*EXPORTS/ {on = 1; next}
                on && NF && $1 !~ /^;/ {name = $1; sub(/[=@].*/, "", name); print name}' "$def" | sort)
exported=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                on && /^[[:space:]]*\[ *[0-9]+\]/ {print $NF; next}
                on {on = 0}' <<<"$dump" | sort)
if [ -z "$expected" ]; then
  fail "no names found in $def"
elif [ "$exported" = "$expected" ]; then
  ok "exports the $(wc -l <<<"$expected") names of $(basename "$def")"
else
  fail "exported names differ from $(basename "$def") (< missing, > extra):"
  diff <(echo "$expected") <(echo "$exported") | grep '^[<>]' | sed 's/^/      /'
fi

# Every used entry of the address table has a name: nothing exported by
# ordinal only. lld leaves entry 0 empty (ordinal base 0); objdump lists the
# used entries only.
entries=$(grep -cE '^[[:space:]]*\[ *[0-9]+\] \+base\[ *[0-9]+\] +[0-9a-fA-F]+ (Export|Forwarder) RVA' <<<"$dump")
if [ "$entries" -eq "$(wc -l <<<"$expected")" ]; then
  ok "no export by ordinal only"
else
  fail "the export address table has $entries used entries, not $(wc -l <<<"$expected")"
fi

# Windows system DLLs only. hid.dll is deliberately absent: it is loaded at
# run time so that the library loads where it is missing.
system_dlls='^(kernel32|ntdll|msvcrt|ole32|oleaut32|setupapi|advapi32|user32|shell32|cfgmgr32|propsys|version|winmm)\.dll$'
imports=$(grep -E '^[[:space:]]*DLL Name:' <<<"$dump" | awk '{print $NF}')
[ -n "$imports" ] || fail "no imports found"
for name in $imports; do
  lower=$(tr '[:upper:]' '[:lower:]' <<<"$name")
  if [[ "$lower" =~ ^lib || "$lower" == *pthread* || "$lower" == *gcc* || "$lower" == *stdc++* ]]; then
    fail "imports the runtime library $name: it must be linked in (-static)"
  elif [[ ! "$lower" =~ $system_dlls ]]; then
    fail "imports $name, which is not a Windows system DLL the library may import"
  else
    ok "imports $name"
  fi
done

[ "$failures" -eq 0 ] && echo "dll: all checks passed" || echo "dll: $failures checks failed"
[ "$failures" -eq 0 ]
