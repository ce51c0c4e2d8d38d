#!/usr/bin/env bash
# Signs a copy of the executable with the maintainer's code-signing
# certificate: Authenticode, SHA-256, the program's name in the signature
# (the elevation prompt shows it), the signer's certificate and every
# intermediate given (so that a verifier holding only the root accepts it),
# and, when timestamp servers are given, an RFC 3161 timestamp, so the
# signature outlives the certificate.
#
# The key is in a PKCS#12 file:
#   SIGN_PKCS12=FILE SIGN_PASSWORD_FILE=FILE [SIGN_CERTS=FILE] sign.sh IN OUT
# (the chain is the file's own CA certificates, and SIGN_CERTS's, if given),
# or on a hardware token, reached through its PKCS#11 library:
#   SIGN_PKCS11_MODULE=LIB SIGN_KEY=pkcs11:URI SIGN_CERTS=FILE \
#     SIGN_PIN_FILE=FILE sign.sh IN OUT
# (SIGN_CERTS: the signer's certificate first, then its intermediates).
# Either way, optionally:
#   SIGN_TIMESTAMP_URL="URL [URL...]"  timestamp servers, tried in turn
#   SIGN_CA_FILE=FILE  the root of the chain: the signed file is verified
#                      against it, with its timestamp, or not released
#   SIGN_TIMESTAMP_TIMEOUT=SECONDS  (default 60) bounds each step that may
#                      wait on something else: the token, each timestamp
#                      server, the verification.
#
# The passphrase and the PIN only ever travel as the names of their files
# (openssl's -passin file:, osslsigncode's -readpass): a command line is
# visible to every user of the machine, and a pkcs11: URI is printed in
# messages. No key is extracted: only public certificates and public keys
# are read, into memory. A token's key never leaves it, and the PIN is
# presented to it once, by the signing itself: everything checked before
# is read without logging in, for every wrong try brings a real token
# closer to locking. OUT is written only when the signed file is complete
# and proven to be IN plus a signature; any failure leaves OUT as it was.
set -euo pipefail

program_name=Dunmarro

die() {
  echo "sign: $*" >&2
  exit 1
}

note() {
  echo "sign: $*" >&2
}

in=${1:?usage: sign.sh IN OUT}
out=${2:?usage: sign.sh IN OUT}
p12=${SIGN_PKCS12:-}
password_file=${SIGN_PASSWORD_FILE:-}
module=${SIGN_PKCS11_MODULE:-}
key_uri=${SIGN_KEY:-}
certs=${SIGN_CERTS:-}
pin_file=${SIGN_PIN_FILE:-}
ca_file=${SIGN_CA_FILE:-}
read -ra timestamp_urls <<<"${SIGN_TIMESTAMP_URL:-}"
limit=${SIGN_TIMESTAMP_TIMEOUT:-60}
token_label=

# A file setting: set, there, readable.
need_file() {
  local name=$1 what=$2 value=${!1:-}
  [ -n "$value" ] || die "$name is not set: give the $what"
  [ -f "$value" ] || die "$what not found: $name=$value"
  [ -r "$value" ] || die "$what not readable: $name=$value"
}

if [ -n "$p12$password_file" ] && [ -n "$module$key_uri$pin_file" ]; then
  die "both a PKCS#12 file (SIGN_PKCS12, SIGN_PASSWORD_FILE) and a token" \
    "(SIGN_PKCS11_MODULE, SIGN_KEY, SIGN_PIN_FILE) are given: sign with one of them"
fi
if [ -n "$module$key_uri$pin_file" ]; then
  source=token
else
  source=pkcs12
  [ -n "$p12" ] || die "SIGN_PKCS12 is not set: give the PKCS#12 file that holds the certificate" \
    "and its key, or, for a key on a token, SIGN_PKCS11_MODULE, SIGN_KEY, SIGN_CERTS and SIGN_PIN_FILE"
  [ -n "$password_file" ] || die "SIGN_PASSWORD_FILE is not set: give the file that holds the passphrase of $p12"
  need_file SIGN_PKCS12 "certificate file"
  need_file SIGN_PASSWORD_FILE "passphrase file"
  [ -z "$certs" ] || need_file SIGN_CERTS "certificates file"
