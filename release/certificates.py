"""The signer's certificates, read with python3-cryptography: a PKCS#12 file
(its passphrase from a file), a PEM file of the signer's certificate and
its intermediates, and what the signing needs of the certificate: dates
that hold now, the code-signing usage, the key it is for, the chain's
order, and the subject and SHA-256 fingerprint a user compares.

Windows accepts an Authenticode signature only from a certificate issued
for code signing and valid when it signed (a timestamped signature made
outside that is one that never was valid), so each of these stops the
release. So does anything that cannot be read: a date or a usage that
cannot be parsed is not taken to be fine.

python3-cryptography is imported by the functions that need it, not with
the module: check-release of an unsigned file reads the list of signers
through here and needs none of it (some 50 ms of every such check).
"""

import datetime
import hashlib
import pathlib
import re

from . import secrets
from .errors import Refused

_PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n.*?-----END CERTIFICATE-----", re.S)

# Extended key usages by the names a certificate viewer shows them.
USAGE_NAMES = {
    "1.3.6.1.5.5.7.3.1": "TLS Web Server Authentication",
    "1.3.6.1.5.5.7.3.2": "TLS Web Client Authentication",
    "1.3.6.1.5.5.7.3.3": "Code Signing",
    "1.3.6.1.5.5.7.3.4": "E-mail Protection",
    "1.3.6.1.5.5.7.3.8": "Time Stamping",
    "1.3.6.1.5.5.7.3.9": "OCSP Signing",
    "2.5.29.37.0": "Any Extended Key Usage",
}
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
ANY_USAGE = "2.5.29.37.0"


def subject(cert):
    """The certificate's subject, its attributes in their order:
    "CN = Dunmarro Test Signer, O = Dunmarro developers"."""
    return name_text(cert.subject)


def name_text(name):
    parts = []
    for rdn in name.rdns:
        for attribute in rdn:
            try:
                label = attribute.rfc4514_attribute_name
            except AttributeError:
                label = attribute.oid.dotted_string
            parts.append(f"{label} = {attribute.value}")
    return ", ".join(parts)


def fingerprint(cert):
    """The SHA-256 of the certificate (python3-cryptography's, or its DER),
    as 32 colon-separated bytes: AB:CD:..."""
    if not isinstance(cert, (bytes, bytearray)):
        from cryptography.hazmat.primitives import serialization
        cert = cert.public_bytes(serialization.Encoding.DER)
    return fingerprint_text(hashlib.sha256(cert).digest())


def fingerprint_text(digest):
    """A SHA-256 digest (32 bytes) in the form a user compares."""
    return digest.hex(":").upper()


def date_text(moment):
    return moment.strftime("%b %e %H:%M:%S %Y GMT")


