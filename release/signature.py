"""An Authenticode signature read as data: who signed the image, when the
timestamp says it was signed, whether the signature belongs to these bytes
at all, and, given a root, whether its chain and its timestamp reach it.

    found = signature.read(data)            # signer, fingerprint, timestamp
    why = signature.intact(data)            # None: the signature is of these bytes
    verdict = signature.verify(data, roots, crls, timestamp_roots)

The chain is checked here, from the certificates the signature carries to
the roots given, rather than by a verifier that fetches what a certificate
points to: a real CA's certificates name the address of their revocation
list, and a verifier that fetched it kept an offline signing machine from
releasing, and held a release for as long as a dead address took to time
out. Revocation is checked from the revocation lists a user gives
(SIGN_CRL_FILE), and from nothing else; the verdict says whether it was.
The profile is the one Authenticode uses: RSA (PKCS #1 v1.5) or ECDSA
signatures, CA certificates marked as such (basic constraints, the
certificate-signing key usage, a path length), every certificate valid at
the time of the timestamp (or now, without one), the signer's certificate
for code signing and the timestamp authority's for time stamping.

Without a root, a user can still compare the signer certificate's SHA-256
fingerprint with the one the project publishes, so it is shown in the form
the common tools print it.
"""

import dataclasses
import datetime
import hashlib

import pefile
from asn1crypto import algos, cms, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID

from . import certificates, image
from .errors import Refused

# Where a signer puts its timestamp among its unsigned attributes: an RFC
# 3161 token, or the older countersignature with its own signing time.
_RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
_COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"

_HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
           "sha512": hashes.SHA512}


@dataclasses.dataclass(frozen=True)
class Signature:
    """The first signature of an image."""

    subject: str       # the signer certificate's: CN = ..., O = ...
    fingerprint: str   # SHA-256 of the signer certificate, AB:CD:...
    timestamp: datetime.datetime | None
    certificate: bytes  # the signer's, DER

    @property
    def timestamp_text(self):
        if self.timestamp is None:
            return None
        return self.timestamp.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def fingerprint(der):
    return hashlib.sha256(der).hexdigest().upper()


def fingerprint_text(der):
    digest = fingerprint(der)
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def _load(blob, name):
    try:
        info = cms.ContentInfo.load(blob)
        if info["content_type"].native != "signed_data":
            raise ValueError(f"content of type {info['content_type'].native}")
        signed = info["content"]
        if not len(signed["signer_infos"]):
            raise ValueError("no signer")
        return signed
    except (ValueError, TypeError, KeyError) as error:
        raise Refused(f"{name}'s signature cannot be read ({error})") from None


def _signer_certificate(signed, signer, name):
    """The certificate of `signer` among those `signed` carries (asn1crypto's)."""
    sid = signer["sid"]
    for choice in signed["certificates"] or ():
        if choice.name != "certificate":
            continue
        cert = choice.chosen
        if sid.name == "issuer_and_serial_number":
            wanted = sid.chosen
            if (cert.issuer == wanted["issuer"]
                    and cert.serial_number == wanted["serial_number"].native):
                return cert
        elif cert.key_identifier == sid.chosen.native:
            return cert
    raise Refused(f"{name}'s signature does not hold its signer's certificate")


def _timestamp(signer):
    for attribute in signer["unsigned_attrs"] or ():
        kind = attribute["type"].dotted
        for value in attribute["values"]:
            if kind == _RFC3161_TIMESTAMP:
                token = cms.ContentInfo.load(value.dump())
                content = token["content"]["encap_content_info"]["content"]
                # The token's content: a TSTInfo, as the DER in an OCTET STRING.
                return tsp.TSTInfo.load(content.contents)["gen_time"].native
            if kind == _COUNTERSIGNATURE:
                counter = cms.SignerInfo.load(value.dump())
                for signed_attribute in counter["signed_attrs"] or ():
                    if signed_attribute["type"].native == "signing_time":
                        return signed_attribute["values"][0].native
    return None


