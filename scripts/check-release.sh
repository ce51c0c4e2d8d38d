#!/usr/bin/env bash
# Whether a released Dunmarro.exe is the build of this source: anyone who
# doubts a download can run it on a checkout of the release's commit.
#
#   [SIGN_CA_FILE=ROOT.pem] check-release.sh FILE BUILT
#
# BUILT is the executable this checkout builds (make check-release builds
# it). The build is reproducible and a signature is only appended to the
# file (make dist proves it before it releases), so FILE with its signature
# taken off must be BUILT, byte for byte. The signature is then verified:
# against SIGN_CA_FILE, the root of the signer's chain, when given, else
# against the system's roots.
#
# Says in one line what FILE is: this source's build, signed by whom (or
# unsigned), or where its first byte differs. Exits 0 only for this
# source's build whose signature, if any, is intact.
set -euo pipefail

die() {
  echo "check-release: $*" >&2
  exit 2
}

file=${1:-}
built=${2:?usage: check-release.sh FILE BUILT}
ca_file=${SIGN_CA_FILE:-}
limit=${SIGN_TIMESTAMP_TIMEOUT:-60}

[ -n "$file" ] || die "no file given: make check-release FILE=Dunmarro.exe"
[ -f "$file" ] || die "file not found: FILE=$file"
[ -f "$built" ] || die "the build of this source is missing: $built"
[ -z "$ca_file" ] || [ -f "$ca_file" ] || die "root certificate file not found: SIGN_CA_FILE=$ca_file"

work=$(mktemp -d "${TMPDIR:-/tmp}/dunmarro-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

name=$(basename "$file")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$source_dir" describe --always --dirty 2>/dev/null || true)
this="this source's build${commit:+ ($commit)}"

# The file as built: without its signature, if it has one.
signed=no
if osslsigncode remove-signature -in "$file" -out "$work/unsigned.exe" \
  </dev/null >"$work/remove.log" 2>&1; then
  signed=yes
elif grep -q 'No signature found' "$work/remove.log"; then
  cp "$file" "$work/unsigned.exe"
else
  echo "check-release: $name is not $this: its signature cannot be taken off" \
    "($(grep -v -e '^PE checksum' -e '^Failed$' "$work/remove.log" | head -n 1))"
  exit 1
fi

# The first byte that differs, and the part of the image it is in. The
# image's checksum (in its PE header) differs whenever anything else does:
# the first byte that differs elsewhere is the one that tells.
if ! cmp -s "$work/unsigned.exe" "$built"; then
  size=$(stat -c %s "$work/unsigned.exe")
  built_size=$(stat -c %s "$built")
  pe=$(od -An -tu4 -j 60 -N 4 "$built" | tr -d ' ')
  checksum=$((pe + 88))
  offset=$(cmp -l "$work/unsigned.exe" "$built" 2>/dev/null |
    awk -v c="$checksum" '{ at = $1 - 1 } at < c || at >= c + 4 { print at; found = 1; exit }
      END { if (!found && NR) print "checksum" }' || true)
  if [ -z "$offset" ]; then
    # No byte differs where both have one: one is the start of the other.
    offset=$((size < built_size ? size : built_size))
  fi
  if [ "$offset" = checksum ]; then
    where="the image's checksum, byte $checksum"
  else
    section=
    while read -r _ part length _ _ at _; do
      if [ $((16#$length)) -gt 0 ] && [ "$offset" -ge $((16#$at)) ] &&
        [ "$offset" -lt $((16#$at + 16#$length)) ]; then
        section=$part
        break
      fi
    done < <(i686-w64-mingw32-objdump -h "$built" 2>/dev/null | grep -E '^ +[0-9]+ ' || true)
    where="byte $offset ($(printf '0x%x' "$offset")${section:+, in $section})"
  fi
  if [ "$size" -ne "$built_size" ]; then
    where+="; it is $size bytes, the build $built_size"
  fi
  taken_off=
  [ "$signed" = no ] || taken_off=" with its signature taken off,"
  echo "check-release: $name is NOT $this:$taken_off it differs from the build first at $where"
  exit 1
fi

if [ "$signed" = no ]; then
  echo "check-release: $name is $this, unsigned"
  exit 0
fi

# The signature: the signer, and whether it and its chain verify.
verify() {
  timeout --kill-after=5 "$limit" osslsigncode verify "$@" -in "$file" </dev/null >"$work/verify.log" 2>&1
}
signer=$(awk '/^Signer.s certificate:/ { on = 1 } on && /Subject:/ { sub(/^[ \t]*Subject: */, ""); print; exit }' \
  < <(osslsigncode verify -in "$file" </dev/null 2>&1 || true))
if [ -n "$ca_file" ]; then
  against=$(openssl x509 -noout -subject -nameopt oneline <"$ca_file" 2>/dev/null || true)
  against="\"${against#subject=}\" (SIGN_CA_FILE)"
  tsa_roots=$work/tsa-roots.pem
  cat "$ca_file" >"$tsa_roots"
  [ ! -r /etc/ssl/certs/ca-certificates.crt ] || cat /etc/ssl/certs/ca-certificates.crt >>"$tsa_roots"
  verified=yes
  verify -CAfile "$ca_file" -TSA-CAfile "$tsa_roots" || verified=no
else
  against="the system's roots"
  verified=yes
  verify || verified=no
fi
timestamp=$(sed -n 's/^[[:space:]]*Timestamp time: *//p' "$work/verify.log" | head -n 1)
if [ "$verified" = yes ]; then
  echo "check-release: $name is $this, signed by \"$signer\"${timestamp:+ (timestamped $timestamp)}," \
    "verified against $against"
  exit 0
fi
# The signature's own verdict first, then the timestamp's.
reason=$(grep -m1 -E '^Signature verification: failed|MISMATCH|mismatch' "$work/verify.log" ||
  grep -m1 -E '^Verify error|verification: failed' "$work/verify.log" || true)
if [ -z "$ca_file" ] && grep -q '^Signature verification: failed' "$work/verify.log" &&
  ! grep -qi 'mismatch' "$work/verify.log"; then
  echo "check-release: $name is $this, signed in the name of \"$signer\"${timestamp:+ (timestamped $timestamp)};" \
    "its chain was not verified: give SIGN_CA_FILE=FILE, the root the signer's certificate chains to"
  exit 0
fi
echo "check-release: $name is $this with its signature taken off, but the signature by" \
  "\"$signer\" does not verify against $against${reason:+ ($reason)}"
exit 1
