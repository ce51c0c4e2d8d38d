"""An image's Authenticode signature read as data: who signed the image,
whether the signature belongs to these bytes at all, and, given roots,
whether its chain and its timestamp reach them.

    found = signature.read(data)            # signer, fingerprint, the time it claims
    why = signature.intact(data)            # None: the signature is of these bytes
    verdict = signature.verify(data, roots, crls, timestamp_roots)

The signature is held to what Windows' own verifier holds it to: one
signature in the certificate table (release.image), one signer, the digest
algorithms the SignedData names the one its signer uses, the signer's
signature algorithm one that fits its key (RSA with PKCS #1 v1.5 or PSS
padding, ECDSA), the signed attributes of the content it carries, and that
content's digest the image's. Its chain (release.chain) is checked from the
certificates it carries to the roots given, at the time of its timestamp
(release.timestamp_token), or now without one, for code signing.

Without a root, a user can still compare the signer certificate's SHA-256
fingerprint with the one the project publishes, so it is shown in the form
the common tools print it; the time its timestamp claims is only a claim
then, and is said to be one.
"""

import dataclasses
import datetime
import functools
import hashlib

from asn1crypto import algos

from . import certificates, chain, image, signed_data, timestamp_token
from .errors import Refused, Untrusted

_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"


@dataclasses.dataclass(frozen=True)
class Signature:
    """The signature of an image, read but not checked."""

    subject: str       # the signer certificate's: CN = ..., O = ...
    fingerprint: str   # SHA-256 of the signer certificate, AB:CD:...
    timestamp: datetime.datetime | None  # the time its timestamp claims
    certificate: bytes  # the signer's, DER

    @property
    def timestamp_text(self):
        return time_text(self.timestamp)


def time_text(moment):
    if moment is None:
        return None
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


@functools.lru_cache(maxsize=2)
def _signed(data, name):
    """The image's SignedData and its signer; Untrusted for a signature
    that cannot be read. Kept for the next call: a check reads, tests and
    verifies the same bytes in turn, and each reading of the image's
    headers costs more than the rest of the check."""
    try:
        blob = image.signature(data, name)
    except Refused as error:
        raise Untrusted(str(error)) from None
    signed = signed_data.load(blob, f"{name}'s signature")
    # The strict load has parsed every field already, so no file of the
    # tests reaches this; it stays because asn1crypto parses lazily, and a
    # field it left for later would otherwise end a check in a traceback.
    try:
        signer = signed_data.signer_of(signed)
        signer["sid"].chosen
    except signed_data.UNREADABLE as error:
        raise Untrusted(f"{name}'s signature cannot be read ({signed_data.said(error)})") from None
    return signed, signer


def _claimed_time(signer):
    """The time the signer's timestamp gives, unchecked: an RFC 3161
    token's, or an older countersignature's signing time; None."""
    for kind, values in signed_data.unsigned_attributes(signer):
        if kind == timestamp_token.RFC3161_TIMESTAMP:
            token = timestamp_token.of(signer)
            content = token["content"]["encap_content_info"]["content"]
            # The token's content: a TSTInfo, as the DER in an OCTET STRING.
            from asn1crypto import tsp
            return tsp.TSTInfo.load(content.contents)["gen_time"].native
        if kind == timestamp_token.COUNTERSIGNATURE:
            from asn1crypto import cms
            counter = signed_data.reparsed(values[0], cms.SignerInfo)
            for attribute in counter["signed_attrs"] or ():
                if attribute["type"].native == "signing_time":
                    return attribute["values"][0].native
    return None


def read(data, name="the file"):
    """The signer of the image `data`'s signature, and the time its
    timestamp claims; Refused (Untrusted) when it cannot be read."""
    signed, signer = _signed(data, name)
    try:  # signer_certificate says what it cannot read; this, as above, stays for the lazy parse
        cert = signed_data.signer_certificate(signed, signer, f"{name}'s signature")
    except signed_data.UNREADABLE as error:
        raise Untrusted(f"{name}'s signature cannot be read ({signed_data.said(error)})") from None
    try:
        subject = certificates.subject(cert)
        der = signed_data.to_der(cert)
        moment = _claimed_time(signer)
    except signed_data.UNREADABLE as error:
        raise Untrusted(f"{name}'s signature cannot be read ({signed_data.said(error)})") from None
    except Untrusted as error:
        raise Untrusted(f"{name}'s signature cannot be read ({error})") from None
    return Signature(subject, certificates.fingerprint(der), moment, der)


