#!/usr/bin/env bash
# The main job: what the library sees and answers on this machine.
set -euo pipefail
build="$1"
ctl() { echo "\$ qmhostctl $*"; wine "$build/qmhostctl.exe" "$@"; echo; }
ctl advice
ctl devices
# One device of the platform's own HID stack: the tests' minidriver
# (tests/platform) with a Jabra telephony collection, as the library sees it.
installer="$build/tests/qmtesthid_install.exe"
if [ -f "$installer" ] && wine "$installer" add jabra-telephony >/dev/null 2>&1 </dev/null; then
  echo "\$ qmtesthid_install add jabra-telephony"
  ctl devices --vid 0B0E
  # Its traffic, every command at once through a pipe: each is finished
  # before the next.
  echo "\$ qmhostctl watch jabra <<< 'ring;active;mute;query;quit;'"
  wine "$build/qmhostctl.exe" watch jabra <<< $'ring\nactive\nmute\nquery\nquit' 2>/dev/null
  echo
  wine "$installer" remove jabra-telephony >/dev/null 2>&1 </dev/null || true
fi
ctl endpoints
# A whole call on each family's simulated device, as an integrator would
# drive it with a device on the desk.
watch() {
  echo "\$ qmhostctl watch --simulate $* <<< '$(tr '\n' ';' <<< "$script")'"
  wine "$build/qmhostctl.exe" watch --simulate "$@" <<< "$script" 2>/dev/null
  echo
}
script=$'ring\npress answer\nactive\npress mute\nquery\nunmute\nidle\nquit'
watch jabra
script=$'ring\npress answer\nactive\npress mute\nmute\npress hangup\nidle\nquit'
watch logitech
script=$'ring\npress answer\nactive\npress mute\nmute\npress hangup\nidle\nquit'
watch revolabs
