"""RFC 3161 timestamps for a signed image, asked for here, checked as data
and attached here.

    url = timestamps.stamp(signed, urls, limit, roots, note)
    reasons = timestamps.probe(urls, limit, roots)   # the dry run: one request each

Why not have the signer ask for them: a signer's timestamp came in whatever
its server sent, checked by nothing until the verification after it, so a
server that answered with a good token for another hash was published (the
verification, without a root, never compared the token's imprint with the
signature), and a wrong answer from the first server stopped the release
instead of passing to the next one, when every new try costs another
login. Here each answer is read as data before it is used: the response's
status, a token of the time-stamp kind, its imprint the digest of the
signature's own encrypted digest (RFC 3161, as Authenticode puts it), the
nonce asked for, the authority's signature and its certificate's
time-stamping usage, and, given roots, its chain. Only a token that passes
is put into the signature, as the unsigned attribute Authenticode keeps
an RFC 3161 token in; the image's bytes that the signature covers stay as
they are.

The servers are tried in turn, each answer bounded; a round that gives
nothing is followed, after a pause, by another, for as long as
SIGN_TIMESTAMP_TIMEOUT allows. No proxy is used: a timestamp server is the
one address a release reaches, and only the ones it is given.
"""

import hashlib
import secrets
import socket
import struct
import time
import urllib.error
import urllib.request

import pefile
from asn1crypto import algos, cms, core, tsp

from . import image, limits, timestamp_token
from .errors import Refused, Untrusted

_QUERY = "application/timestamp-query"
# As many rounds as the time allows, but not more: a server that refuses at
# once would otherwise be asked again every pause for the whole timeout.
ROUNDS = 3
_ALIGN = 8


class Answer(core.Sequence):
    """A TimeStampResp as RFC 3161 has it: the token is there only when the
    status grants one (asn1crypto's own schema wants it always, and so
    cannot read a refusal)."""

    _fields = [("status", tsp.PKIStatusInfo),
               ("time_stamp_token", cms.ContentInfo, {"optional": True})]


class NoTimestamp(Exception):
    """A server gave no timestamp that can be used; the reason in words."""


def _seconds(value):
    return f"{value:.0f}" if value >= 1 else f"{value:.1f}"


def request(signed_value, nonce):
    """The DER TimeStampReq for the signature value `signed_value`."""
    return tsp.TimeStampReq({
        "version": "v1",
        "message_imprint": {
            "hash_algorithm": algos.DigestAlgorithm({"algorithm": "sha256"}),
            "hashed_message": hashlib.sha256(signed_value).digest()},
        "nonce": nonce,
        "cert_req": True,
    }).dump()


def _post(url, body, limit):
    """The server's answer to `body`, in at most `limit` seconds."""
    # HTTP and HTTPS alone, no proxy: release.settings refuses any other
    # URL, and a redirect to another scheme then finds no handler for it.
    opener = urllib.request.OpenerDirector()
    for handler in (urllib.request.ProxyHandler({}), urllib.request.HTTPHandler(),
                    urllib.request.HTTPSHandler(), urllib.request.HTTPRedirectHandler(),
                    urllib.request.HTTPErrorProcessor(), urllib.request.HTTPDefaultErrorHandler(),
                    urllib.request.UnknownHandler()):
        opener.add_handler(handler)
    asked = urllib.request.Request(url, data=body, method="POST",
                                   headers={"Content-Type": _QUERY})
    try:
        with opener.open(asked, timeout=limit) as answer:
            return answer.read()
    except urllib.error.HTTPError as error:
        raise NoTimestamp(f"HTTP {error.code} {error.reason}") from None
    except urllib.error.URLError as error:
        reason = error.reason
        if isinstance(reason, (TimeoutError, socket.timeout)):
            raise TimeoutError() from None
        raise NoTimestamp(getattr(reason, "strerror", None) or str(reason)) from None
    except (socket.timeout, TimeoutError):
        raise TimeoutError() from None
    except (OSError, ValueError) as error:
        raise NoTimestamp(getattr(error, "strerror", None) or str(error)) from None


def answer_token(data, signed_value, nonce, roots):
    """The token of the TimeStampResp `data`, checked (see the module's
    comment): (the token, its time). NoTimestamp with the reason otherwise."""
    try:
        answer = Answer.load(data)
        status = answer["status"]["status"].native
    except (ValueError, TypeError, KeyError) as error:
        raise NoTimestamp(f"its answer is not a timestamp response ({error})") from None
    if status not in ("granted", "granted_with_mods"):
        said = answer["status"]["status_string"].native
        raise NoTimestamp(f"it refused: {status}{': ' + ' '.join(said) if said else ''}")
    token = answer["time_stamp_token"]
    # (What .native would call None, without making the token's every value
    # into Python's first.)
    if isinstance(token, core.Void) or token.contents is None:
        raise NoTimestamp("its answer holds no token")
    try:
        moment = timestamp_token.check(token, signed_value, roots, nonce).moment
    except Untrusted as error:
        raise NoTimestamp(f"its timestamp does not verify: {error}") from None
    return token, moment


def ask(url, signed_value, limit, roots):
    """A checked token from `url` for `signed_value`: (token, time)."""
    nonce = int.from_bytes(secrets.token_bytes(8), "big")
    data = _post(url, request(signed_value, nonce), limit)
    return answer_token(data, signed_value, nonce, roots)


