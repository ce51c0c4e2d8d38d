"""The release's SIGN_* settings, read from an environment.

    settings = Settings.from_environ(os.environ)
    settings.signing      any signing setting given: a signed release is meant
    settings.ca_file      the root to verify against (a Path), or None
    settings.limit        the bound of each step that waits on something else
    settings.key()        which key signs, its files checked (for the signing)

`from_environ` checks what every command uses (the limit, the root file);
`key()` checks the rest, so that a check of a release is not refused over a
PIN file it never reads. A file setting must be set, there and readable; a
file that holds a secret (the PIN, the passphrase, the PKCS#12 file's key)
must be its user's alone, as ssh wants a private key: the machine's other
users could read the secret from it. The PIN and the passphrase are read
here, once, the first line of their file (release.secrets): the file may be
a pipe, which gives its bytes only once, and every check that needs no
secret comes first.
"""

import dataclasses
import os
import pathlib
import re
import urllib.parse

from supervise.limits import Limit

from . import limits, secrets
from .errors import Refused

NAMES = ("SIGN_PKCS12", "SIGN_PASSWORD_FILE", "SIGN_PKCS11_MODULE", "SIGN_KEY", "SIGN_CERTS",
         "SIGN_PIN_FILE", "SIGN_CA_FILE", "SIGN_TIMESTAMP_URL", "SIGN_TIMESTAMP_TIMEOUT")
# The settings that ask for a signature (the timeout alone does not).
_SIGNING = NAMES[:-1]


def _timeout(text):
    """SIGN_TIMESTAMP_TIMEOUT as a Limit: whole seconds, at least one. A
    fraction is refused rather than rounded: the messages that report a
    limit say it in whole seconds, as the maintainer gave it."""
    if not re.fullmatch(r"[1-9][0-9]*", text):
        raise Refused(f"SIGN_TIMESTAMP_TIMEOUT={text} is not a whole number of seconds above 0 "
                      f"({limits.SIGNING_STEP:g} by default)")
    return Limit("SIGN_TIMESTAMP_TIMEOUT", int(text))


def _timestamp_urls(text):
    """SIGN_TIMESTAMP_URL's servers, each an http:// or https:// URL with a
    host: any other (file:, ftp:, a bare host) would have the release read
    a file or reach another kind of server, so it is refused here, before
    the key is looked at, and by dist-check as by dist."""
    urls = tuple(text.split())
    for url in urls:
        try:
            parts = urllib.parse.urlsplit(url)
            scheme, host = parts.scheme, parts.hostname
            parts.port  # a port that is no number raises here
        except ValueError:
            scheme, host = None, None
        if scheme not in ("http", "https") or not host:
            raise Refused(f"SIGN_TIMESTAMP_URL: {url} is not an http:// or https:// URL of a "
                          "timestamp server")
    return urls


def _file(name, value, what):
    """A file setting's path, checked: set, there, a readable file."""
    if not value:
        raise Refused(f"{name} is not set: give the {what}")
    path = pathlib.Path(value)
    if not path.is_file():
        raise Refused(f"{what} not found: {name}={value}")
    if not os.access(path, os.R_OK):
        raise Refused(f"{what} not readable: {name}={value}")
    return path


def _private_file(name, value, what):
    """A file that holds a key: also its user's alone."""
    path = _file(name, value, what)
    secrets.check_private(name, value, what, path.stat(), "key")
    return path


@dataclasses.dataclass(frozen=True)
class Pkcs12Key:
    """The key in a PKCS#12 file, opened by the passphrase read from its
    file; `certs`: intermediates the file lacks, or None."""

    pkcs12: pathlib.Path
    password_file: secrets.Secret
    certs: pathlib.Path = None


@dataclasses.dataclass(frozen=True)
class TokenKey:
    """The key on a token: its PKCS#11 library, its pkcs11: URI (a
    release.uri.KeyUri), the signer's certificate and intermediates, and the
    PIN, read from its file."""

    module: pathlib.Path
    uri: object
    certs: pathlib.Path
    pin_file: secrets.Secret


@dataclasses.dataclass(frozen=True)
class Settings:
    values: dict
    ca_file: pathlib.Path
    limit: Limit
    timestamp_urls: tuple

    @classmethod
    def from_environ(cls, environ):
        values = {name: environ.get(name, "") for name in NAMES}
        limit = _timeout(values["SIGN_TIMESTAMP_TIMEOUT"] or f"{limits.SIGNING_STEP:g}")
        urls = _timestamp_urls(values["SIGN_TIMESTAMP_URL"])
        ca = values["SIGN_CA_FILE"]
        ca_file = _file("SIGN_CA_FILE", ca, "root certificate file") if ca else None
        return cls(values, ca_file, limit, urls)

    @property
    def signing(self):
        return any(self.values[name] for name in _SIGNING)

    def key(self):
        """The key that signs: a Pkcs12Key or a TokenKey, every file of it
        checked. Refused when neither is given in full, or both are."""
        v = self.values
        pkcs12 = v["SIGN_PKCS12"] or v["SIGN_PASSWORD_FILE"]
        token = v["SIGN_PKCS11_MODULE"] or v["SIGN_KEY"] or v["SIGN_PIN_FILE"]
        if pkcs12 and token:
            raise Refused("both a PKCS#12 file (SIGN_PKCS12, SIGN_PASSWORD_FILE) and a token "
                          "(SIGN_PKCS11_MODULE, SIGN_KEY, SIGN_PIN_FILE) are given: sign with "
                          "one of them")
        if token:
            return self._token_key()
        p12 = v["SIGN_PKCS12"]
        if not p12:
            raise Refused("SIGN_PKCS12 is not set: give the PKCS#12 file that holds the "
                          "certificate and its key, or, for a key on a token, SIGN_PKCS11_MODULE, "
                          "SIGN_KEY, SIGN_CERTS and SIGN_PIN_FILE")
        if not v["SIGN_PASSWORD_FILE"]:
            raise Refused(f"SIGN_PASSWORD_FILE is not set: give the file that holds the "
                          f"passphrase of {p12}")
        pkcs12 = _private_file("SIGN_PKCS12", p12, "certificate file")
        certs = _file("SIGN_CERTS", v["SIGN_CERTS"], "certificates file") if v["SIGN_CERTS"] \
            else None
        password = secrets.read("SIGN_PASSWORD_FILE", v["SIGN_PASSWORD_FILE"],
                                "passphrase file", f"the passphrase of SIGN_PKCS12={p12}",
                                self.limit)
        return Pkcs12Key(pkcs12, password, certs)

    def _token_key(self):
        from . import uri
        v = self.values
        module = _file("SIGN_PKCS11_MODULE", v["SIGN_PKCS11_MODULE"], "PKCS#11 library")
        if not v["SIGN_KEY"]:
            raise Refused("SIGN_KEY is not set: give the key's pkcs11: URI "
                          "(token=LABEL;object=LABEL)")
        key_uri = uri.parse(v["SIGN_KEY"])
        certs = _file("SIGN_CERTS", v["SIGN_CERTS"], "certificates file")
        if not key_uri.names_a_key:
            raise Refused(f"SIGN_KEY names no key: add object=LABEL (or id=%XX) to {key_uri.text}")
        pin = secrets.read("SIGN_PIN_FILE", v["SIGN_PIN_FILE"], "PIN file",
                           "the token's user PIN", self.limit)
        return TokenKey(module, key_uri, certs, pin)
