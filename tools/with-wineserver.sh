#!/usr/bin/env bash
# Runs a command with a persistent wineserver (a Wine process then starts in
# tens of milliseconds) and stops the server afterwards.
set -uo pipefail
: "${WINEPREFIX:?}"
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Wine's session helpers (services, the desktop) start with the first Wine
# process and keep its output open: start them here, not under a test that
# ctest would then wait for until its time limit.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
"$@"
