"""An RFC 3161 timestamp token checked as the timestamp of a signature:
the token a release asks a server for (release.timestamps), and the one a
signed file carries (release.signature).

    stamp = timestamp_token.check(token, signed_value, roots, nonce, crls)
    token = timestamp_token.of(signer)       # among a signer's unsigned attributes

A timestamp lets a signature outlive its certificate, so its authority is
the one party that can backdate a signature: it is held to RFC 3161's
profile (its certificate for time stamping alone, that usage critical; a
signing-certificate attribute that names that very certificate), its chain
to the roots given at the time it gives, and that chain against the
revocation lists given, as the signer's is.
"""

import dataclasses
import hashlib

from asn1crypto import cms, tsp
from cryptography import x509

from . import certificates, chain, signed_data
from .errors import Untrusted

# Where a signer puts its timestamp among its unsigned attributes: an RFC
# 3161 token, or the older countersignature with its own signing time.
RFC3161_TIMESTAMP = "1.3.6.1.4.1.311.3.3.1"
COUNTERSIGNATURE = "1.2.840.113549.1.9.6"
_TST_INFO = "1.2.840.113549.1.9.16.1.4"


@dataclasses.dataclass(frozen=True)
class Stamp:
    """A timestamp that verified: its time, its authority's certificate,
    the root its chain reached (None when no roots were given) and whether
    the authority's certificate was checked against a revocation list."""

    moment: object
    authority: x509.Certificate
    root: x509.Certificate | None = None
    revocation: bool = False


def _ess_certificate_hash(attributes):
    """The hash of the signing certificate that a timestamp's signed
    attributes name (RFC 2634, RFC 5035): (hash name, digest). Untrusted
    without one."""
    found = []
    for attribute in attributes:
        kind = attribute["type"].native
        if kind == "signing_certificate":
            found += [("sha1", c["cert_hash"].native) for c in attribute["values"][0]["certs"]]
        elif kind == "signing_certificate_v2":
            found += [(c["hash_algorithm"]["algorithm"].native, c["cert_hash"].native)
                      for c in attribute["values"][0]["certs"]]
    if not found:
        raise Untrusted("it names no signing certificate (the signing-certificate attribute "
                        "RFC 3161 asks for)")
    # The first names the authority's own; any others, its chain.
    return found[0]


def _check_profile(authority):
    """Time stamping is the authority certificate's only extended key
    usage, and that extension is critical."""
    name = certificates.subject(authority)
    usages = certificates.usages(authority, Untrusted)
    critical = False
    if usages is not None:
        critical = authority.extensions.get_extension_for_class(x509.ExtendedKeyUsage).critical
    if usages != [certificates.TIME_STAMPING] or not critical:
        has = certificates.usage_names(usages or ())
        raise Untrusted(f'the certificate "{name}" is no timestamp authority\'s: its extended key '
                        f"usage must be Time Stamping alone, marked critical (it has: {has}"
                        f"{'' if critical or usages is None else ', not critical'})")


def check(token, signed_value, roots=None, nonce=None, crls=()):
    """Checks the RFC 3161 timestamp token `token` (a cms.ContentInfo) as
    the timestamp of the signature value `signed_value`: a token of the
    time-stamp kind, its imprint that value's digest, its nonce `nonce`
    when one was asked for, signed by its authority's certificate, which
    is held to the profile above, named by the token's signing-certificate
    attribute and, with `roots`, chains to one of them at the time it
    gives, that chain checked against the revocation lists `crls`. A
    Stamp; Untrusted with the reason otherwise."""
    try:
        if token["content_type"].native != "signed_data":
            raise Untrusted(f"it holds {token['content_type'].native}, not a signed token")
        signed = signed_data.load(token.dump(), "it")
        content = signed["encap_content_info"]
        if content["content_type"].native != "tst_info":
            raise Untrusted(f"it holds {content['content_type'].native}, not a timestamp")
        tst_bytes = content["content"].contents
        info = tsp.TSTInfo.load(tst_bytes, strict=True)
        imprint = info["message_imprint"]
        algorithm = imprint["hash_algorithm"]["algorithm"].native
        if algorithm not in signed_data.HASHES:
            raise Untrusted(f"its imprint is of an unknown kind ({algorithm})")
        if imprint["hashed_message"].native != hashlib.new(algorithm, signed_value).digest():
            raise Untrusted("it is a timestamp of other data: its imprint is not the digest of "
                            "this signature")
        if nonce is not None and info["nonce"].native != nonce:
            raise Untrusted("its nonce is not the one asked for")
        signer = signed_data.signer_of(signed)
        signed_data.check_digest_algorithms(signed, signer, "it")
        authority = signed_data.signer_certificate(signed, signer, "it")
        hash_name = signed_data.digest_name(signer, "it")
        message = signed_data.signed_message(signer, tst_bytes, _TST_INFO, "it")
        kind, digest = _ess_certificate_hash(signer["signed_attrs"])
        if kind not in signed_data.HASHES:
            raise Untrusted(f"its signing-certificate attribute is of an unknown kind ({kind})")
        if hashlib.new(kind, signed_data.to_der(authority)).digest() != digest:
            raise Untrusted("it names another signing certificate than the one that signed it")
        if not signed_data.key_made(authority.public_key(), signer["signature"].native,
                                    message, hash_name, signer["signature_algorithm"]):
            raise Untrusted(f'"{certificates.subject(authority)}"\'s key did not sign it')
        moment = info["gen_time"].native
        pool = signed_data.carried(signed)
    except signed_data.UNREADABLE as error:
        raise Untrusted(f"it cannot be read ({signed_data.said(error)})") from None
    _check_profile(authority)
    if roots is None:
        return Stamp(moment, authority)
    path = chain.build(authority, pool, roots, moment, certificates.TIME_STAMPING)
    checked = chain.revocation(path, crls, required=False)
    return Stamp(moment, authority, path[-1], checked)


def of(signer):
    """The RFC 3161 token among `signer`'s unsigned attributes, or None;
    Untrusted for the older countersignature, which nothing here makes,
    and for an attribute that holds anything but one token."""
    for kind, values in signed_data.unsigned_attributes(signer):
        if kind == RFC3161_TIMESTAMP:
            if len(values) != 1:
                raise Untrusted(f"its timestamp attribute holds {len(values)} values, not one "
                                "token")
            try:
                return signed_data.reparsed(values[0], cms.ContentInfo)
            except signed_data.UNREADABLE as error:
                raise Untrusted(f"its timestamp attribute holds no token that can be read "
                                f"({signed_data.said(error)})") from None
        if kind == COUNTERSIGNATURE:
            raise Untrusted("its timestamp is a countersignature of the older kind, which is "
                            "not checked here")
    return None
