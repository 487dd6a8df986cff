#!/usr/bin/env bash
# The main job: what the library sees and answers on this machine.
set -euo pipefail
build="$1"
ctl() { echo "\$ qmhostctl $*"; wine "$build/qmhostctl.exe" "$@"; echo; }
ctl advice
ctl devices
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
watch logitech --product 0867
script=$'ring\npress answer\nactive\npress mute\npress hangup\nquit'
watch revolabs
