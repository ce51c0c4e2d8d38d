#!/usr/bin/env bash
# Runs Dunmarro.exe under Wine the way a user meets it: a reboot marker is
# planted in a Wine prefix of the project's own, the tool runs in this
# terminal (press a key when it asks), and afterwards we say whether the
# marker is gone.
set -euo pipefail

exe=$(realpath "${1:-build/windows/Dunmarro.exe}")
export WINEPREFIX="${DUNMARRO_RUN_PREFIX:-$PWD/build/windows/wine/run}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run: creating the Wine prefix $WINEPREFIX (once)"
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
# Started on its own first, so it does not hold on to this terminal.
wineserver -p >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

marker="$WINEPREFIX/drive_c/windows/GsiRbt.txt"
: >"$marker"
echo "run: planted the reboot marker C:\\windows\\GsiRbt.txt; starting Dunmarro.exe"
echo

status=0
wine "$exe" || status=$?

echo
if [ -e "$marker" ]; then
  echo "run: exit status $status; the reboot marker is STILL THERE"
  exit 1
fi
echo "run: exit status $status; the reboot marker is gone"
exit "$status"
