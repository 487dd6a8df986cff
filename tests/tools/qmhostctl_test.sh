#!/usr/bin/env bash
# qmhostctl's commands: a call driven by hand on each simulated family, the
# advice answers, and usage errors that exit 2.
set -uo pipefail
emulator="$1"
ctl="$2"
installer="${3:-}"  # the platform tests' installer, to see test devices left installed
failures=0

run() { "$emulator" "$ctl" "$@" 2>/dev/null | tr -d '\r'; }

expect() {  # expect NAME OUTPUT LINE...
  local name="$1" output="$2"
  shift 2
  for line in "$@"; do
    if ! grep -qF -- "$line" <<< "$output"; then
      echo "FAIL $name: no line with '$line' in:"
      sed 's/^/    /' <<< "$output"
      failures=$((failures + 1))
      return
    fi
  done
  echo "ok   $name"
}

out=$(printf 'ring\npress answer\nactive\npress mute\nquery\nidle\npress answer\npress hangup\n' |
  run watch --simulate jabra)
expect "watch jabra" "$out" "jabra stack started on a simulated device" "device taken: \\\\?\\hid#vid_0b0e&pid_0420&mi_03" \
  'product "Jabra SPEAK 810" by "Jabra", vendor 0B0E product 0420, usage page 000B usage 0005' "container id none" \
  "device <- 02 04 00" "done: written (2 step(s) taken, 0 refused)" "device -> 02 01 00" "stack: answer" \
  "OnCallAction(0 answer, 0)" "device <- 02 05 00" "device -> 02 07 00" "stack: mute on" \
  "OnStatusChanged(0 mute, 1 muted)" "mute 1 (muted)" \
  "stack: no event (the call state (idle) takes no action on it)" \
  'jabra has no button "hangup"; its buttons: answer, reject, mute' "stopped"
# One command at a time: each is written before the next is taken, so every
# report of every command reaches the device, in order.
order=$(printf 'ring\nactive\nmute\nquery\nquit\n' | run watch --simulate jabra | sed -n 's/^[0-9:.]* device <- //p' | tr '\n' ,)
if [ "$order" = "02 00 00,02 04 00,02 05 00,02 01 00,02 03 00,02 01 00,02 03 00,02 00 00," ]; then
  echo "ok   watch jabra: piped commands each written in turn"
else
  echo "FAIL watch jabra: piped commands wrote $order"; failures=$((failures + 1))
fi

# A sleep and a resume in an active call: the device is shown the call again.
out=$(printf 'active\nsleep\nwake\n' | run watch --simulate jabra)
shown=$(awk '/device sees the system resume/ {on = 1; next} on && /device <- 02 05 00/ {print "again"; exit}' <<< "$out")
if [ "$shown" = "again" ]; then
  echo "ok   watch sleep and resume"
else
  echo "FAIL watch sleep and resume: no 02 05 00 after the resume in:"; sed 's/^/    /' <<< "$out"
  failures=$((failures + 1))
fi

# A held call: Flash asks for hold and resume, the device shows the hold by
# its maker's rule (Jabra: Off-Hook lit with Hold, 02 09 00; the Poly
# headset: Hold alone, 02 08), Redial asks for a redial with no call.
out=$(printf 'ring\npress answer\nactive\npress flash\nhold\nquery\npress flash\nresume\n' | run watch --simulate jabra)
expect "watch jabra held call" "$out" "OnCallAction(2 hold, 0)" "device <- 02 09 00" "device's Hold light: on" \
  "device offers: hold" "OnCallAction(3 resume, 0)" "device <- 02 01 00" "device's Hold light: off"
out=$(printf 'ring\npress answer\nactive\npress flash\nhold\npress flash\nresume\nhold\npress hangup\npress redial\n' \
  | run watch --simulate telephony)
expect "watch telephony held call" "$out" "OnCallAction(2 hold, 0)" "device <- 02 08" "OnCallAction(3 resume, 0)" \
  "device <- 02 02" "OnCallAction(1 hang up, 0)" "OnCallAction(4 redial, 0)"

out=$(printf 'ring\npress answer\nactive\npress mute\nmute\n' | run watch --simulate logitech --product 084c)
expect "watch logitech bitmask" "$out" "device <- 31 00" "device <- 31 04" "OnCallAction(0 answer, 0)" \
  "device <- 31 02" "OnStatusChanged(0 mute, 1 muted)" "device <- 31 03"

