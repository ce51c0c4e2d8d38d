#!/usr/bin/env bash
# Writes the release files: DIR/Dunmarro.exe, a copy of the executable the
# tests ran, and DIR/SHA256SUMS for users to check their download against.
set -euo pipefail
exe=${1:?usage: dist.sh EXE DIR}
dir=${2:?usage: dist.sh EXE DIR}
mkdir -p "$dir"
cp "$exe" "$dir/Dunmarro.exe"
(cd "$dir" && sha256sum Dunmarro.exe >SHA256SUMS)
cat "$dir/SHA256SUMS"
