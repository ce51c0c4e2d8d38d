#!/usr/bin/env bash
# Runs Dunmarro.exe under Wine the way a user meets it: a reboot marker is
# planted in a Wine prefix of the project's own, the tool runs in this
# terminal (press a key when it asks), and afterwards we say whether the
# marker is gone.
#
# The prefix is 64-bit, where the 32-bit tool runs under WOW64 as it does on
# most users' machines; DUNMARRO_RUN_ARCH=win32 runs it on 32-bit Windows.
# Each run gets a fresh clone of the tests' base prefix of that kind (hard
# links, made in well under a second), so a former run leaves nothing behind
# and no second full prefix is ever made.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
exe=$(realpath "${1:-build/windows/Dunmarro.exe}")
arch="${DUNMARRO_RUN_ARCH:-win64}"
case "$arch" in
  win32|win64) ;;
  *) echo "run: DUNMARRO_RUN_ARCH=$arch: not win32 or win64" >&2; exit 2 ;;
esac

prefixes="$root/build/windows/wine"
if [ ! -f "$prefixes/base/$arch/.dunmarro-base" ]; then
  echo "run: creating the $arch base Wine prefix under $prefixes/base (once; this takes a while)"
fi
# -B: no bytecode cache in the source tree.
WINEPREFIX=$(DUNMARRO_WINE_PREFIXES="$prefixes" \
  /usr/bin/python3 -B "$root/tests/wine/harness.py" clone "$arch" "$prefixes/run-$arch")
# WINEARCH matching the prefix: Wine then refuses a prefix of the other kind
# rather than quietly using it.
export WINEPREFIX WINEARCH="$arch"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# Started on its own first, so it does not hold on to this terminal.
wineserver -p >/dev/null 2>&1 </dev/null
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

marker="$WINEPREFIX/drive_c/windows/GsiRbt.txt"
: >"$marker"
echo "run: $arch prefix $WINEPREFIX"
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
