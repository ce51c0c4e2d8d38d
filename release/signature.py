"""An Authenticode signature read as data: who signed the image, when the
timestamp says it was signed, and whether the signature belongs to these
bytes at all.

What it cannot say is whether the signer is anyone to trust: that takes a
root to check the chain against (release.signing.verify). Without one, a
user can still compare the signer certificate's SHA-256 fingerprint with
the one the project publishes, so it is shown in the form the common tools
print it.
"""

import dataclasses
import datetime
import hashlib

import pefile
from asn1crypto import algos, cms, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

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
