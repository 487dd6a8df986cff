#!/usr/bin/env bash
# Makes the project's Wine prefix once. A new prefix shows Wine's virtual HID
# devices only when it is whole, so wait for wineboot to finish.
set -euo pipefail
: "${WINEPREFIX:?}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
fi