out=$(printf 'ring\npress answer\nactive\npress hangup\n' | run watch --simulate logitech)
expect "watch logitech separate (the kit's product, 0867)" "$out" "vendor 046D product 0867" "device <- 09 00" "device <- 18 01" "device <- 17 01" \
  "OnCallAction(1 hang up, 0)"

out=$(printf 'press mute\npress mute\npress answer\n' | run watch --simulate revolabs)
expect "watch revolabs" "$out" "OnStatusChanged(0 mute, 1 muted)" "OnStatusChanged(0 mute, 0 live)" \
  "OnCallAction(0 answer, 0)"

# Revolabs: the simulated capture endpoint's mute after each step (the
# client's Control mutes it, the device's button only tells the client).
out=$(printf 'active\npress mute\nmute\nunmute\n' | run watch --simulate revolabs)
endpoint='capture endpoint "Microphone (Revolabs FLX UC 500)"'
# The endpoint's line that ends the step "> $1".
after() { awk -v step="> $1" '$0 == step {on = 1; next} on && /^capture endpoint/ {print; exit}' <<< "$out"; }
seen=$(after 'press mute'; after mute; after unmute)
if [ "$seen" = "$endpoint: live"$'\n'"$endpoint: muted"$'\n'"$endpoint: live" ]; then
  echo "ok   watch revolabs endpoint"
else
  echo "FAIL watch revolabs endpoint: after press mute, mute, unmute:"; sed 's/^/    /' <<< "$out"
  failures=$((failures + 1))
fi

# No device of the family on the machine: said, beside the started stack.
left=""
[ -n "$installer" ] && left=$("$emulator" "$installer" present 2>/dev/null < /dev/null | tr -d '\r' | tr '\n' ' ')
if [ -n "${left// /}" ]; then
  echo "FAIL watch jabra without a device: test devices are left installed: $left"
  echo "     remove them: $emulator $installer remove $left"
  failures=$((failures + 1))
else
  out=$(printf 'quit\n' | run watch jabra)
  expect "watch jabra without a device" "$out" "jabra stack started" "no jabra device found"
fi

out=$(run --help)
expect "--help" "$out" "watch [--simulate]" "unplug, plug"

# The telephony stack on a headset laid out by its usages: report 2 carries
# the indicators, report 1 the hook and Phone Mute.
out=$(printf 'ring\npress answer\nactive\npress mute\npress hangup\nunplug\nplug\n' | run watch --simulate telephony)
expect "watch telephony" "$out" "telephony stack started" "device <- 02 00" "device <- 02 04" "device -> 01 01" \
  "OnCallAction(0 answer, 0)" "device <- 02 02" "OnStatusChanged(0 mute, 1 muted)" "device <- 02 03" \
  "OnCallAction(1 hang up, 0)" "device <- 02 01"

# watch --trace: the library's trace of the tool's run, in the file that
# QMHOST_TRACE names, else in qmhost.log of the temporary directory.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trace_file="$work/trace.log"
out=$(printf 'ring\npress answer\n' | QMHOST_TRACE="Z:${trace_file//\//\\}" run watch --simulate --trace jabra)
expect "watch --trace, QMHOST_TRACE set" "$out" "trace: appending to Z:" "OnCallAction(0 answer, 0)"
expect "its trace" "$(tr -d '\r' < "$trace_file" 2>/dev/null)" "trace on: qmhost" "hid_open_path" \
  "hid_write" "02 04 00" "hid_read" "callback OnCallAction(answer)" "hid_close"

# Without a device the trace says what the stack looked at.
bare_trace="$work/bare.log"
printf 'quit\n' | QMHOST_TRACE="Z:${bare_trace//\//\\}" run watch jabra >/dev/null
expect "the trace of watch jabra without a device" "$(tr -d '\r' < "$bare_trace" 2>/dev/null)" \
  "no device of its family: 0 HID interface(s) of vendor 0B0E"

