"""What a signed release is checked against, beside its bytes: the roots
(SIGN_CA_FILE), the revocation lists a maintainer or user gives
(SIGN_CRL_FILE) and the project's own release signers.

A root vouches for every certificate its CA issued, not only for ours: so
the repository lists the SHA-256 fingerprints of the certificates that sign
the project's releases (release/signers.txt, one a line, `#` starting a
comment), make dist refuses a certificate the list does not name once it
names any, and check-release passes a signature only when its signer is
listed, or is the one CHECK_SIGNER=SHA256 asks for. SIGNERS_FILE points at
another list (the tests use one of their own, the repository's being empty
until the first signed release).
"""

import functools
import pathlib
import re

from . import certificates
from .errors import Refused

SIGNERS = pathlib.Path(__file__).resolve().parent / "signers.txt"
# The roots a timestamp authority may chain to besides SIGN_CA_FILE.
SYSTEM_ROOTS = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")

_CRL_PEM = re.compile(rb"-----BEGIN X509 CRL-----\r?\n.*?-----END X509 CRL-----", re.S)


def fingerprint_of(text):
    """A SHA-256 fingerprint as written by hand (hex, colons or not, any
    case) in the form certificates.fingerprint gives; None when it is not
    one."""
    digits = re.sub(r"[:\s]", "", text)
    if not re.fullmatch(r"[0-9A-Fa-f]{64}", digits):
        return None
    return certificates.fingerprint_text(bytes.fromhex(digits))


def signers_file(environ):
    return pathlib.Path(environ.get("SIGNERS_FILE") or SIGNERS)


def listed(environ):
    """The list's path and the fingerprints it names (a set). Refused for a
    list that is not there or has a line that is no fingerprint."""
    path = signers_file(environ)
    try:
        text = path.read_text()
    except OSError as error:
        raise Refused(f"the list of release signers cannot be read: SIGNERS_FILE={path} "
                      f"({error.strerror})") from None
    found = set()
    for number, line in enumerate(text.splitlines(), 1):
        words = line.split("#", 1)[0].strip()
        if not words:
            continue
        value = fingerprint_of(words)
        if value is None:
            raise Refused(f"{path}:{number} is not a SHA-256 fingerprint: {words}")
        found.add(value)
    return path, found


def asked_signer(environ):
    """CHECK_SIGNER's fingerprint, or None; Refused when it is not one."""
    text = environ.get("CHECK_SIGNER") or ""
    if not text:
        return None
    value = fingerprint_of(text)
    if value is None:
        raise Refused(f"CHECK_SIGNER={text} is not a SHA-256 fingerprint (64 hex digits, colons "
                      "allowed)")
    return value


def roots(path, setting="SIGN_CA_FILE"):
    return certificates.read_chain(pathlib.Path(path), setting)


def system_roots():
    return list(_system_roots())


@functools.lru_cache(maxsize=1)
def _system_roots():
    # Read once: some 140 certificates, read again by every check otherwise.
    try:
        return tuple(certificates.read_chain(SYSTEM_ROOTS, "the system's roots"))
    except (OSError, Refused):
        return ()


def revocation_lists(environ):
    """SIGN_CRL_FILE's path and revocation lists (PEM, any number, or one
    DER), or (None, []) without it. Refused for a file that is not there
    or holds none."""
    value = environ.get("SIGN_CRL_FILE") or ""
    if not value:
        return None, []
    from cryptography import x509
    path = pathlib.Path(value)
    try:
        data = path.read_bytes()
    except OSError as error:
        raise Refused(f"revocation list file not readable: SIGN_CRL_FILE={value} "
                      f"({error.strerror})") from None
    try:
        blocks = _CRL_PEM.findall(data)
        lists = ([x509.load_pem_x509_crl(block) for block in blocks] if blocks
                 else [x509.load_der_x509_crl(data)])
    except ValueError:
        raise Refused(f"SIGN_CRL_FILE={value} holds no revocation list that can be read (PEM "
                      "or DER)") from None
    return path, lists


def check_listed(cert, environ, note):
    """make dist's check of the signer's certificate against the list,
    before anything logs in: Refused for one the list does not name once
    it names any; without any, `note` says what to add."""
    path, found = listed(environ)
    print_ = certificates.fingerprint(cert)
    name = certificates.subject(cert)
    if not found:
        note(f"{path} lists no release signer yet: check-release passes the project's releases "
             f"only once it does; add this certificate's line to it and commit it before "
             f"publishing: {print_}  # {name}")
        return
    if print_ not in found:
        raise Refused(f"the certificate \"{name}\" (SHA-256 fingerprint {print_}) is not among "
                      f"the project's release signers ({path}): a release it signed would fail "
                      "every check-release. If it is the project's new certificate, add its "
                      f"line to that list first: {print_}  # {name}")