fi
[[ "$limit" =~ ^[1-9][0-9]*$ ]] || die "SIGN_TIMESTAMP_TIMEOUT=$limit is not a number of seconds"
[ -z "$ca_file" ] || need_file SIGN_CA_FILE "root certificate file"

# Error output and the signed file while it is being made: a directory only
# we can enter, outside the source tree, gone however the script ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/dunmarro-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0700 "$work"

# The reason OpenSSL gives first in a log, or nothing.
first_error() {
  awk -F: '/:error:/ { print $6; exit }' "$1"
}

# A program that may wait on something else (a token, a server), within the
# limit; its output in the log of that name. Returns its status.
bounded() {
  local log=$1
  shift
  local status=0
  timeout --kill-after=5 "$limit" "$@" </dev/null >"$work/$log" 2>&1 || status=$?
  return "$status"
}

timed_out() {
  [ "$1" -eq 124 ] || [ "$1" -eq 137 ]
}

# ---------------------------------------------------------------- PKCS#12
# The signer's certificate (the one that belongs to the key), public data
# only (-nokeys). A wrong passphrase fails the PKCS#12 integrity check; files
# from older tools need the legacy ciphers.
read_pkcs12_certificate() {
  openssl pkcs12 "$@" -in "$p12" -passin "file:$password_file" -nokeys -clcerts \
    </dev/null 2>"$work/openssl.err" | openssl x509 2>>"$work/openssl.err"
}

pkcs12_certificate() {
  local wrong="wrong passphrase: SIGN_PASSWORD_FILE=$password_file does not open SIGN_PKCS12=$p12"
  if ! certificate=$(read_pkcs12_certificate); then
    ! grep -qiE 'invalid password|mac verify' "$work/openssl.err" || die "$wrong"
    if ! certificate=$(read_pkcs12_certificate -legacy); then
      ! grep -qiE 'invalid password|mac verify' "$work/openssl.err" || die "$wrong"
      die "SIGN_PKCS12=$p12 is not a PKCS#12 file with a certificate and its key" \
        "($(first_error "$work/openssl.err"))"
    fi
  fi
  signing=(-pkcs12 "$p12" -readpass "$password_file")
  # Intermediates the file lacks; its own CA certificates go in by themselves.
  [ -z "$certs" ] || signing+=(-ac "$certs")
}