# Other tests write there too: look for this run's own first line.
unset QMHOST_TRACE
out=$(printf 'ring\n' | run watch --simulate --trace jabra)
expect "watch --trace, QMHOST_TRACE unset" "$out" "trace: appending to" "\\qmhost.log (process "
named=$(sed -n 's/^trace: appending to \(.*\) (process \([0-9]*\))$/\1/p' <<< "$out")
process=$(sed -n 's/^trace: appending to .* (process \([0-9]*\))$/\1/p' <<< "$out")
temp_log=$(winepath -u "$named" 2>/dev/null)
expect "its trace in the temporary directory" "$(tr -d '\r' < "$temp_log" 2>/dev/null)" \
  "trace on: qmhost $("$emulator" "$ctl" --version 2>/dev/null | tr -d '\r' | cut -d' ' -f2), process $process"

# Without a sound card (the prefix then has no audio driver, see
# tools/wine-prefix.sh) the answer says so plainly, and nothing of the sound
# driver's comes with it.
if ! compgen -G '/proc/asound/card[0-9]*' >/dev/null; then
  out=$("$emulator" "$ctl" endpoints 2>&1 | tr -d '\r')
  expect "endpoints without a sound card" "$out" "Core Audio: available" \
    "no capture endpoint: this machine has no active microphone"
  if grep -q "ALSA" <<< "$out"; then
    echo "FAIL endpoints printed the sound driver's lines:"; sed 's/^/    /' <<< "$out"; failures=$((failures + 1))
  else
    echo "ok   endpoints: no sound driver lines"
  fi
fi

out=$(run advice)
expect "advice" "$out" "5 supported devices:" "Jabra SPEAK 810" "27E348E34651450BACF17103E68154C6"
out=$(run aec "Jabra SPEAK 510" "Jabra SPEAK 510")
expect "aec" "$out" "aec option 0"

# The small things a user meets.
out=$("$emulator" "$ctl" watch nokia 2>&1 < /dev/null | tr -d '\r')
expect "an unknown family lists the families" "$out" "unknown family nokia; the families are logitech, revolabs, jabra or telephony"
out=$("$emulator" "$ctl" watch --simulate jabra --product 2>&1 < /dev/null | tr -d '\r')
expect "--product without a value" "$out" "--product needs a product id in hexadecimal"
out=$(printf 'quit\n' | QMHOST_TRACE='C:\nonexistent\x.log' run watch --simulate --trace jabra)
expect "--trace to a folder that does not exist" "$out" "trace: cannot write C:\nonexistent\x.log (error 3:" "no trace file is written"
out=$(printf 'quit\n' | QMHOST_TRACE='C:\windows' run watch --simulate --trace jabra)
expect "--trace to a folder" "$out" "trace: C:\windows is a folder, not a file: no trace file is written"
long=$(printf 'x%.0s' $(seq 1100))
out=$(printf 'query\n' | run watch --simulate --audio "$long" jabra)
expect "--audio over 1,023 characters" "$out" "audio device: the text is 1100 characters, more than the 1023 the library keeps: it is ignored" \
  "audio device's own: no (the text given was ignored: too long)"
longline="unmute$(printf ' %.0s' $(seq 300))x"
out=$(printf '%s\nquery\n' "$longline" | run watch --simulate jabra)
if [ "$(grep -c "^unknown command" <<< "$out")" = 1 ] && grep -q "^mute unknown" <<< "$out"; then
  echo "ok   a line over 255 characters is one command"
else
  echo "FAIL a line over 255 characters:"; sed 's/^/    /' <<< "$out"; failures=$((failures + 1))
fi
# Text from the command line reaches the library whole (UTF-16), and comes
# back out to a pipe as UTF-8.
out=$(printf 'quit\n' | run watch --simulate --audio "スピーカー (Jabra SPEAK 510)" jabra)
expect "--audio in Japanese" "$out" 'no active endpoint has the id or name "スピーカー (Jabra SPEAK 510)"'
out=$(run aec "Jabra SPEAK 510" "Jabra SPEAK 510")
expect "aec says what 0 means" "$out" "aec option 0 (the client's echo cancellation is not recommended"

for args in "" "nonsense" "aec one" "watch" "watch nokia" "watch --simulate jabra --product zz" \
    "watch --simulate jabra --product" "--version extra" "watch --product 0867 jabra"; do
  # shellcheck disable=SC2086
  "$emulator" "$ctl" $args < /dev/null > /dev/null 2>&1
  status=$?
  if [ "$status" -ne 2 ]; then
    echo "FAIL 'qmhostctl $args' exited $status, not 2"
    failures=$((failures + 1))
  else
    echo "ok   'qmhostctl $args' exits 2"
  fi
done

[ "$failures" -eq 0 ]
