#!/usr/bin/env bash
# Runs a command with a persistent wineserver (a Wine process then starts in
# tens of milliseconds) and stops the server afterwards.
set -uo pipefail
: "${WINEPREFIX:?}"
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
"$@"