def _signer(data):
    # attach writes the table anew from this one entry, so a file of more
    # entries, or of bytes after the signature, is refused here, before any
    # server is asked.
    info = cms.ContentInfo.load(image.signature(data, "the signed file"))
    return info, info["content"]["signer_infos"][0]


def signed_value(data):
    """The signature value (the encrypted digest) of the image's signature."""
    return _signer(data)[1]["signature"].native


def attach(data, token):
    """The image `data` with `token` as its signature's timestamp, the one
    it had replaced: the certificate table written anew, its directory
    entry and the checksum set to match. The bytes the signature covers
    are unchanged."""
    info, signer = _signer(data)
    kept = [a for a in signer["unsigned_attrs"] or ()
            if a["type"].dotted != timestamp_token.RFC3161_TIMESTAMP]
    # A fresh parse of the token's bytes, whatever its caller did with it:
    # asn1crypto writes a token whose values were made Python's (.native)
    # out again from those values, a second of CPU for a few kilobytes.
    token = cms.ContentInfo.load(token.dump())
    signer["unsigned_attrs"] = cms.CMSAttributes(kept + [cms.CMSAttribute({
        "type": "microsoft_time_stamp_token", "values": [token]})])
    blob = info.dump()
    entry = struct.pack("<IHH", 0, image.WIN_CERT_REVISION_2_0,
                        image.WIN_CERT_TYPE_PKCS_SIGNED_DATA) + blob
    entry += bytes(-len(entry) % _ALIGN)
    entry = struct.pack("<I", len(entry)) + entry[4:]
    pe = pefile.PE(data=data, fast_load=True)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    at = directory.VirtualAddress
    stamped = bytearray(data[:at] + entry)
    struct.pack_into("<II", stamped, directory.get_file_offset(), at, len(entry))
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    struct.pack_into("<I", stamped, checksum, 0)
    struct.pack_into("<I", stamped, checksum,
                     pefile.PE(data=bytes(stamped), fast_load=True).generate_checksum())
    return bytes(stamped)


def _failure(url, error, limit):
    if isinstance(error, TimeoutError):
        return f"the timestamp server {url} did not answer within {_seconds(limit)} seconds"
    if str(error).startswith(("its ", "it refused")):  # it answered, with nothing to use
        return f"the timestamp server {url} gave no usable timestamp: {error}"
    return f"the timestamp server {url} gave no timestamp ({error})"


def stamp(path, urls, limit, roots, note):
    """Adds to the signed file `path` a checked timestamp from the first of
    `urls` that gives one, in rounds within `limit` seconds in all: the
    url, or None without urls. Each failure is told by `note`, with the
    next server; Refused when none gave one in the time."""
    if not urls:
        return None
    data = path.read_bytes()
    value = signed_value(data)
    deadline = time.monotonic() + limit
    failures = []
    for round_number in range(1, ROUNDS + 1):
        for number, url in enumerate(urls):
            left = deadline - time.monotonic()
            if left <= 0:
                break
            # Each server of the round may use its share of what is left,
            # so that a silent one leaves time for the others.
            share = left / (len(urls) - number)
            try:
                token, _ = ask(url, value, share, roots)
            except (NoTimestamp, TimeoutError) as error:
                failure = _failure(url, error, share)
                failures.append(failure)
                if number + 1 < len(urls):
                    note(f"{failure}; trying the next one, {urls[number + 1]}")
                elif round_number < ROUNDS and deadline - time.monotonic() > \
                        limits.TIMESTAMP_ROUND_PAUSE:
                    note(f"{failure}; asking {'it' if len(urls) == 1 else 'them'} again in "
                         f"{limits.TIMESTAMP_ROUND_PAUSE:g} seconds")
                continue
            path.write_bytes(attach(data, token))
            return url
        if deadline - time.monotonic() <= limits.TIMESTAMP_ROUND_PAUSE:
            break
        if round_number < ROUNDS:
            time.sleep(limits.TIMESTAMP_ROUND_PAUSE)
    rounds = len(failures) // len(urls) + bool(len(failures) % len(urls))
    asked = f"{rounds} round{'s' if rounds != 1 else ''} in {_seconds(limit)} seconds"
    retry = ("nothing was released; the signing is not kept, so a new make dist logs in "
             "again: run it when the servers answer, with other servers (SIGN_TIMESTAMP_URL) "
             "or more time (SIGN_TIMESTAMP_TIMEOUT); make dist-check asks each server first, "
             "without a login")
    if len(urls) == 1:
        raise Refused(f"{failures[-1]} ({asked}); {retry}")
    raise Refused(f"none of the {len(urls)} timestamp servers gave a timestamp; the last one: "
                  f"{failures[-1]} ({asked}); {retry}")


def probe(urls, limit, roots):
    """One request to each of `urls`, over a digest of no signature, each
    answer checked as a release checks it: [(url, None or the reason)]."""
    value = secrets.token_bytes(32)
    found = []
    for url in urls:
        try:
            ask(url, value, limit, roots)
            found.append((url, None))
        except (NoTimestamp, TimeoutError) as error:
            found.append((url, _failure(url, error, limit)))
    return found
