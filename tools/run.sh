#!/usr/bin/env bash
# The main job: what the library sees and answers on this machine.
set -euo pipefail
build="$1"
ctl() { echo "\$ qmhostctl $*"; wine "$build/qmhostctl.exe" "$@"; echo; }
ctl advice
ctl devices
ctl endpoints
