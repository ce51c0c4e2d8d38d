"""A CMS SignedData read as data, for the two that the release checks: an
Authenticode signature and the RFC 3161 token inside it. What both need
of it: the structure itself (one DER SignedData and nothing else), its one
signer and that signer's certificate, the certificates it carries, its
signed attributes and the digest they must give, whether the signer's key
made the signature, and its unsigned attributes.

Everything here raises Untrusted, with the reason in words, for bytes that
are not what they claim: a file of anyone's making is read here, and no
error of the libraries below reaches the user as a traceback.
"""

import hashlib

from asn1crypto import cms, core
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

from . import certificates
from .errors import Untrusted

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
          "sha512": hashes.SHA512}

# What asn1crypto, python3-cryptography and the structures they read raise
# for bytes that are not what they claim to be.
UNREADABLE = (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError,
              UnsupportedAlgorithm, x509.InvalidVersion)


def said(error):
    """A library's error in one line: asn1crypto's go on for a line per
    structure it was inside."""
    return str(error).splitlines()[0] if str(error) else type(error).__name__


def load(blob, what):
    """The SignedData of the DER ContentInfo `blob` (`what` names it in a
    refusal): all of `blob` is that one structure, of the signed-data kind,
    with one signer."""
    try:
        info = cms.ContentInfo.load(blob, strict=True)
        kind = info["content_type"].native
        if kind != "signed_data":
            raise Untrusted(f"{what} holds {kind}, not signed data")
        signed = info["content"]
        signers = len(signed["signer_infos"])
        _whole(signed, what)
        if signers == 1:
            signer = signer_of(signed)
            _whole(signer, f"{what}'s signer")
            version = signer["version"].native
            if version not in ("v1", "v3"):
                raise Untrusted(f"{what}'s signer is of version {version}, not 1 or 3")
            for algorithm in [*signed["digest_algorithms"], signer["digest_algorithm"]]:
                _plain_digest(algorithm, what)
    except UNREADABLE as error:
        raise Untrusted(f"{what} cannot be read ({said(error)})") from None
    if signers != 1:
        raise Untrusted(f"{what} has {signers} signers, not one")
    return signed


def _whole(sequence, what):
    """The fields of `sequence` are all there is of it: asn1crypto passes
    over an element where no field of its kind is left (a second [0]
    after a signer's signature), which would then ride along unseen."""
    fields = b"".join(sequence[name].dump() for name in sequence
                      if not isinstance(sequence[name], core.Void))
    if fields != sequence.contents:
        raise Untrusted(f"{what} holds {len(sequence.contents) - len(fields)} bytes that are "
                        "none of its fields")


def _plain_digest(algorithm, what):
    """A digest algorithm's parameters are read, not passed over: for
    every digest here they are NULL or absent, and asn1crypto refuses
    anything else once asked (it never is for digestAlgorithms otherwise)."""
    algorithm["parameters"].native


def signer_of(signed):
    return signed["signer_infos"][0]


def certificate_choices(signed):
    """The certificates of `signed`'s bag that asn1crypto reads, one by
    one: one that cannot be read is passed over, not the end of the bag."""
    try:
        bag = signed["certificates"]
        count = len(bag) if bag is not None else 0
    except UNREADABLE:
        return []
    found = []
    for number in range(count):
        try:
            choice = bag[number]
            if choice.name == "certificate":
                found.append(choice.chosen)
        except UNREADABLE:
            continue
    return found


def to_x509(cert, what="a certificate"):
    """asn1crypto's certificate as python3-cryptography's; Untrusted when
    python3-cryptography cannot read it."""
    try:
        return x509.load_der_x509_certificate(cert.dump())
    except UNREADABLE as error:
        raise Untrusted(f"{what} cannot be read ({said(error)})") from None


def to_der(cert):
    """python3-cryptography's certificate as DER."""
    from cryptography.hazmat.primitives import serialization
    return cert.public_bytes(serialization.Encoding.DER)


def signer_certificate(signed, signer, what):
    """The certificate of `signer` among those `signed` carries, as
    python3-cryptography's."""
    sid = signer["sid"]
    for cert in certificate_choices(signed):
        try:
            if sid.name == "issuer_and_serial_number":
                wanted = sid.chosen
                found = (cert.issuer == wanted["issuer"]
                         and cert.serial_number == wanted["serial_number"].native)
            else:
                found = cert.key_identifier == sid.chosen.native
        except UNREADABLE:
            continue  # not the signer's, whatever it is
        if found:
            return to_x509(cert, f"{what}'s signer certificate")
    raise Untrusted(f"{what} does not hold its signer's certificate")


def carried(signed):
    """The certificates `signed` carries that python3-cryptography reads,
    as its; any other is passed over, as a chain that needs it cannot be
    built through it and one that does not need it is no worse for it."""
    found = []
    for cert in certificate_choices(signed):
        try:
            found.append(to_x509(cert))
        except Untrusted:
            continue
    return found


def digest_name(signer, what):
    """The name of the digest `signer` uses, one of HASHES."""
    name = signer["digest_algorithm"]["algorithm"].native
    if name not in HASHES:
        raise Untrusted(f"{what}'s signer's digest is of an unknown kind ({name})")
    return name


