"""Signed images made by hand, in this process, for the verifier's rules:
a PKI of python3-cryptography's (P-256 keys, quick to make; one RSA key for
the RSA rows), an Authenticode signature built field by field with
asn1crypto, and RFC 3161 tokens, each part open to being made wrong in the
one way a row needs.

    pki = crafted.Pki()                         # root, intermediate, signer, authority
    data = crafted.sign(build, pki)             # the build, signed and timestamped
    data = crafted.sign(build, pki, digest_algorithms=["md5"])   # one thing wrong

Nothing here reaches a program: a row costs a few signatures of CPU.
"""

import datetime
import functools
import hashlib
import struct

import pefile
from asn1crypto import algos, cms, core, tsp
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NOW = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
DAY = datetime.timedelta(days=1)
# When the crafted signatures are timestamped: within every usual
# certificate's validity.
SIGNED_AT = NOW - datetime.timedelta(hours=1)

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
_HASHES = {"sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256,
           "sha384": hashes.SHA384}


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Crafted")])


def subject(common):
    """The subject as check-release names it."""
    return f"CN = {common}, O = Crafted"


def issue(common, key, issuer=None, issuer_key=None, *, ca=False, path_length=None,
          usages=(ExtendedKeyUsageOID.CODE_SIGNING,), usages_critical=False,
          start=NOW - 30 * DAY, end=NOW + 30 * DAY, issuer_name=None, hash_name="sha256"):
    """A certificate of `key` (a private key), issued by `issuer` with
    `issuer_key` (itself when None)."""
    public = key.public_key()
    builder = (x509.CertificateBuilder().subject_name(name(common))
               .issuer_name(issuer_name or (issuer.subject if issuer else name(common)))
               .public_key(public).serial_number(x509.random_serial_number())
               .not_valid_before(start).not_valid_after(end)
               .add_extension(x509.BasicConstraints(ca=ca, path_length=path_length),
                              critical=True)
               .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False))
    if ca:
        builder = builder.add_extension(x509.KeyUsage(
            digital_signature=False, content_commitment=False, key_encipherment=False,
            data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
            encipher_only=False, decipher_only=False), critical=True)
    elif usages:
        builder = builder.add_extension(x509.ExtendedKeyUsage(list(usages)),
                                        critical=usages_critical)
    signing_key = issuer_key or key
    algorithm = None if isinstance(signing_key, ed25519.Ed25519PrivateKey) else \
        _HASHES[hash_name]()
    return builder.sign(signing_key, algorithm)


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def pem(*certs):
    return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certs)


def unreadable(cert):
    """`cert` with its version made v4, a version python3-cryptography
    refuses to read (asn1crypto reads it)."""
    data = bytearray(der(cert))
    at = data.index(bytes.fromhex("a003020102"))
    data[at + 4] = 3
    return bytes(data)


def crl(issuer, key, revoked=(), next_update=NOW + DAY):
    """A revocation list of `issuer`'s, revoking the certificates `revoked`."""
    builder = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject)
               .last_update(NOW - DAY).next_update(next_update))
    for cert in revoked:
        builder = builder.add_revoked_certificate(
            x509.RevokedCertificateBuilder().serial_number(cert.serial_number)
            .revocation_date(NOW - DAY).build())
    return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.PEM)


class Pki:
    """A root, an intermediate under it, a code-signing signer and a
    timestamp authority under the intermediate; `rsa_signer`, an RSA key's
    code-signing certificate under the same intermediate."""

    def __init__(self, root_name="Crafted Root"):
        self.root_key = ec.generate_private_key(ec.SECP256R1())
        self.root = issue(root_name, self.root_key, ca=True)
        self.intermediate_key = ec.generate_private_key(ec.SECP256R1())
        self.intermediate = issue("Crafted Intermediate", self.intermediate_key, self.root,
                                  self.root_key, ca=True, path_length=0)
        self.signer_key = ec.generate_private_key(ec.SECP256R1())
        self.signer = self.issued("Crafted Signer", self.signer_key)
        self.tsa_key = ec.generate_private_key(ec.SECP256R1())
        self.tsa = self.issued("Crafted Authority", self.tsa_key,
                               usages=(ExtendedKeyUsageOID.TIME_STAMPING,), usages_critical=True)
        self.rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        self.rsa_signer = self.issued("Crafted RSA Signer", self.rsa_key)

    def issued(self, common, key, **options):
        """A certificate of `key` from the intermediate."""
        return issue(common, key, self.intermediate, self.intermediate_key, **options)