def read(data, name="the file"):
    """The signer and timestamp of the image `data`'s first signature."""
    blob = image.certificate_table(data, name)[0]
    signed = _load(blob, name)
    signer = signed["signer_infos"][0]
    cert = _signer_certificate(signed, signer, name)
    der = cert.dump()
    try:
        subject = certificates.subject(x509.load_der_x509_certificate(der))
        timestamp = _timestamp(signer)
    except (ValueError, TypeError, KeyError) as error:
        raise Refused(f"{name}'s signature cannot be read ({error})") from None
    return Signature(subject, fingerprint_text(der), timestamp, der)


def _image_digest(data, algorithm):
    """The image's Authenticode digest: every byte before its certificate
    table but the checksum and the security directory entry."""
    pe = pefile.PE(data=data, fast_load=True)
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    at, end = entry.get_file_offset(), entry.VirtualAddress or len(data)
    digest = hashlib.new(algorithm)
    digest.update(data[:checksum])
    digest.update(data[checksum + 4:at])
    digest.update(data[at + 8:end])
    return digest.digest()


def intact(data, name="the file"):
    """Why the first signature does not belong to the image `data`, or
    None when it does: the digest it signed is the image's, and the signer
    certificate's key made it. Says nothing of whom to trust."""
    signed = _load(image.certificate_table(data, name)[0], name)
    signer = signed["signer_infos"][0]
    content = signed["encap_content_info"]
    if content["content_type"].dotted != _SPC_INDIRECT_DATA:
        return "it signs no image"
    try:
        indirect = content["content"].parsed
        digest_info = algos.DigestInfo.load(indirect[1].dump())
        algorithm = digest_info["digest_algorithm"]["algorithm"].native
        if algorithm not in _HASHES:
            return f"its digest is of an unknown kind ({algorithm})"
        if digest_info["digest"].native != _image_digest(data, algorithm):
            return "the image's digest is not the one it signed"
        attributes = signer["signed_attrs"]
        digests = [a["values"][0].native for a in attributes
                   if a["type"].native == "message_digest"]
        signer_hash = signer["digest_algorithm"]["algorithm"].native
        if signer_hash not in _HASHES:
            return f"its signer's digest is of an unknown kind ({signer_hash})"
        if digests != [hashlib.new(signer_hash, indirect.contents).digest()]:
            return "its signed attributes are not of the content it carries"
        key = x509.load_der_x509_certificate(
            _signer_certificate(signed, signer, name).dump()).public_key()
        # The signature is over the attributes as a SET, not as the [0]
        # they are tagged with in the structure.
        message = b"\x31" + attributes.dump()[1:]
        chosen = _HASHES[signer_hash]()
        value = signer["signature"].native
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(value, message, padding.PKCS1v15(), chosen)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(value, message, ec.ECDSA(chosen))
        else:
            return f"its signer's key is of a kind not checked here ({type(key).__name__})"
    except InvalidSignature:
        return "its signer's key did not make it"
    except (ValueError, TypeError, KeyError, IndexError, UnsupportedAlgorithm) as error:
        return f"it cannot be read ({error})"
    return None


class Untrusted(Exception):
    """A chain or a timestamp that does not verify; the reason in words."""


# A chain longer than this is taken to be a loop, or a mistake.
_LONGEST_CHAIN = 8


def _x509(cert):
    return x509.load_der_x509_certificate(cert.dump())


def carried(signed):
    """The certificates a SignedData carries, as python3-cryptography's."""
    return [_x509(choice.chosen) for choice in signed["certificates"] or ()
            if choice.name == "certificate"]


def _key_made(key, value, message, hash_name):
    """Whether `key` made the signature `value` of `message`."""
    chosen = _HASHES[hash_name]()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            key.verify(value, message, padding.PKCS1v15(), chosen)
        elif isinstance(key, ec.EllipticCurvePublicKey):
            key.verify(value, message, ec.ECDSA(chosen))
        else:
            raise Untrusted(f"a key of a kind not checked here ({type(key).__name__})")
    except InvalidSignature:
        return False
    return True