def _image_digest(data, algorithm):
    """The image's Authenticode digest: every byte before its certificate
    table but the checksum and the security directory entry."""
    checksum, at, end = image.digested(data)
    digest = hashlib.new(algorithm)
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:at])
    digest.update(data[at + 8:end])
    return digest.digest()


def _broken(data, signed, signer, name):
    """Why the signature `signed` does not belong to the image `data`, or
    None when it does."""
    content = signed["encap_content_info"]
    if content["content_type"].dotted != _SPC_INDIRECT_DATA:
        return "it signs no image"
    indirect = content["content"].parsed
    digest_info = algos.DigestInfo.load(indirect[1].dump(), strict=True)
    algorithm = digest_info["digest_algorithm"]["algorithm"].native
    if algorithm not in signed_data.HASHES:
        return f"its digest is of an unknown kind ({algorithm})"
    if digest_info["digest"].native != _image_digest(data, algorithm):
        return "the image's digest is not the one it signed"
    what = f"{name}'s signature"
    hash_name = signed_data.digest_name(signer, what)
    signed_data.check_digest_algorithms(signed, signer, what)
    message = signed_data.signed_message(signer, indirect.contents, _SPC_INDIRECT_DATA, what)
    cert = signed_data.signer_certificate(signed, signer, what)
    if not signed_data.key_made(cert.public_key(), signer["signature"].native, message,
                                hash_name, signer["signature_algorithm"]):
        return "its signer's key did not make it"
    return None


def _reason(error, name):
    """An Untrusted's words without the file's name, which the verdict's
    line gives already."""
    text = str(error)
    for prefix in (f"{name}'s signature's ", f"{name}'s signature "):
        if text.startswith(prefix):
            return ("its " if prefix.endswith("'s ") else "it ") + text[len(prefix):]
    return text


def intact(data, name="the file"):
    """Why the signature does not belong to the image `data`, or None when
    it does: the digest it signed is the image's, and the signer
    certificate's key made it. Says nothing of whom to trust."""
    signed, signer = _signed(data, name)
    try:
        return _broken(data, signed, signer, name)
    except Untrusted as error:
        return _reason(error, name)
    except signed_data.UNREADABLE as error:
        return f"it cannot be read ({signed_data.said(error)})"


@dataclasses.dataclass(frozen=True)
class Verdict:
    """Whether a signed image verified against a root, with its timestamp;
    when not, the reason in one line. When it did: the root its chain
    reached (its subject), the time its timestamp gave (None without one),
    whether the signer's certificate was checked against a revocation list
    given, and whether the timestamp authority's was."""

    verified: bool
    reason: str = None
    root: str = None
    moment: datetime.datetime = None
    revocation: bool = False
    timestamp_revocation: bool = False

    def __bool__(self):
        return self.verified


def verify(data, roots, crls=(), timestamp_roots=None, name="the file"):
    """Verifies the signature of the image `data`: made over these bytes
    by its signer's key, its timestamp (whose authority chains to one of
    `timestamp_roots`, `roots` by default), and its chain to one of
    `roots` at the timestamp's time (now, without one), each certificate
    checked against the revocation lists `crls`, of which the signer's
    issuer must have one when any are given. A Verdict; it never raises
    for a signature that fails."""
    try:
        broken = intact(data, name)
        if broken:
            return Verdict(False, f"the signature is not of this file: {broken}")
        signed, signer = _signed(data, name)
        leaf = signed_data.signer_certificate(signed, signer, f"{name}'s signature")
        stamp = None
        try:
            token = timestamp_token.of(signer)
            if token is not None:
                stamp = timestamp_token.check(
                    token, signer["signature"].native,
                    timestamp_roots if timestamp_roots is not None else roots, crls=crls)
        except Untrusted as error:
            return Verdict(False, f"its timestamp does not verify: {error}")
        moment = stamp.moment if stamp else None
        path = chain.build(leaf, signed_data.carried(signed), roots, moment,
                           certificates.CODE_SIGNING)
        checked = chain.revocation(path, crls, required=bool(crls))
    except Refused as error:
        return Verdict(False, str(error))
    except signed_data.UNREADABLE as error:
        return Verdict(False, f"its signature cannot be read ({signed_data.said(error)})")
    return Verdict(True, root=certificates.subject(path[-1]), moment=moment, revocation=checked,
                   timestamp_revocation=bool(stamp and stamp.revocation))
