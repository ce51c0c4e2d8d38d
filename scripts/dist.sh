#!/usr/bin/env bash
# Writes the release files: DIR/Dunmarro.exe, the executable the tests ran,
# and DIR/SHA256SUMS for users to check their download against.
#
# With signing settings in the environment (SIGN_PKCS12 and
# SIGN_PASSWORD_FILE, or a token's SIGN_PKCS11_MODULE, SIGN_KEY, SIGN_CERTS
# and SIGN_PIN_FILE; see sign.sh), the released executable is that file
# signed; without any, it is the unsigned file, and we say so. Any one
# setting means a signed release was meant: sign.sh then names what is
# missing rather than an unsigned file going out.
#
# Everything is made in a staging directory beside DIR first and moved into
# DIR only once complete, so a failed release leaves DIR as it was: no
# half-signed file, no unsigned file under the release's name.
set -euo pipefail
exe=${1:?usage: dist.sh EXE DIR}
dir=${2:?usage: dist.sh EXE DIR}
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

[ -f "$exe" ] || { echo "dist: no executable at $exe" >&2; exit 1; }

# Beside DIR, so that the final moves are renames within one file system.
parent=$(dirname "$dir")
mkdir -p "$parent"
staging=$(mktemp -d "$parent/.$(basename "$dir").staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT

settings=
for name in SIGN_PKCS12 SIGN_PASSWORD_FILE SIGN_PKCS11_MODULE SIGN_KEY SIGN_CERTS SIGN_PIN_FILE \
  SIGN_CA_FILE SIGN_TIMESTAMP_URL; do
  settings+=${!name:-}
done
if [ -n "$settings" ]; then
  signed=yes
  bash "$scripts/sign.sh" "$exe" "$staging/Dunmarro.exe"
else
  signed=no
  cp "$exe" "$staging/Dunmarro.exe"
fi
(cd "$staging" && sha256sum Dunmarro.exe >SHA256SUMS)

mkdir -p "$dir"
mv -f "$staging/Dunmarro.exe" "$dir/Dunmarro.exe"
mv -f "$staging/SHA256SUMS" "$dir/SHA256SUMS"
cat "$dir/SHA256SUMS"
if [ "$signed" = no ]; then
  echo "dist: $dir/Dunmarro.exe is unsigned: Windows will show its publisher as \"Unknown\"" \
    "(make dist SIGN_PKCS12=FILE SIGN_PASSWORD_FILE=FILE, or a token's SIGN_PKCS11_MODULE," \
    "SIGN_KEY, SIGN_CERTS and SIGN_PIN_FILE, signs it)"
fi
