#!/usr/bin/env bash
# Runs one of the build's Windows programs by hand under the project's own
# Wine prefix: build/wineprefix for a 32-bit program, build/wineprefix64 for
# a 64-bit one (made on first use), never ~/.wine, and without Wine's own
# debug chatter.
#
# usage: tools/wine-run.sh PROGRAM.exe [ARGS...]
#   e.g. tools/wine-run.sh build/i686/qmhostctl.exe watch --simulate jabra
# The library's trace (QMHOST_TRACE=1) then lands in
# build/wineprefix/drive_c/users/$USER/Temp/qmhost.log (wineprefix64 for 64-bit).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM.exe [ARGS...]" >&2; exit 2; }
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program="$1"
[ -f "$program" ] || { echo "wine-run: no such program: $program (make build?)" >&2; exit 2; }

# The PE header's machine field: 4c01 i386, 6486 x86-64.
offset=$(od -An -tu4 -j 60 -N 4 "$program" | tr -d ' ')
machine=$(od -An -tx1 -j $((offset + 4)) -N 2 "$program" | tr -d ' ')
case "$machine" in
  4c01) export WINEPREFIX="$root/build/wineprefix" WINEARCH=win32 ;;
  6486) export WINEPREFIX="$root/build/wineprefix64" WINEARCH=win64 ;;
  *) echo "wine-run: $program is not a 32- or 64-bit Windows program" >&2; exit 2 ;;
esac
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
[ -f "$WINEPREFIX/system.reg" ] || bash "$root/tools/wine-prefix.sh" >&2
exec wine "$@"
