#!/usr/bin/env bash
# Signs a copy of the executable with the maintainer's code-signing
# certificate: Authenticode, SHA-256, the program's name in the signature
# (the elevation prompt shows it), and, when a timestamp server is given, an
# RFC 3161 timestamp, so the signature outlives the certificate.
#
#   SIGN_PKCS12=FILE SIGN_PASSWORD_FILE=FILE [SIGN_TIMESTAMP_URL=URL] \
#     sign.sh IN OUT
#
# SIGN_TIMESTAMP_TIMEOUT (seconds, default 60) bounds the whole signing, so
# a timestamp server that never answers ends the release instead of hanging it.
#
# The passphrase only ever travels as the name of its file (openssl's
# -passin file:, osslsigncode's -readpass): a command line is visible to every
# user of the machine. No key is extracted; only the public certificates are
# read, into memory. OUT is written only when the signed file is complete and
# proven to be IN plus a signature; any failure leaves OUT as it was.
set -euo pipefail

program_name=Dunmarro

die() {
  echo "sign: $*" >&2
  exit 1
}

in=${1:?usage: sign.sh IN OUT}
out=${2:?usage: sign.sh IN OUT}
p12=${SIGN_PKCS12:-}
password_file=${SIGN_PASSWORD_FILE:-}
timestamp_url=${SIGN_TIMESTAMP_URL:-}
limit=${SIGN_TIMESTAMP_TIMEOUT:-60}

[ -n "$p12" ] || die "SIGN_PKCS12 is not set: give the PKCS#12 file that holds the certificate and its key"
[ -n "$password_file" ] || die "SIGN_PASSWORD_FILE is not set: give the file that holds the passphrase of $p12"
[ -f "$p12" ] || die "certificate file not found: SIGN_PKCS12=$p12"
[ -r "$p12" ] || die "certificate file not readable: SIGN_PKCS12=$p12"
[ -f "$password_file" ] || die "passphrase file not found: SIGN_PASSWORD_FILE=$password_file"
[ -r "$password_file" ] || die "passphrase file not readable: SIGN_PASSWORD_FILE=$password_file"
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || die "SIGN_TIMESTAMP_TIMEOUT=$limit is not a number of seconds"

# Error output and the signed file while it is being made: a directory only
# we can enter, outside the source tree, gone however the script ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/dunmarro-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0700 "$work"

# The signer's certificate (the one that belongs to the key), public data
# only (-nokeys). A wrong passphrase fails the PKCS#12 integrity check; files
# from older tools need the legacy ciphers.
read_certificate() {
  openssl pkcs12 "$@" -in "$p12" -passin "file:$password_file" -nokeys -clcerts \
    </dev/null 2>"$work/openssl.err" | openssl x509 2>>"$work/openssl.err"
}
if ! certificate=$(read_certificate); then
  if grep -qiE 'invalid password|mac verify' "$work/openssl.err"; then
    die "wrong passphrase: SIGN_PASSWORD_FILE=$password_file does not open SIGN_PKCS12=$p12"
  fi
  if ! certificate=$(read_certificate -legacy); then
    if grep -qiE 'invalid password|mac verify' "$work/openssl.err"; then
      die "wrong passphrase: SIGN_PASSWORD_FILE=$password_file does not open SIGN_PKCS12=$p12"
    fi
    die "SIGN_PKCS12=$p12 is not a PKCS#12 file with a certificate and its key" \
      "($(awk -F: '/:error:/ { print $6; exit }' "$work/openssl.err"))"
  fi
fi

x509() {
  openssl x509 -noout "$@" <<<"$certificate"
}
subject=$(x509 -subject)
subject=${subject#subject=}

# Windows accepts a signature made while the certificate was valid; a
# certificate outside its validity makes a signature that Windows rejects
# (or, timestamped, one that never was valid).
not_before=$(x509 -startdate)
not_before=${not_before#notBefore=}
not_after=$(x509 -enddate)
not_after=${not_after#notAfter=}
now=$(date +%s)
if [ "$(date -d "$not_before" +%s)" -gt "$now" ]; then
  die "the certificate \"$subject\" is not valid yet: it is valid from $not_before"
fi
if [ "$(date -d "$not_after" +%s)" -le "$now" ]; then
  die "the certificate \"$subject\" has expired: it was valid until $not_after"
fi

# Windows takes an Authenticode signature only from a certificate issued for
# code signing.
usage=$(x509 -ext extendedKeyUsage 2>/dev/null | tail -n +2 | xargs || true)
if ! grep -qE '(^|[ ,])Code Signing(,|$)' <<<"$usage"; then
  die "the certificate \"$subject\" is not for code signing: its extended key usage" \
    "does not include Code Signing (it has: ${usage:-none})"
fi

timestamp=()
[ -z "$timestamp_url" ] || timestamp=(-ts "$timestamp_url")
status=0
timeout --kill-after=5 "$limit" osslsigncode sign \
  -pkcs12 "$p12" -readpass "$password_file" \
  -h sha256 -n "$program_name" "${timestamp[@]}" \
  -in "$in" -out "$work/signed.exe" </dev/null >"$work/osslsigncode.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    [ -z "$timestamp_url" ] || die "the timestamp server $timestamp_url did not answer within $limit seconds"
    die "osslsigncode did not finish within $limit seconds"
  fi
  # osslsigncode's own lines, then the reason from the first OpenSSL error.
  reason=$(awk -F: '/:error:/ { print $6; exit }' "$work/osslsigncode.log")
  if [ -n "$timestamp_url" ] && grep -qiE 'timestamp' "$work/osslsigncode.log"; then
    die "the timestamp server $timestamp_url gave no timestamp${reason:+ ($reason)}:" \
      "$(grep -m1 -E '^HTTP|[Tt]imestamp' "$work/osslsigncode.log" || true)"
  fi
  die "osslsigncode could not sign $in${reason:+ ($reason)}:" \
    "$(grep -v -e '^Connecting to' -e '^Failed$' -e ':error:' -e '^$' "$work/osslsigncode.log" | xargs || true)"
fi

# The signed file must be the tested file plus a signature and nothing else:
# taking the signature off again gives back every byte.
osslsigncode remove-signature -in "$work/signed.exe" -out "$work/unsigned.exe" \
  </dev/null >/dev/null 2>&1 || die "the signed file has no signature that can be taken off again"
cmp -s "$in" "$work/unsigned.exe" || die "the signed file is not $in plus a signature"

chmod --reference="$in" "$work/signed.exe"
mv -f "$work/signed.exe" "$out"
echo "sign: signed by \"$subject\" (valid until $not_after)${timestamp_url:+, timestamped by $timestamp_url}"