# ------------------------------------------------------------------ token
# A pkcs11: URI's attribute, percent-decoded ("" when absent).
uri_attribute() {
  local name=$1 part value
  local IFS=';'
  for part in ${key_uri#pkcs11:}; do
    part=${part%%\?*}
    if [ "${part%%=*}" = "$name" ]; then
      value=${part#*=}
      printf '%b' "${value//%/\\x}"
      return
    fi
  done
}

# An id as pkcs11-tool prints it: hex, two digits a byte.
uri_id_hex() {
  local id
  id=$(uri_attribute id)
  [ -z "$id" ] || printf '%s' "$id" | od -An -tx1 | tr -d ' \n'
}

# The tokens the module shows, one a line: slot id, label, serial, flags
# (tab-separated), from pkcs11-tool's listing, which needs no login.
list_tokens() {
  awk '
    function flush() { if (slot != "" && label != "") print slot "\t" label "\t" serial "\t" flags }
    /^Slot [0-9]+ \(/ { flush(); slot = $3; gsub(/[():]/, "", slot); label = serial = flags = ""; next }
    /^  token label *: / { sub(/^  token label *: /, ""); label = $0; next }
    /^  serial num *: / { sub(/^  serial num *: /, ""); serial = $0; next }
    /^  token flags *: / { sub(/^  token flags *: /, ""); flags = $0; next }
    END { flush() }' "$work/slots.log"
}

# The objects a token shows without login, one a line: kind, label, id.
list_objects() {
  awk '
    function flush() { if (kind != "") print kind "\t" label "\t" id }
    /^[A-Z][A-Za-z ]* Object/ { flush(); kind = $1 " " $2; label = id = ""; next }
    /^  label: / { sub(/^  label: */, ""); label = $0; next }
    /^  ID: / { sub(/^  ID: */, ""); id = tolower($0); next }
    END { flush() }' "$work/objects.log"
}

quoted_list() {
  awk -F'\t' -v field="$1" '$field != "" && !seen[$field]++ { printf "%s\"%s\"", (n++ ? ", " : ""), $field }'
}

token_certificate() {
  need_file SIGN_PKCS11_MODULE "PKCS#11 library"
  [ -n "$key_uri" ] || die "SIGN_KEY is not set: give the key's pkcs11: URI (token=LABEL;object=LABEL)"
  need_file SIGN_CERTS "certificates file"
  need_file SIGN_PIN_FILE "PIN file"
  [[ "$key_uri" == pkcs11:* ]] || die "SIGN_KEY=$key_uri is not a pkcs11: URI"
  # The URI is shown in messages and handed over on osslsigncode's command
  # line: no PIN in it.
  if [[ "${key_uri,,}" =~ (^|[\;?\&])pin-(value|source)= ]]; then
    die "SIGN_KEY=pkcs11:... holds a PIN (pin-${BASH_REMATCH[2]}=): refused, for a URI is printed" \
      "and put on command lines; the PIN belongs in SIGN_PIN_FILE"
  fi
  [ -n "$(head -n 1 "$pin_file")" ] || die "the PIN file SIGN_PIN_FILE=$pin_file is empty: its first line is the token's user PIN"
  certificate=$(openssl x509 <"$certs" 2>"$work/openssl.err") ||
    die "SIGN_CERTS=$certs holds no PEM certificate: give the signer's certificate, then its intermediates"

  local engines
  engines=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
  engine=$engines/pkcs11.so
  [ -f "$engine" ] || die "OpenSSL's pkcs11 engine is not installed ($engine): scripts/setup.sh installs it"

  # Tokens and their flags, without login.
  local status=0
  bounded slots.log pkcs11-tool --module "$module" --list-token-slots || status=$?
  if timed_out "$status"; then die "the PKCS#11 library SIGN_PKCS11_MODULE=$module did not answer within $limit seconds"; fi
  [ "$status" -eq 0 ] || die "SIGN_PKCS11_MODULE=$module is not a PKCS#11 library that loads" \
    "($(grep -v -e '^Aborting' "$work/slots.log" | head -n 2 | xargs))"
  local tokens want_token want_serial
  tokens=$(list_tokens)
  [ -n "$tokens" ] || die "no token in SIGN_PKCS11_MODULE=$module: is it plugged in?"
  want_token=$(uri_attribute token)
  want_serial=$(uri_attribute serial)
  local chosen
  chosen=$(awk -F'\t' -v t="$want_token" -v s="$want_serial" \
    '(t == "" || $2 == t) && (s == "" || $3 == s) { print; exit }' <<<"$tokens")
  if [ -z "$chosen" ]; then
    die "no token${want_token:+ \"$want_token\"}${want_serial:+ of serial $want_serial} in" \
      "SIGN_PKCS11_MODULE=$module: the tokens there are $(quoted_list 2 <<<"$tokens")"
  fi
  if [ -z "$want_token$want_serial" ] && [ "$(wc -l <<<"$tokens")" -gt 1 ]; then
    die "SIGN_KEY names no token (token=LABEL) and SIGN_PKCS11_MODULE=$module has several:" \
      "$(quoted_list 2 <<<"$tokens")"
  fi
  local slot label flags
  IFS=$'\t' read -r slot label _ flags <<<"$chosen"
  token_label=$label

  # A token that is locked, or that locks at the next wrong PIN, is not
  # tried: the PIN file may be the wrong one.
  case ", $flags," in
  *", user PIN locked,"*)
    die "the token \"$label\" reports its user PIN locked: not logging in" \
      "(unlock it with its own tools and the SO PIN, or its PUK, first)" ;;
  *", final user PIN try,"*)
    die "the token \"$label\" reports that one more wrong PIN locks it: not logging in" \
      "(make sure of SIGN_PIN_FILE=$pin_file, and log in once with the token's own tools to reset the count)" ;;
  *", user PIN count low,"*)
    note "the token \"$label\" reports wrong PINs since its last login (user PIN count low):" \
      "trying SIGN_PIN_FILE once" ;;
  esac

  # The key's public half, as the token shows it without login: its public
  # key object, or a certificate of the same label or id.
  local want_object want_id
  want_object=$(uri_attribute object)
  want_id=$(uri_id_hex)
  [ -n "$want_object$want_id" ] || die "SIGN_KEY names no key: add object=LABEL (or id=%XX) to $key_uri"
  status=0
  bounded objects.log pkcs11-tool --module "$module" --slot "$slot" --list-objects || status=$?
  [ "$status" -eq 0 ] || die "could not list the objects of the token \"$label\"" \
    "($(grep -v -e '^Aborting' "$work/objects.log" | head -n 2 | xargs))"
  local objects match kind
  objects=$(list_objects)
  match=$(awk -F'\t' -v l="$want_object" -v i="$want_id" \
    '($1 == "Public Key" || $1 == "Certificate Object") && (l == "" || $2 == l) && (i == "" || $3 == i) {
       print; exit }' <<<"$objects")
  if [ -z "$match" ] && [ -z "$objects" ]; then
    # Some tokens (cloud HSMs among them) show nothing before a login: the
    # signing is then the first to reach the key, and SIGN_CA_FILE's
    # verification the check that the certificate is its own.
    note "the token \"$label\" shows no object without login: whether the first certificate of" \
      "SIGN_CERTS is for the key is left to the signing${ca_file:+ and to the verification against SIGN_CA_FILE}"
  else
    if [ -z "$match" ]; then
      local keys
      keys=$(awk -F'\t' '$1 == "Public Key" || $1 == "Private Key"' <<<"$objects" | quoted_list 2)
      local there="it shows no key without login"
      [ -z "$keys" ] || there="the keys there are $keys"
      die "no key${want_object:+ \"$want_object\"}${want_id:+ of id $want_id} on the token \"$label\": $there"
    fi
    IFS=$'\t' read -r kind _ _ <<<"$match"
    local selection=()
    [ -z "$want_object" ] || selection+=(--label "$want_object")
    [ -z "$want_id" ] || selection+=(--id "$want_id")
    local type=pubkey
    [ "$kind" = "Public Key" ] || type=cert
    bounded read.log pkcs11-tool --module "$module" --slot "$slot" --read-object --type "$type" \
      "${selection[@]}" --output-file "$work/token-object.der" ||
      die "could not read the public key of \"${want_object:-$want_id}\" from the token \"$label\"" \
        "($(grep -v -e '^Aborting' "$work/read.log" | head -n 1))"
    local token_key certificate_key
    if [ "$type" = pubkey ]; then
      token_key=$(openssl pkey -pubin -inform DER -in "$work/token-object.der" -outform DER 2>/dev/null | sha256sum)
    else
      token_key=$(openssl x509 -inform DER -in "$work/token-object.der" -noout -pubkey 2>/dev/null |
        openssl pkey -pubin -outform DER 2>/dev/null | sha256sum)
    fi
    certificate_key=$(openssl x509 -noout -pubkey <<<"$certificate" | openssl pkey -pubin -outform DER | sha256sum)
    if [ "$token_key" != "$certificate_key" ]; then
      die "the first certificate of SIGN_CERTS=$certs, \"$(openssl x509 -noout -subject -nameopt oneline <<<"$certificate" | sed 's/^subject=//')\"," \
        "is not for the key \"${want_object:-$want_id}\" on the token \"$label\": put the signer's certificate first"
    fi
  fi

  signing=(-pkcs11engine "$engine" -pkcs11module "$module" -certs "$certs" -key "$key_uri"
    -readpass "$pin_file")
}

