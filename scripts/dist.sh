#!/usr/bin/env bash
# Writes the release files: DIR/Dunmarro.exe, the executable the tests ran,
# and DIR/SHA256SUMS for users to check their download against.
#
# With SIGN_PKCS12 and SIGN_PASSWORD_FILE (and optionally SIGN_TIMESTAMP_URL)
# in the environment, the released executable is that file signed (see
# sign.sh); without them it is the unsigned file, and we say so.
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

if [ -n "${SIGN_PKCS12:-}${SIGN_PASSWORD_FILE:-}${SIGN_TIMESTAMP_URL:-}" ]; then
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
    "(make dist SIGN_PKCS12=FILE SIGN_PASSWORD_FILE=FILE signs it)"
fi