def _issued_by(cert, issuer):
    """Whether `issuer`'s key signed `cert`."""
    if cert.issuer != issuer.subject:
        return False
    try:
        hash_name = cert.signature_hash_algorithm.name
    except UnsupportedAlgorithm:
        hash_name = None
    if hash_name not in _HASHES:
        raise Untrusted(f'the certificate "{certificates.subject(cert)}" is signed in a way not '
                        "checked here")
    return _key_made(issuer.public_key(), cert.signature, cert.tbs_certificate_bytes, hash_name)


def _extension(cert, kind):
    try:
        return cert.extensions.get_extension_for_class(kind).value
    except x509.ExtensionNotFound:
        return None
    except ValueError as error:
        raise Untrusted(f'the certificate "{certificates.subject(cert)}" has extensions that '
                        f"cannot be read ({error})") from None


def _valid_at(cert, at):
    start, end = certificates._validity(cert)
    moment = at.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    if not start <= moment <= end:
        raise Untrusted(f'the certificate "{certificates.subject(cert)}" was not valid at '
                        f"{moment:%Y-%m-%d %H:%M:%S} UTC (valid from "
                        f"{certificates.date_text(start)} until {certificates.date_text(end)})")


def _for_usage(cert, usage, leaf):
    """The signer's certificate states the usage; a CA's, when it states
    usages at all, allows it (as Windows nests them)."""
    found = _extension(cert, x509.ExtendedKeyUsage)
    if found is None and not leaf:
        return
    if usage in (found or ()) or (not leaf and ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE in found):
        return
    what = "code signing" if usage == ExtendedKeyUsageOID.CODE_SIGNING else "time stamping"
    raise Untrusted(f'the certificate "{certificates.subject(cert)}" is not for {what}')


def _may_issue(cert, below):
    """`cert` is a CA that may have `below` CA certificates under it."""
    name = certificates.subject(cert)
    constraints = _extension(cert, x509.BasicConstraints)
    if constraints is None or not constraints.ca:
        raise Untrusted(f'"{name}" issued a certificate of the chain, but is no CA')
    if constraints.path_length is not None and below > constraints.path_length:
        raise Untrusted(f'"{name}" may have {constraints.path_length} CA certificates under '
                        f"it, and the chain has {below}")
    usage = _extension(cert, x509.KeyUsage)
    if usage is not None and not usage.key_cert_sign:
        raise Untrusted(f'"{name}" issued a certificate of the chain, but its key usage does '
                        "not allow it")


def chain(cert, pool, roots, at, usage):
    """The path from `cert` to one of `roots`, through certificates of
    `pool`, each valid at `at`, the CAs allowed to issue and `cert` for
    `usage`: the certificates from `cert` up to the root. Untrusted when
    there is none."""
    at = at or datetime.datetime.now(datetime.timezone.utc)
    _for_usage(cert, usage, leaf=True)
    path = [cert]
    while len(path) <= _LONGEST_CHAIN:
        current = path[-1]
        _valid_at(current, at)
        if current in roots:
            return path
        root = next((r for r in roots if _issued_by(current, r)), None)
        if root is not None:
            _valid_at(root, at)
            _may_issue(root, len(path) - 1)
            return path + [root]
        issuer = next((c for c in pool if c not in path and _issued_by(current, c)), None)
        if issuer is None:
            issuer_name = certificates.name_text(current.issuer)
            if current.issuer == current.subject:
                raise Untrusted(f'the chain ends in "{issuer_name}", a root that is not the '
                                "one given")
            raise Untrusted(f'"{certificates.subject(current)}" is issued by "{issuer_name}", '
                            "which is neither a root given nor among the certificates the "
                            "signature carries")
        _may_issue(issuer, len(path) - 1)
        _for_usage(issuer, usage, leaf=False)
        path.append(issuer)
    raise Untrusted(f"its chain is longer than {_LONGEST_CHAIN} certificates")


