#!/usr/bin/env bash
# The example client with two Jabra speakerphones present (the test
# minidriver's SPEAK 810 and SPEAK 510): named for one, it drives that one
# only, says so, and reaches the SPEAK 510 (no row of the supported-device
# list) through the Jabra stack. Exit 77: the test driver cannot run here.
set -uo pipefail
emulator="$1"
example="$2"
installer="$3"
failures=0

inst() { "$emulator" "$installer" "$@" 2>/dev/null < /dev/null | tr -d '\r'; }
trap 'inst remove jabra-telephony jabra-telephony-2 > /dev/null' EXIT
fail() { echo "FAIL $1"; failures=$((failures + 1)); }

left=$(inst present | tr '\n' ' ')
if [ -n "${left// /}" ]; then
  echo "FAIL test devices are left installed (by hand, or by a run that did not end): $left"
  echo "     remove them: $emulator $installer remove $left"
  exit 1
fi
if ! out=$("$emulator" "$installer" add jabra-telephony jabra-telephony-2 2>&1 < /dev/null | tr -d '\r'); then
  echo "SKIP: the test driver cannot run here: $out"
  exit 77
fi

# The ring indicator: on the device named, and on no other.
for case in "jabra-telephony:jabra-telephony-2:Jabra SPEAK 810" "jabra-telephony-2:jabra-telephony:Jabra SPEAK 510"; do
  IFS=: read -r named other product <<< "$case"
  before=$failures
  inst fetch "$named" > /dev/null
  inst fetch "$other" > /dev/null
  out=$("$emulator" "$example" "Speakerphone ($product)" 2>/dev/null < /dev/null | tr -d '\r')
  grep -qF "client: uses the device of \"Speakerphone ($product)\"" <<< "$out" ||
    { fail "$product: the example does not say it uses it:"; sed 's/^/    /' <<< "$out"; }
  grep -qF "client: done" <<< "$out" || fail "$product: the example did not finish"
  inst fetch "$named" | grep -qF "output [02 04 00]" || fail "$product: the device named never rang"
  if inst fetch "$other" | grep -q "output"; then fail "$product: the other device was written to"; fi
  [ "$failures" -eq "$before" ] && echo "ok   example client named for $product drives it alone"
done
grep -qF 'not in the supported-device list: the vendor' <<< "$out" ||
  fail "the SPEAK 510 is not said to go through its vendor's stack"

[ "$failures" -eq 0 ]