# ------------------------------------------------------- either way
if [ "$source" = token ]; then
  token_certificate
else
  pkcs12_certificate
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

# The signing: the one use of the key, and so the one time a token's PIN is
# presented. No timestamp yet: a server that is down must not make us sign,
# and log in, again.
status=0
bounded osslsigncode.log osslsigncode sign "${signing[@]}" -h sha256 -n "$program_name" \
  -in "$in" -out "$work/signed.exe" || status=$?
if [ "$status" -ne 0 ]; then
  rm -f "$work/signed.exe"
  timed_out "$status" && die "osslsigncode did not finish within $limit seconds"
  # osslsigncode's own lines, then the reason from the first OpenSSL error.
  reason=$(first_error "$work/osslsigncode.log")
  if [ "$source" = token ]; then
    if grep -q 'PIN incorrect' "$work/osslsigncode.log"; then
      die "wrong PIN: the token \"$token_label\" refused the PIN of SIGN_PIN_FILE=$pin_file" \
        "(CKR_PIN_INCORRECT). It was tried once and will not be again in this run: each wrong try" \
        "brings a token closer to locking"
    fi
    if grep -q 'PIN locked' "$work/osslsigncode.log"; then
      die "the token \"$token_label\" is locked (CKR_PIN_LOCKED): unlock it with its own tools first"
    fi
  fi
  die "osslsigncode could not sign $in${reason:+ ($reason)}:" \
    "$(grep -v -e '^Connecting to' -e '^Failed$' -e ':error:' -e '^$' -e '^Engine ' \
      "$work/osslsigncode.log" | xargs || true)"
