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

# On a machine without a sound card Wine's ALSA driver prints a dozen "ALSA
# lib ... cannot find card" lines for every process that touches Core Audio
# (qmhostctl endpoints, a Revolabs mute). With no card there is nothing for it
# to find: the prefix then uses no audio driver, and Core Audio answers with
# no endpoints, quietly. Where a card is (or comes back), Wine's default.
drivers='HKCU\Software\Wine\Drivers'
quiet=$(grep -c '^"Audio"=""' "$WINEPREFIX/user.reg" 2>/dev/null || true)
if ! compgen -G '/proc/asound/card[0-9]*' >/dev/null; then
  if [ "$quiet" = 0 ]; then
    wine reg add "$drivers" /v Audio /t REG_SZ /d "" /f >/dev/null 2>&1 || true
    wineserver -w
  fi
elif [ "$quiet" != 0 ]; then
  wine reg delete "$drivers" /v Audio /f >/dev/null 2>&1 || true
  wineserver -w
fi

# Once its devices are installed the test minidriver is loaded in every
# session of the prefix, so installing a device cannot replace it (the copy
# fails with a sharing violation and the old driver keeps running): a newer
# build is copied in here, once the prefix's server has ended.
built="$(cd "$(dirname "$0")/.." && pwd)/build/i686/tests/qmtesthid.sys"
installed="$WINEPREFIX/drive_c/windows/system32/drivers/qmtesthid.sys"
if [ -f "$built" ] && [ -f "$installed" ] && ! cmp -s "$built" "$installed"; then
  wineserver -w
  cp "$built" "$installed"
fi