def check_digest_algorithms(signed, signer, what):
    """The digest algorithms the SignedData names are the one its signer
    uses, and only that one."""
    named = [a["algorithm"].native for a in signed["digest_algorithms"]]
    used = signer["digest_algorithm"]["algorithm"].native
    if named != [used]:
        raise Untrusted(f"{what} names the digest algorithms {', '.join(named) or 'none'}, "
                        f"and its signer uses {used}")


def signed_message(signer, content, content_type, what):
    """What `signer`'s signature is over, its signed attributes checked to
    be of `content` (the bytes the signer hashed) and of the kind
    `content_type` (a dotted OID): the attributes as a SET, not as the [0]
    they are tagged with in the structure."""
    attributes = signer["signed_attrs"]
    if not len(attributes):
        raise Untrusted(f"{what} has no signed attributes")
    hash_name = digest_name(signer, what)
    digests = [a["values"] for a in attributes if a["type"].native == "message_digest"]
    kinds = [a["values"] for a in attributes if a["type"].native == "content_type"]
    if (len(digests) != 1 or len(digests[0]) != 1
            or digests[0][0].native != hashlib.new(hash_name, content).digest()):
        raise Untrusted(f"{what}'s signed attributes are not of the content it carries")
    if len(kinds) != 1 or len(kinds[0]) != 1 or kinds[0][0].dotted != content_type:
        raise Untrusted(f"{what}'s signed attributes give another kind of content than the one "
                        "it carries")
    return b"\x31" + attributes.dump()[1:]


def _pss(parameters, hash_name):
    """The PSS padding RSASSA-PSS `parameters` give, when their digest is
    the signer's and their mask is MGF1; Untrusted otherwise."""
    pss_hash = parameters["hash_algorithm"]["algorithm"].native
    mask = parameters["mask_gen_algorithm"]
    mask_hash = mask["parameters"]["algorithm"].native
    if (pss_hash != hash_name or mask["algorithm"].native != "mgf1" or mask_hash not in HASHES
            or parameters["trailer_field"].native != "trailer_field_bc"):
        raise Untrusted(f"its RSA-PSS parameters ({pss_hash}, {mask['algorithm'].native} with "
                        f"{mask_hash}) are not checked here")
    return padding.PSS(mgf=padding.MGF1(HASHES[mask_hash]()),
                       salt_length=parameters["salt_length"].native)


def key_made(key, value, message, hash_name, algorithm=None):
    """Whether `key` made the signature `value` of `message` with the
    digest `hash_name`: RSA with PKCS #1 v1.5 padding (or PSS, when
    `algorithm`, an asn1crypto SignedDigestAlgorithm, says so), or ECDSA.
    Untrusted for an algorithm that does not fit the key, or a key of a
    kind not checked here."""
    kind = algorithm.signature_algo if algorithm is not None else None
    if algorithm is not None:
        try:
            named_hash = algorithm.hash_algo
        except ValueError:
            named_hash = None  # rsassa_pkcs1v15, ecdsa alone: the digest is the signer's
        if kind != "rsassa_pss" and named_hash not in (None, hash_name):
            raise Untrusted(f"its signature algorithm ({algorithm['algorithm'].native}) names "
                            f"another digest than its signer's ({hash_name})")
    chosen = HASHES[hash_name]()
    try:
        if isinstance(key, rsa.RSAPublicKey) and kind in (None, "rsassa_pkcs1v15"):
            key.verify(value, message, padding.PKCS1v15(), chosen)
        elif isinstance(key, rsa.RSAPublicKey) and kind == "rsassa_pss":
            key.verify(value, message, _pss(algorithm["parameters"], hash_name), chosen)
        elif isinstance(key, ec.EllipticCurvePublicKey) and kind in (None, "ecdsa"):
            key.verify(value, message, ec.ECDSA(chosen))
        elif isinstance(key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
            raise Untrusted(f"its signature algorithm ({algorithm['algorithm'].native}) does "
                            f"not fit its key ({_key_kind(key)})")
        else:
            raise Untrusted(f"its key is of a kind not checked here ({_key_kind(key)})")
    except InvalidSignature:
        return False
    return True


def _key_kind(key):
    if isinstance(key, ec.EllipticCurvePublicKey):
        return "EC"
    return type(key).__name__.lstrip("_").replace("PublicKey", "")


def issued_by(cert, issuer):
    """Whether `issuer`'s key signed `cert`; Untrusted when that cannot be
    told here (a kind of key or signature not checked)."""
    if cert.issuer != issuer.subject:
        return False
    try:
        hash_name = cert.signature_hash_algorithm.name
    except UnsupportedAlgorithm:
        hash_name = None
    if hash_name not in HASHES:
        raise Untrusted(f'the certificate "{certificates.subject(cert)}" is signed in a way not '
                        "checked here")
    return key_made(issuer.public_key(), cert.signature, cert.tbs_certificate_bytes, hash_name)


def unsigned_attributes(signer):
    """Each of `signer`'s unsigned attributes: (type as a dotted OID, its
    values)."""
    return [(attribute["type"].dotted, attribute["values"])
            for attribute in signer["unsigned_attrs"] or ()]


def reparsed(value, asn1_type):
    """An attribute's value (asn1crypto's, of any kind) read anew as
    `asn1_type`, strictly."""
    if isinstance(value, core.Asn1Value):
        value = value.dump()
    return asn1_type.load(value, strict=True)
