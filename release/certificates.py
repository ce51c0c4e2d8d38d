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
"""

import datetime
import pathlib
import re

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID

from . import secrets
from .errors import Refused

_PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\r?\n.*?-----END CERTIFICATE-----", re.S)

# Usages by the names a certificate viewer shows them.
_USAGES = {
    ExtendedKeyUsageOID.SERVER_AUTH: "TLS Web Server Authentication",
    ExtendedKeyUsageOID.CLIENT_AUTH: "TLS Web Client Authentication",
    ExtendedKeyUsageOID.CODE_SIGNING: "Code Signing",
    ExtendedKeyUsageOID.EMAIL_PROTECTION: "E-mail Protection",
    ExtendedKeyUsageOID.TIME_STAMPING: "Time Stamping",
    ExtendedKeyUsageOID.OCSP_SIGNING: "OCSP Signing",
    ExtendedKeyUsageOID.ANY_EXTENDED_KEY_USAGE: "Any Extended Key Usage",
}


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
    """The SHA-256 of the certificate's DER, as 32 colon-separated bytes."""
    return ":".join(f"{byte:02X}" for byte in cert.fingerprint(hashes.SHA256()))


def date_text(moment):
    return moment.strftime("%b %e %H:%M:%S %Y GMT")


def spki(cert_or_key):
    """The DER SubjectPublicKeyInfo of a certificate's key, or of a key."""
    key = cert_or_key.public_key() if isinstance(cert_or_key, x509.Certificate) else cert_or_key
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


def read_chain(path, setting):
    """Every certificate of a PEM file, in its order; Refused, naming the
    setting, when it holds none or one cannot be read."""
    data = path.read_bytes()
    blocks = _PEM.findall(data)
    if not blocks:
        raise Refused(f"{setting}={path} holds no PEM certificate: give the signer's certificate, "
                      "then its intermediates")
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


def _validity(cert):
    """The certificate's dates, as naive UTC. python3-cryptography 42 and
    later read them as aware datetimes and deprecate the naive properties;
    Debian 12's has only the naive ones."""
    if hasattr(cert, "not_valid_before_utc"):
        return (cert.not_valid_before_utc.replace(tzinfo=None),
                cert.not_valid_after_utc.replace(tzinfo=None))
    return cert.not_valid_before, cert.not_valid_after


def check_dates(cert, now=None):
    """Valid now; Refused otherwise, or when a date cannot be read. The
    date it is valid until, in words."""
    name = subject(cert)
    try:
        start, end = _validity(cert)
    except ValueError as error:
        raise Refused(f"the certificate \"{name}\" has a validity that cannot be read "
                      f"({error})") from None
    now = now or _now()
    if start > now:
        raise Refused(f"the certificate \"{name}\" is not valid yet: it is valid from "
                      f"{date_text(start)}")
    if end <= now:
        raise Refused(f"the certificate \"{name}\" has expired: it was valid until "
                      f"{date_text(end)}")
    return date_text(end)


def check_code_signing(cert):
    """Issued for code signing (its extended key usage); Refused otherwise."""
    name = subject(cert)
    try:
        usage = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        usage = []
    except ValueError as error:
        raise Refused(f"the certificate \"{name}\" has extensions that cannot be read "
                      f"({error})") from None
    if ExtendedKeyUsageOID.CODE_SIGNING not in usage:
        names = ", ".join(_USAGES.get(oid, oid.dotted_string) for oid in usage) or "none"
        raise Refused(f"the certificate \"{name}\" is not for code signing: its extended key "
                      f"usage does not include Code Signing (it has: {names})")
