#!/usr/bin/env bash
# qmhostctl against devices of the platform's own HID stack: `devices` lists
# the Jabra collections with the stack of each, and `watch jabra` plays a
# call whose buttons are pressed on the test device. Exit 77: the test driver
# cannot run here.
set -uo pipefail
emulator="$1"
ctl="$2"
installer="$3"
failures=0
work=$(mktemp -d)
watcher=""

inst() { "$emulator" "$installer" "$@" 2>/dev/null < /dev/null | tr -d '\r'; }
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null
  inst remove jabra-telephony jabra-vendor > /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL $1"; failures=$((failures + 1)); }

# Polls until the command's output (accumulated) has the line; 10 s at most.
poll() {  # poll NAME LINE COMMAND...
  local name="$1" line="$2" i
  shift 2
  for i in $(seq 100); do
    "$@" >> "$work/$name"
    grep -qF -- "$line" "$work/$name" && return 0
    sleep 0.1
  done
  return 1
}
watch_output() { tr -d '\r' < "$work/watch.out"; }
fetch() { inst fetch jabra-telephony; }

# A test device left installed by hand would be taken in place of this
# test's own, and its lines would not say so.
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

out=$("$emulator" "$ctl" devices --vid 0B0E 2>/dev/null | tr -d '\r')
for line in "2 HID interfaces (vendor 0B0E, product 0000; 0 is any):" \
    '\\?\hid#vid_0b0e&pid_0422&mi_03&col01#0000#{4d1e55b2-f16f-11cf-88cb-001111000030}' \
    "usage page 0x000B  usage 0x0005  interface 3" "input report 3 bytes  output report 3 bytes" \
    "vendor stack: jabra, as its call-control interface" "usage page 0xFF00  usage 0x0001  interface 3" \
    "vendor stack: jabra, as its vendor-page interface" \
    'product "Jabra SPEAK 810"' 'serial "JS810-0001"' 'container id none'; do
  grep -qF -- "$line" <<< "$out" || { fail "devices: no line '$line' in:"; sed 's/^/    /' <<< "$out"; break; }
done
[ "$failures" -eq 0 ] && echo "ok   devices --vid 0B0E"

# watch reads its commands from a pipe, so the test can press the device's
# buttons between them.
mkfifo "$work/commands"
"$emulator" "$ctl" watch jabra < "$work/commands" > "$work/watch.out" 2>/dev/null &
watcher=$!
exec 3> "$work/commands"

step() {  # step NAME COMMAND RECORD...: the command, then the device's reports
  local name="$1" command="$2"
  shift 2
  echo "$command" >&3
  for record in "$@"; do
    poll "$name" "$record" fetch || { fail "$name: the device never got '$record'"; return 1; }
  done
  echo "ok   watch jabra: $name"
}
# A button the stack acts on only once its command thread has recorded the
# call state: pressed again until the callback shows.
press() {  # press NAME LINE BYTES...
  local name="$1" line="$2" i
  shift 2
  for i in $(seq 5); do
    inst inject jabra-telephony "$@" > /dev/null
    poll_watch "$line" 10 && { echo "ok   watch jabra: $name"; return 0; }
  done
  fail "$name: no '$line' in:"
  watch_output | sed 's/^/    /'
  return 1
}
poll_watch() {  # poll_watch LINE TENTHS
  local i
  for i in $(seq "$2"); do
    watch_output | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  return 1
}

poll_watch "jabra stack started" 100 || fail "watch jabra: the stack did not start"
for line in 'device taken: \\?\hid#vid_0b0e&pid_0422&mi_03&col01' 'product "Jabra SPEAK 810" by "Jabra", vendor 0B0E product 0422' \
    "container id none"; do
  poll_watch "$line" 50 || fail "watch jabra: no line '$line'"
done
step ring ring "output [02 04 00]"
poll_watch "device <- 02 04 00" 50 || fail "watch jabra: the ring's report is not shown"
poll_watch "done: written (2 step(s) taken, 0 refused)" 50 || fail "watch jabra: the ring is not said to be written"
press answer "OnCallAction(0 answer, 0)" 02 01 00
poll_watch "device -> 02 01 00" 50 || fail "watch jabra: the answer's report is not shown"
poll_watch "stack: answer" 50 || fail "watch jabra: what the stack made of the answer is not shown"
# A report the stack does not act on says why.
press "a button it ignores" "stack: no event (the call state (active) takes no action on it)" 02 10 00
step active active "output [02 05 00]" "output [02 03 00]"
press "mute on the device" "OnStatusChanged(0 mute, 1 muted)" 02 07 00
echo query >&3
poll_watch "mute 1 (muted)" 100 && echo "ok   watch jabra: query" || fail "watch jabra: query"
step unmute unmute "output [02 01 00]"
step idle idle "output [02 00 00]"
echo quit >&3
exec 3>&-
wait "$watcher"
watcher=""
poll_watch "stopped" 10 && echo "ok   watch jabra: quit" || fail "watch jabra: did not stop"

# Every command at once through a pipe: each is finished before the next is
# taken, so the device gets every report of every command, in order.
fetch > /dev/null
out=$(printf 'ring\nactive\nmute\nquery\nquit\n' | "$emulator" "$ctl" watch jabra 2>/dev/null | tr -d '\r')
writes=$(fetch | sed -n 's/^output \[\(.*\)\]$/\1/p' | tr '\n' ,)
# ... and the device let go of as the tool stops is shown idle.
expected="02 00 00,02 04 00,02 05 00,02 01 00,02 03 00,02 01 00,02 03 00,02 00 00,"
if [ "$writes" = "$expected" ]; then
  echo "ok   watch jabra: piped commands, every report written in turn"
else
  fail "watch jabra: piped commands wrote '$writes', not '$expected'"
  sed 's/^/    /' <<< "$out"
fi
shown=$(sed -n 's/^[0-9:.]* device <- //p' <<< "$out" | tr '\n' ,)
[ "$shown" = "$expected" ] && echo "ok   watch jabra: piped commands, every write shown" ||
  fail "watch jabra: piped commands showed '$shown'"
[ "$(grep -c 'done: written' <<< "$out")" = 3 ] && echo "ok   watch jabra: each command said written" ||
  { fail "watch jabra: not three commands written:"; sed 's/^/    /' <<< "$out"; }

[ "$failures" -eq 0 ]
