#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the
# benchmark need, and nothing when it is all there already. Safe to run
# again and again: the README's commands run it first every time.
set -euo pipefail

# Where the libraries of this machine's own architecture go.
multiarch=$(uname -m)-linux-gnu

# Package, and a file it installs that tells us it is there (dpkg's own
# record is slow to ask once per package).
packages=(
  "cmake:/usr/bin/cmake"
  "make:/usr/bin/make"
  "g++:/usr/bin/g++"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "g++-mingw-w64-i686:/usr/bin/i686-w64-mingw32-g++"
  "binutils-mingw-w64-i686:/usr/bin/i686-w64-mingw32-windres"
  "wine:/usr/bin/wine"
  "wine32:/usr/lib/wine/wineserver32"
  "wine64:/usr/lib/wine/wineserver64"
  "tmux:/usr/bin/tmux"
  "python3:/usr/bin/python3"
  "python3-pefile:/usr/lib/python3/dist-packages/pefile.py"
  "python3-cryptography:/usr/lib/python3/dist-packages/cryptography/__init__.py"
  # The release program reads a signature's signer and timestamp as data.
  "python3-asn1crypto:/usr/lib/python3/dist-packages/asn1crypto/__init__.py"
  "inotify-tools:/usr/bin/inotifywait"
  "xvfb:/usr/bin/Xvfb"
  "xdotool:/usr/bin/xdotool"
  "imagemagick:/usr/bin/import"
  "fonts-wine:/usr/share/wine/fonts/marlett.ttf"
  "openssl:/usr/bin/openssl"
  "osslsigncode:/usr/bin/osslsigncode"
  # Signing with a key on a hardware token: OpenSSL's pkcs11 engine, and
  # OpenSC's pkcs11-tool to look at the token without logging in.
  "libengine-pkcs11-openssl:/usr/lib/$multiarch/engines-3/pkcs11.so"
  "opensc:/usr/bin/pkcs11-tool"
  # The release tests' token: SoftHSM, a PKCS#11 token in files, set up
  # through PyKCS11 (the PINs never on a command line), and OpenSC's spy
  # module, which logs every call the signing makes to the token.
  "softhsm2:/usr/bin/softhsm2-util"
  "libsofthsm2:/usr/lib/softhsm/libsofthsm2.so"
  "python3-pykcs11:/usr/lib/python3/dist-packages/PyKCS11/__init__.py"
  "opensc-pkcs11:/usr/lib/$multiarch/pkcs11/pkcs11-spy.so"
)

missing=()
for entry in "${packages[@]}"; do
  [ -e "${entry#*:}" ] || missing+=("${entry%%:*}")
done
# Installs what is missing; the checks at the end run every time.
if [ ${#missing[@]} -gt 0 ]; then

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

echo "setup: installing ${missing[*]}" >&2
# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
fi
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq \
  --no-install-recommends "${missing[@]}" >/dev/null

for entry in "${packages[@]}"; do
  if [ ! -e "${entry#*:}" ]; then
    echo "setup: ${entry%%:*} did not install ${entry#*:}" >&2
    exit 1
  fi
done
fi

# osslsigncode, by what it can do: sign a tiny image with a throwaway key in
# a PKCS#12 file and on a token, and verify both (again only when the tools
# change). Debian 12's 2.5 passes, for the release loads the token's engine
# by name; a version that cannot stops here rather than at a release.
cd "$(dirname "$0")/.."
PYTHONPATH=. /usr/bin/python3 -B -m release.signer_check build/.signer-checked