def _tlv(tag, content):
    length = len(content)
    if length < 0x80:
        head = bytes([length])
    else:
        octets = length.to_bytes((length.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + head + content


def _oid(dotted):
    return core.ObjectIdentifier(dotted).dump()


def padded(build):
    """The build with the zeros a signer puts before its certificate table."""
    return build + bytes(-len(build) % 8)


def image_digest(build, hash_name):
    """The Authenticode digest of the build as it will be signed: all of it
    but its checksum and its security directory entry."""
    data = padded(build)
    pe = pefile.PE(data=data, fast_load=True)
    checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].get_file_offset()
    return hashlib.new(hash_name, data[:checksum] + data[checksum + 4:entry]
                       + data[entry + 8:]).digest()


def _signature(key, message, hash_name, pss=False):
    chosen = _HASHES[hash_name]()
    if isinstance(key, rsa.RSAPrivateKey):
        pad = (padding.PSS(mgf=padding.MGF1(chosen), salt_length=32) if pss
               else padding.PKCS1v15())
        return key.sign(message, pad, chosen)
    return key.sign(message, ec.ECDSA(chosen))


def _algorithm(key, hash_name, pss=False, name_=None):
    if isinstance(name_, dict):
        return name_
    if name_:
        return {"algorithm": name_}
    if pss:
        return {"algorithm": "rsassa_pss", "parameters": algos.RSASSAPSSParams({
            "hash_algorithm": {"algorithm": hash_name},
            "mask_gen_algorithm": {"algorithm": "mgf1",
                                   "parameters": {"algorithm": hash_name}},
            "salt_length": 32, "trailer_field": "trailer_field_bc"})}
    if isinstance(key, rsa.RSAPrivateKey):
        return {"algorithm": "rsassa_pkcs1v15"}
    return {"algorithm": f"{hash_name}_ecdsa"}


def signer_id(cert):
    loaded = asn1_x509.Certificate.load(der(cert))
    return cms.SignerIdentifier({"issuer_and_serial_number": {
        "issuer": loaded.issuer, "serial_number": loaded.serial_number}})


def signed_attribute(kind, *values):
    return cms.CMSAttribute({"type": kind, "values": list(values)})


def _bag(certs):
    return [cms.CertificateChoices({"certificate": asn1_x509.Certificate.load(
        c if isinstance(c, bytes) else der(c))}) for c in certs]


def token(signed_value, pki, *, key=None, cert=None, certs=None, at=SIGNED_AT,
          ess="v2", imprint=None, tsa_hash="sha256", imprint_hash="sha256"):
    """An RFC 3161 token for the signature value `signed_value`, by the
    authority `cert` with `key` (the PKI's by default), carrying `certs`
    (the authority's and the intermediate by default). `ess`: "v2", "v1",
    None (no signing-certificate attribute) or "other" (one that names
    another certificate); `imprint`: another digest than the value's, of
    the kind `imprint_hash`."""
    key, cert = key or pki.tsa_key, cert or pki.tsa
    certs = [cert, pki.intermediate] if certs is None else certs
    info = tsp.TSTInfo({
        "version": "v1", "policy": "1.3.6.1.4.1.99999.1",
        "message_imprint": {"hash_algorithm": {"algorithm": imprint_hash},
                            "hashed_message": imprint or hashlib.sha256(signed_value).digest()},
        "serial_number": 1, "gen_time": at.replace(tzinfo=datetime.timezone.utc)}).dump()
    named = der(pki.signer if ess == "other" else cert)
    attributes = [signed_attribute("content_type", "tst_info"),
                  signed_attribute("message_digest", hashlib.new(tsa_hash, info).digest())]
    if ess in ("v2", "other"):
        attributes.append(signed_attribute("signing_certificate_v2", {"certs": [{
            "hash_algorithm": {"algorithm": "sha256"},
            "cert_hash": hashlib.sha256(named).digest()}]}))
    elif ess == "v1":
        attributes.append(signed_attribute("signing_certificate", {"certs": [{
            "cert_hash": hashlib.sha1(named).digest()}]}))
    signed_attrs = cms.CMSAttributes(attributes)
    value = _signature(key, signed_attrs.dump(), tsa_hash)
    signed = cms.SignedData({
        "version": "v3", "digest_algorithms": [{"algorithm": tsa_hash}],
        "encap_content_info": {"content_type": "tst_info",
                               "content": core.ParsableOctetString(info)},
        "certificates": _bag(certs),
        "signer_infos": [{"version": "v1", "sid": signer_id(cert),
                          "digest_algorithm": {"algorithm": tsa_hash},
                          "signed_attrs": signed_attrs,
                          "signature_algorithm": _algorithm(key, tsa_hash),
                          "signature": value}]})
    return cms.ContentInfo({"content_type": "signed_data", "content": signed})


def signed_data(build, pki, *, key=None, cert=None, certs=None, hash_name="sha256",
                digest_algorithms=None, algorithm=None, pss=False, stamp=True,
                unsigned=None, image_hash=None, token_options=None, message_digest=None):
    """The DER ContentInfo of an Authenticode signature of `build`, by
    `cert` with `key` (the PKI's signer by default), carrying `certs` (the
    signer's and the intermediate by default, bytes for DER as it is),
    timestamped by the PKI's authority unless `stamp` is False. Every
    other argument makes one part otherwise: the SignedData's digest
    algorithms, the signer's signature algorithm (by asn1crypto's name),
    RSA-PSS padding, the unsigned attributes (a list of CMSAttribute, in
    place of the timestamp), the digest of the image (another build's),
    the digest the signed attributes give of the content."""
    key, cert = key or pki.signer_key, cert or pki.signer
    certs = [cert, pki.intermediate] if certs is None else certs
    digest = image_digest(image_hash or build, hash_name)
    indirect = _tlv(0x30, _tlv(0x30, _oid(SPC_PE_IMAGE_DATA) + _tlv(0x30, b"\x03\x01\x00"))
                    + _tlv(0x30, _tlv(0x30, _oid(algos.DigestAlgorithmId(hash_name).dotted)
                                      + b"\x05\x00") + _tlv(0x04, digest)))
    encap = cms.ContentInfo.load(
        _tlv(0x30, _oid(SPC_INDIRECT_DATA) + _tlv(0xA0, indirect)))
    content = indirect[2 if indirect[1] < 0x80 else 2 + (indirect[1] & 0x7F):]
    signed_attrs = cms.CMSAttributes([
        signed_attribute("content_type", SPC_INDIRECT_DATA),
        signed_attribute("message_digest",
                   message_digest or hashlib.new(hash_name, content).digest())])
    value = _signature(key, signed_attrs.dump(), hash_name, pss)
    signer = cms.SignerInfo({"version": "v1", "sid": signer_id(cert),
                             "digest_algorithm": {"algorithm": hash_name},
                             "signed_attrs": signed_attrs,
                             "signature_algorithm": _algorithm(key, hash_name, pss, algorithm),
                             "signature": value})
    if unsigned is not None:
        signer["unsigned_attrs"] = cms.CMSAttributes(unsigned)
    elif stamp:
        signer["unsigned_attrs"] = cms.CMSAttributes([signed_attribute(
            "microsoft_time_stamp_token", token(value, pki, **(token_options or {})))])
    return _signed_data_der("v1", digest_algorithms or [hash_name], encap, certs, signer)


def _signed_data_der(version, digest_algorithms, encap, certs, signer):
    """The DER ContentInfo of a SignedData of these parts, put together
    from each part's own DER (a SET's in DER's order): asn1crypto, given the parsed parts to build
    one of, copies and writes some of them out again field by field, which
    for some keys took it seconds of CPU for one signature."""
    signed = _tlv(0x30, b"".join([
        core.Integer(int(version.removeprefix("v"))).dump(),
        _tlv(0x31, b"".join(sorted(algos.DigestAlgorithm({"algorithm": a}).dump()
                                   for a in digest_algorithms))),
        encap.dump(),
        _tlv(0xA0, b"".join(sorted(c.dump() for c in _bag(certs)))),
        _tlv(0x31, signer.dump())]))
    return _tlv(0x30, _oid(cms.ContentType("signed_data").dotted) + _tlv(0xA0, signed))


def entry(content, revision=0x0200, kind=0x0002):
    """A WIN_CERTIFICATE of `content`, padded to 8 bytes."""
    body = struct.pack("<IHH", 8 + len(content), revision, kind) + content
    return body + bytes(-len(body) % 8)


@functools.lru_cache(maxsize=4)
def _offsets(build):
    pe = pefile.PE(data=padded(build), fast_load=True)
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return directory.get_file_offset(), pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")


def with_table(build, table, checksum=True):
    """`build` padded, `table` appended as its certificate table, the
    security directory pointing at it and the checksum set anew (left as
    the build's without `checksum`: the signature does not cover it, and
    setting it costs more than a check)."""
    data = bytearray(padded(build) + table)
    entry, at = _offsets(build)
    struct.pack_into("<II", data, entry, len(padded(build)), len(table))
    if checksum:
        struct.pack_into("<I", data, at, 0)
        struct.pack_into("<I", data, at,
                         pefile.PE(data=bytes(data), fast_load=True).generate_checksum())
    return bytes(data)


def sign(build, pki, **options):
    """`build` signed as signed_data's `options` say."""
    return with_table(build, entry(signed_data(build, pki, **options)))


def attribute(kind, *values):
    """An unsigned attribute of the dotted type `kind`, its values as
    given (asn1crypto values, or DER)."""
    attribute = cms.CMSAttribute({"type": "1.2.3.4", "values": []})
    attribute["type"] = cms.CMSAttributeType(kind)
    # Set as parsed, so that a value of the wrong kind is kept as it is.
    values = b"".join(v if isinstance(v, bytes) else v.dump() for v in values)
    return cms.CMSAttribute.load(attribute["type"].dump() and _tlv(
        0x30, attribute["type"].dump() + _tlv(0x31, values)))


def tlvs(blob):
    """Where each TLV of the DER `blob` starts, and its header's length:
    [(offset, header length, content length, constructed)], to make each
    one wrong in turn."""
    found = []

    def walk(at, end):
        while at < end:
            tag, first = blob[at], blob[at + 1]
            if first < 0x80:
                header, length = 2, first
            else:
                count = first & 0x7F
                header, length = 2 + count, int.from_bytes(blob[at + 2:at + 2 + count], "big")
            constructed = bool(tag & 0x20)
            found.append((at, header, length, constructed))
            if constructed:
                walk(at + header, at + header + length)
            at += header + length
    walk(0, len(blob))
    return found