fi

# The timestamp, added to the signature: the servers in turn, until one
# gives it; the key is not needed again.
stamped_by=
failures=()
for ((i = 0; i < ${#timestamp_urls[@]}; i++)); do
  url=${timestamp_urls[i]}
  status=0
  bounded timestamp.log osslsigncode add -ts "$url" -in "$work/signed.exe" \
    -out "$work/stamped.exe" || status=$?
  if [ "$status" -eq 0 ]; then
    mv -f "$work/stamped.exe" "$work/signed.exe"
    stamped_by=$url
    break
  fi
  rm -f "$work/stamped.exe"
  if timed_out "$status"; then
    failure="the timestamp server $url did not answer within $limit seconds"
  else
    reason=$(first_error "$work/timestamp.log")
    failure="the timestamp server $url gave no timestamp${reason:+ ($reason)}"
    if [ -z "$reason" ]; then
      failure+=": $(grep -m1 -E '^HTTP|[Tt]imestamp' "$work/timestamp.log" || true)"
    fi
  fi
  failures+=("$failure")
  if [ $((i + 1)) -lt ${#timestamp_urls[@]} ]; then
    note "$failure; trying the next one, ${timestamp_urls[i + 1]}"
  fi
done
if [ ${#timestamp_urls[@]} -gt 0 ] && [ -z "$stamped_by" ]; then
  [ ${#failures[@]} -gt 1 ] || die "${failures[0]}"
  die "none of the ${#failures[@]} timestamp servers gave a timestamp; the last one: ${failures[-1]}"
fi

# The signed file must be the tested file plus a signature and nothing else:
# taking the signature off again gives back every byte.
osslsigncode remove-signature -in "$work/signed.exe" -out "$work/unsigned.exe" \
  </dev/null >/dev/null 2>&1 || die "the signed file has no signature that can be taken off again"
cmp -s "$in" "$work/unsigned.exe" || die "the signed file is not $in plus a signature"

# The whole chain, against the root alone, as a verifier that holds nothing
# else sees it; the timestamp too, whose authority may chain to that root
# or to one of the system's.
verified=
if [ -n "$ca_file" ]; then
  cat "$ca_file" >"$work/timestamp-roots.pem"
  if [ -r /etc/ssl/certs/ca-certificates.crt ]; then
    cat /etc/ssl/certs/ca-certificates.crt >>"$work/timestamp-roots.pem"
  fi
  status=0
  bounded verify.log osslsigncode verify -CAfile "$ca_file" -TSA-CAfile "$work/timestamp-roots.pem" \
    -in "$work/signed.exe" || status=$?
  if [ "$status" -eq 0 ] && [ -n "$stamped_by" ] &&
    ! grep -q '^Timestamp Server Signature verification: ok' "$work/verify.log"; then
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    timed_out "$status" && die "the verification of the signed file did not finish within $limit seconds"
    die "the signed file does not verify against SIGN_CA_FILE=$ca_file: not released" \
      "($(grep -m1 -E '^Verify error|verification: failed|error:' "$work/verify.log" |
        sed -e 's/^.*Verify error: *//' -e 's/^[0-9A-F]*:error:[^:]*://' || true))"
  fi
  root=$(openssl x509 -noout -subject <"$ca_file")
  verified=${root#subject=}
fi

chmod --reference="$in" "$work/signed.exe"
mv -f "$work/signed.exe" "$out"
echo "sign: signed by \"$subject\" (valid until $not_after)${token_label:+, with the key on the token \"$token_label\"}${stamped_by:+, timestamped by $stamped_by}"
if [ -n "$verified" ]; then
  echo "sign: the signature and its chain verify against \"$verified\" (SIGN_CA_FILE)"
else
  echo "sign: the chain was not verified: SIGN_CA_FILE=FILE, the root of the signer's chain, checks it before the release"
fi
