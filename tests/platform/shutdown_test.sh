#!/usr/bin/env bash
# Ordinary shutdowns on the platform's own HID stack leave nothing with the
# system: the example client runs its call on the test Jabra device again and
# again, tracing, and no run's DestroyQMHost keeps a cancelled read (a
# device taken for dead). Exit 77: the test driver cannot run here.
set -uo pipefail
emulator="$1"
example="$2"
installer="$3"
runs="${4:-8}"
failures=0
work=$(mktemp -d)

inst() { "$emulator" "$installer" "$@" 2>/dev/null < /dev/null | tr -d '\r'; }
trap 'inst remove jabra-telephony jabra-vendor > /dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

left=$(inst present | tr '\n' ' ')
if [ -n "${left// /}" ]; then
  echo "FAIL test devices are left installed (by hand, or by a run that did not end): $left"
  echo "     remove them: $emulator $installer remove $left"
  exit 1
fi
if ! out=$("$emulator" "$installer" add jabra-telephony jabra-vendor 2>&1 < /dev/null | tr -d '\r'); then
  echo "SKIP: the test driver cannot run here: $out"
  exit 77
fi

trace="$work/trace.log"
for run in $(seq "$runs"); do
  rm -f "$trace"
  out=$(QMHOST_TRACE="$(winepath -w "$trace" 2>/dev/null)" "$emulator" "$example" 2>/dev/null < /dev/null | tr -d '\r')
  grep -qF "client: done" <<< "$out" || { fail "run $run: the example did not finish:"; sed 's/^/    /' <<< "$out"; }
  [ -s "$trace" ] || { fail "run $run: no trace written"; continue; }
  if grep -q "kept for the system" "$trace"; then
    fail "run $run: a shutdown kept a record for the system:"
    grep -B3 "kept for the system" "$trace" | sed 's/^/    /'
  fi
done
[ "$failures" -eq 0 ] && echo "ok   $runs shutdowns kept nothing for the system"
[ "$failures" -eq 0 ]