def revocation(path, crls, required):
    """Checks each certificate of `path` (but the root) against the
    revocation lists of its issuer among `crls`, each list checked to be
    that issuer's and current. With `required`, the first certificate must
    have one. Untrusted for a revoked certificate; whether the first was
    checked."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    checked = False
    for number, (cert, issuer) in enumerate(zip(path, path[1:])):
        lists = [crl for crl in crls if crl.issuer == issuer.subject
                 and crl.is_signature_valid(issuer.public_key())]
        name = certificates.subject(cert)
        if not lists:
            if number == 0 and required:
                raise Untrusted(f'no revocation list of "{certificates.subject(issuer)}", the '
                                f'issuer of "{name}", among those given (SIGN_CRL_FILE)')
            continue
        current = [crl for crl in lists if crl.next_update is None or crl.next_update >= now]
        if not current:
            raise Untrusted(f'the revocation list of "{certificates.subject(issuer)}" given '
                            f"(SIGN_CRL_FILE) is out of date: its next update was due "
                            f"{certificates.date_text(max(c.next_update for c in lists))}")
        for crl in current:
            revoked = crl.get_revoked_certificate_by_serial_number(cert.serial_number)
            if revoked is not None:
                raise Untrusted(f'the certificate "{name}" is revoked (since '
                                f"{certificates.date_text(revoked.revocation_date)}, by the "
                                f'revocation list of "{certificates.subject(issuer)}")')
        checked = checked or number == 0
    return checked


def _ess_certificate_hashes(attributes):
    """The hashes of the signing certificate that a timestamp's signed
    attributes name (RFC 2634, RFC 5035): [(hash name, digest)]."""
    found = []
    for attribute in attributes:
        kind = attribute["type"].native
        if kind == "signing_certificate":
            found += [("sha1", c["cert_hash"].native) for c in attribute["values"][0]["certs"]]
        elif kind == "signing_certificate_v2":
            found += [(c["hash_algorithm"]["algorithm"].native, c["cert_hash"].native)
                      for c in attribute["values"][0]["certs"]]
    return found


def check_token(token, signed_value, roots=None, nonce=None):
    """Checks the RFC 3161 timestamp token `token` (a cms.ContentInfo) as
    the timestamp of the signature value `signed_value`: a token of the
    time-stamp kind, its imprint that value's digest, its nonce `nonce`
    when one was asked for, signed by its authority's certificate, which is
    for time stamping and, with `roots`, chains to one of them at the time
    it gives. The time and the authority's certificate; Untrusted with the
    reason otherwise."""
    try:
        if token["content_type"].native != "signed_data":
            raise Untrusted(f"it holds {token['content_type'].native}, not a signed token")
        signed = token["content"]
        content = signed["encap_content_info"]
        if content["content_type"].native != "tst_info":
            raise Untrusted(f"it holds {content['content_type'].native}, not a timestamp")
        tst_bytes = content["content"].contents
        info = tsp.TSTInfo.load(tst_bytes)
        imprint = info["message_imprint"]
        algorithm = imprint["hash_algorithm"]["algorithm"].native
        if algorithm not in _HASHES:
            raise Untrusted(f"its imprint is of an unknown kind ({algorithm})")
        if imprint["hashed_message"].native != hashlib.new(algorithm, signed_value).digest():
            raise Untrusted("it is a timestamp of other data: its imprint is not the digest of "
                            "this signature")
        if nonce is not None and info["nonce"].native != nonce:
            raise Untrusted("its nonce is not the one asked for")
        if not len(signed["signer_infos"]):
            raise Untrusted("it has no signer")
        signer = signed["signer_infos"][0]
        authority = _x509(_signer_certificate(signed, signer, "the timestamp"))
        hash_name = signer["digest_algorithm"]["algorithm"].native
        if hash_name not in _HASHES:
            raise Untrusted(f"its signer's digest is of an unknown kind ({hash_name})")
        attributes = signer["signed_attrs"]
        if len(attributes):
            digests = [a["values"][0].native for a in attributes
                       if a["type"].native == "message_digest"]
            kinds = [a["values"][0].native for a in attributes
                     if a["type"].native == "content_type"]
            if digests != [hashlib.new(hash_name, tst_bytes).digest()] or kinds != ["tst_info"]:
                raise Untrusted("its signed attributes are not of the timestamp it carries")
            message = b"\x31" + attributes.dump()[1:]
            der = authority.public_bytes(serialization.Encoding.DER)
            for kind, digest in _ess_certificate_hashes(attributes):
                if kind in _HASHES and hashlib.new(kind, der).digest() != digest:
                    raise Untrusted("it names another signing certificate than the one that "
                                    "signed it")
        else:
            message = tst_bytes
        if not _key_made(authority.public_key(), signer["signature"].native, message, hash_name):
            raise Untrusted(f'"{certificates.subject(authority)}"\'s key did not sign it')
        moment = info["gen_time"].native
    except (ValueError, TypeError, KeyError, IndexError) as error:
        raise Untrusted(f"it cannot be read ({error})") from None
    except Refused as error:
        raise Untrusted(str(error)) from None
    if roots is None:
        _for_usage(authority, ExtendedKeyUsageOID.TIME_STAMPING, leaf=True)
    else:
        chain(authority, carried(signed), roots, moment, ExtendedKeyUsageOID.TIME_STAMPING)
    return moment, authority


def token_of(signer):
    """The RFC 3161 token among `signer`'s unsigned attributes, or None;
    Untrusted for the older countersignature, which nothing here makes."""
    for attribute in signer["unsigned_attrs"] or ():
        kind = attribute["type"].dotted
        if kind == _RFC3161_TIMESTAMP:
            return cms.ContentInfo.load(attribute["values"][0].dump())
        if kind == _COUNTERSIGNATURE:
            raise Untrusted("its timestamp is a countersignature of the older kind, which is "
                            "not checked here")
    return None


@dataclasses.dataclass(frozen=True)
class Verdict:
    """Whether a signed image verified against a root, with its timestamp;
    when not, the reason in one line. `revocation`: whether the signer's
    certificate was checked against a revocation list given."""

    verified: bool
    reason: str = None
    revocation: bool = False

    def __bool__(self):
        return self.verified


def verify(data, roots, crls=(), timestamp_roots=None, name="the file"):
    """Verifies the first signature of the image `data`: made over these
    bytes by its signer's key, its timestamp (whose authority chains to one
    of `timestamp_roots`, `roots` by default), and its chain to one of
    `roots` at the timestamp's time (now, without one), each certificate
    checked against the revocation lists `crls`, of which the signer's
    issuer must have one when any are given. A Verdict; it never raises
    for a signature that fails."""
    broken = intact(data, name)
    if broken:
        return Verdict(False, f"the signature is not of this file: {broken}")
    signed = _load(image.certificate_table(data, name)[0], name)
    signer = signed["signer_infos"][0]
    try:
        leaf = _x509(_signer_certificate(signed, signer, name))
        moment = None
        token = token_of(signer)
        if token is not None:
            try:
                moment, _ = check_token(token, signer["signature"].native,
                                        timestamp_roots if timestamp_roots is not None else roots)
            except Untrusted as error:
                return Verdict(False, f"its timestamp does not verify: {error}")
        path = chain(leaf, carried(signed), roots, moment, ExtendedKeyUsageOID.CODE_SIGNING)
        checked = revocation(path, crls, required=bool(crls))
    except Untrusted as error:
        return Verdict(False, str(error))
    except Refused as error:
        return Verdict(False, str(error))
    return Verdict(True, revocation=checked)