def spki(cert_or_key):
    """The DER SubjectPublicKeyInfo of a certificate's key, or of a key."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    key = cert_or_key.public_key() if isinstance(cert_or_key, x509.Certificate) else cert_or_key
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


class NoCertificate(Refused):
    """A file that holds no PEM certificate at all."""


def read_chain(path, setting):
    """Every certificate of a PEM file, in its order; Refused, naming the
    setting, when it holds none or one cannot be read."""
    from cryptography import x509
    data = path.read_bytes()
    blocks = _PEM.findall(data)
    if not blocks:
        raise NoCertificate(f"{setting}={path} holds no PEM certificate: give the signer's "
                            "certificate, then its intermediates")
    certs = []
    for number, block in enumerate(blocks, 1):
        try:
            certs.append(x509.load_pem_x509_certificate(block))
        except ValueError as error:
            raise Refused(f"{setting}={path}: certificate {number} cannot be read "
                          f"({error})") from None
    return certs


def check_order(certs, setting, path, first=1):
    """Each certificate issued by the next: the signer's first, then its
    issuer, and so on up (the verifier builds the chain from them)."""
    for number, (cert, issuer) in enumerate(zip(certs, certs[1:]), first):
        if cert.issuer != issuer.subject:
            raise Refused(
                f"{setting}={path}: certificate {number}, \"{subject(cert)}\", is issued by "
                f"\"{name_text(cert.issuer)}\", not by the next one, \"{subject(issuer)}\": put "
                "the signer's certificate first, then each certificate's issuer")


def read_pkcs12(path, password_file):
    """The signer's certificate (the one of the file's key) and the file's
    other certificates, the file opened with the passphrase `password_file`
    (a release.secrets.Secret: its file's first line, the very bytes
    osslsigncode is handed; or a file's name). A wrong passphrase is told apart from a file
    that is not PKCS#12. The key itself is only held in memory, never
    written."""
    from cryptography.hazmat.primitives.serialization import pkcs12
    data = path.read_bytes()
    password = getattr(password_file, "value", None)
    if password is None:
        # A file's name, from a caller of its own: its first line, as the
        # release reads it.
        password = secrets.first_line(pathlib.Path(password_file).read_bytes())
    try:
        key, cert, others = pkcs12.load_key_and_certificates(data, password)
    except ValueError as error:
        if _is_pfx(data):
            raise Refused(f"wrong passphrase: SIGN_PASSWORD_FILE={password_file} does not open "
                          f"SIGN_PKCS12={path}") from None
        raise Refused(f"SIGN_PKCS12={path} is not a PKCS#12 file with a certificate and its key "
                      f"({error})") from None
    if key is None or cert is None:
        missing = "key" if key is None else "certificate for its key"
        raise Refused(f"SIGN_PKCS12={path} is not a PKCS#12 file with a certificate and its key "
                      f"(it holds no {missing})")
    return cert, list(others)


def _is_pfx(data):
    """Whether `data` is a PKCS#12 structure, whatever its passphrase."""
    # Imported only for a file that did not open: some 20 ms of CPU that
    # every other release would spend on its start.
    from asn1crypto import pkcs12 as asn1_pkcs12
    try:
        pfx = asn1_pkcs12.Pfx.load(data, strict=True)
        pfx["auth_safe"]["content_type"].native
        return pfx["version"].native == "v3"
    except (ValueError, TypeError, KeyError):
        return False


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def validity(cert):
    """The certificate's dates, as naive UTC. python3-cryptography 42 and
    later read them as aware datetimes and deprecate the naive properties;
    Debian 12's has only the naive ones."""
    if hasattr(cert, "not_valid_before_utc"):
        return (cert.not_valid_before_utc.replace(tzinfo=None),
                cert.not_valid_after_utc.replace(tzinfo=None))
    return cert.not_valid_before, cert.not_valid_after


def utc(moment):
    """An aware or naive (taken as UTC) time, as naive UTC."""
    if moment.tzinfo is not None:
        moment = moment.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    return moment


def check_dates(cert, now=None, at=None, error=Refused):
    """Valid now (or at the moment `at`, a signature's time, which the
    message then names); `error` otherwise, or when a date cannot be
    read. The date it is valid until, in words."""
    name = subject(cert)
    try:
        start, end = validity(cert)
    except ValueError as reason:
        raise error(f"the certificate \"{name}\" has a validity that cannot be read "
                    f"({reason})") from None
    if at is not None:
        moment = utc(at)
        if not start <= moment <= end:
            raise error(f'the certificate "{name}" was not valid at '
                        f"{moment:%Y-%m-%d %H:%M:%S} UTC (valid from "
                        f"{date_text(start)} until {date_text(end)})")
        return date_text(end)
    now = now or _now()
    if start > now:
        raise error(f"the certificate \"{name}\" is not valid yet: it is valid from "
                    f"{date_text(start)}")
    if end <= now:
        raise error(f"the certificate \"{name}\" has expired: it was valid until "
                    f"{date_text(end)}")
    return date_text(end)


def extension(cert, kind, error=Refused):
    """The value of the certificate's extension of the class `kind`, or
    None; `error` when its extensions cannot be read."""
    from cryptography import x509
    try:
        return cert.extensions.get_extension_for_class(kind).value
    except x509.ExtensionNotFound:
        return None
    except ValueError as reason:
        raise error(f"the certificate \"{subject(cert)}\" has extensions that cannot be read "
                    f"({reason})") from None


def usages(cert, error=Refused):
    """The certificate's extended key usages as dotted OIDs, or None
    without the extension."""
    from cryptography import x509
    found = extension(cert, x509.ExtendedKeyUsage, error)
    return None if found is None else [oid.dotted_string for oid in found]


def usage_names(oids):
    return ", ".join(USAGE_NAMES.get(oid, oid) for oid in oids) or "none"


def check_usage(cert, usage, leaf=True, error=Refused):
    """The signer's (`leaf`) certificate states `usage` (a dotted OID); a
    CA's, when it states usages at all, allows it, as Windows nests them.
    `error` otherwise."""
    found = usages(cert, error)
    if found is None and not leaf:
        return
    if usage in (found or ()) or (not leaf and ANY_USAGE in found):
        return
    what = USAGE_NAMES[usage]
    raise error(f"the certificate \"{subject(cert)}\" is not for {what.lower()}: its extended "
                f"key usage does not include {what} (it has: {usage_names(found or ())})")


def check_code_signing(cert):
    """Issued for code signing (its extended key usage); Refused otherwise."""
    check_usage(cert, CODE_SIGNING)
