#!/usr/bin/env bash
# Checks a shipped binary and its PDB as a debugger pairs them for a crash
# dump: the image's debug directory holds a CodeView (RSDS) record naming the
# PDB by its file name with the PDB's own GUID and age; the PDB has each given
# function as a procedure, at the address the image exports it from where it
# exports it; and it carries the line tables of the library's own sources.
#
# usage: check_pdb.sh READOBJ PDBUTIL IMAGE PDB SOURCE_DIR FUNCTION...
set -uo pipefail
readobj="$1" pdbutil="$2" image="$3" pdb="$4" source="$5"
shift 5

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
finish() {
  [ "$failures" -eq 0 ] && echo "pdb: all checks passed for $(basename "$image")" \
    || echo "pdb: $failures checks failed for $(basename "$image")"
  exit $((failures > 0))
}

[ -f "$image" ] || { fail "no image $image"; finish; }
[ -f "$pdb" ] || { fail "no PDB $pdb"; finish; }

directory=$("$readobj" --coff-debug-directory "$image" 2>&1) || { fail "$readobj: $directory"; finish; }
if ! grep -q "Type: CodeView" <<<"$directory"; then
  fail "$(basename "$image") has no CodeView debug directory entry"; finish
fi
ok "$(basename "$image") has a CodeView debug directory entry"

# The record's GUID is the raw 16 bytes; the PDB prints it as a GUID, whose
# first three fields are little-endian.
bytes=$(sed -n 's/.*PDBGUID: (\(.*\))/\1/p' <<<"$directory")
read -r -a b <<<"$bytes"
if [ "${#b[@]}" -ne 16 ]; then
  fail "no 16-byte GUID in the debug directory: '$bytes'"; finish
fi
image_guid="{${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}}"
image_age=$(sed -n 's/.*PDBAge: \([0-9]*\)/\1/p' <<<"$directory")
image_name=$(sed -n 's/.*PDBFileName: \(.*\)$/\1/p' <<<"$directory")

summary=$("$pdbutil" dump --summary "$pdb" 2>&1) || { fail "$pdbutil: $summary"; finish; }
pdb_guid=$(sed -n 's/^ *GUID: \(.*\)$/\1/p' <<<"$summary")
pdb_age=$(sed -n 's/^ *Age: \([0-9]*\)$/\1/p' <<<"$summary")

[ "$image_name" = "$(basename "$pdb")" ] && ok "the image names $image_name (no build path)" \
  || fail "the image names '$image_name', not $(basename "$pdb")"
[ "${image_guid^^}" = "${pdb_guid^^}" ] && ok "GUID $pdb_guid matches" \
  || fail "GUID: the image has $image_guid, the PDB $pdb_guid"
[ -n "$image_age" ] && [ "$image_age" = "$pdb_age" ] && ok "age $pdb_age matches" \
  || fail "age: the image has '$image_age', the PDB '$pdb_age'"

symbols=$("$pdbutil" dump --symbols "$pdb" 2>&1) || { fail "$pdbutil --symbols failed"; finish; }
exports=$("$readobj" --coff-exports "$image" 2>/dev/null)
text_base=$("$readobj" --sections "$image" | awk '/Name: \.text /{on = 1} on && /VirtualAddress:/ {print $2; exit}')
for function in "$@"; do
  # "S_GPROC32 [size = N] `name`" and, on the next line, "addr = 0001:OFFSET".
  address=$(awk -v name="\`$function\`" '$0 ~ /S_GPROC32/ && index($0, name) {getline; print; exit}' <<<"$symbols" \
            | sed -n 's/.*addr = 0001:\([0-9]*\).*/\1/p')
  if [ -z "$address" ]; then
    fail "the PDB has no procedure $function"
    continue
  fi
  rva=$(awk -v name="$function" '$1 == "Name:" && $2 == name {getline; print $2; exit}' <<<"$exports")
  if [ -n "$rva" ]; then
    if [ $((text_base + address)) -eq $((rva)) ]; then
      ok "$function: the PDB's procedure is at the exported address $rva"
    else
      fail "$function: the PDB puts it at .text+$address, the image exports it at $rva"
    fi
  else
    ok "$function is a procedure in the PDB"
  fi
done

files=$("$pdbutil" dump --files "$pdb" 2>&1)
own=$(grep -c -F "$source/" <<<"$files")
[ "$own" -gt 0 ] && ok "line tables for $own of the project's source files" \
  || fail "no line tables for the project's sources ($source)"

finish
