#!/bin/sh
# The set-up is Python (setup.py, beside this file), on Debian's
# /usr/bin/python3: this installs that first where it is missing, as root
# or through sudo, then hands over. (DUNMARRO_SETUP_ROOT, DUNMARRO_SETUP_WAIT:
# see setup.py.)
set -eu
if [ ! -e "${DUNMARRO_SETUP_ROOT:-}/usr/bin/python3" ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=
  elif command -v sudo >/dev/null && { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }; }; then sudo=sudo
  else
    echo "setup: python3 is missing, and installing it needs root or sudo: as root, run \"apt-get update && apt-get install --no-install-recommends python3\", or let $(id -un 2>/dev/null || id -u) use sudo; then run the setup again" >&2
    exit 1
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout="${DUNMARRO_SETUP_WAIT:-1800}" python3 >/dev/null
fi
exec /usr/bin/python3 -B "$(dirname "$0")/setup.py" "$@"
