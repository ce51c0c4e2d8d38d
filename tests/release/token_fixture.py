"""The token the release tests sign with: a PKCS#11 token in files
(SoftHSM2, with a configuration of its own), holding a key pair generated on
it that never leaves it, and OpenSC's spy module, which logs every call
that a release makes to the token, so that a test can count the logins.
The PKI, the timestamp servers and the runs of the release program are
signing_fixture's.

The PINs only ever travel in files: the token is set up through PyKCS11 in
a child Python (`python3 token_fixture.py make DIR LABEL`), which reads them
from there, and its key signs the request for its certificate through
OpenSSL's pkcs11 engine, which reads the PIN from the file that a
`pin-source` names.

    token = token_fixture.Token(tmp / "token", logs)
    cert = pki.issue("token-signer", csr=token.request(tmp / "token.csr"))
    env = dict(fixture.dist_env(tmp, SIGN_PKCS11_MODULE=token_fixture.SPY_MODULE,
                                SIGN_KEY=token.key_uri, ...), **token.env(spied=True))
    token.logins()                               # ["CKR_OK"]

A token may hold other key pairs (`pairs`: KeyPair), as a PIV token does
(three objects of three labels, one CKA_ID, its private key hidden until a
login, as a PIV module hides it), and a test may add a second token of the
same label beside it
(`add_token`), or make it report a flag (`report`), as a token near
locking does.
"""

import dataclasses
import hashlib
import itertools
import json
import os
import pathlib
import re
import shutil
import struct
import sys
import urllib.parse

from release.token import pykcs11

if __name__ != "__main__":
    import signing_fixture as fixture

LABEL = "Dunmarro Release Token"
KEY_LABEL = "code-signing"
KEY_ID = b"\x42"
# Blanks and a semicolon, which a URI must percent-encode: a PIN the
# release must take from its file as it is.
PIN = "4096 pin;of the token"
SO_PIN = "so-pin 83152"

_LIBRARIES = pathlib.Path(f"/usr/lib/{os.uname().machine}-linux-gnu")
SOFTHSM_MODULE = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")
SPY_MODULE = _LIBRARIES / "pkcs11" / "pkcs11-spy.so"
# A shared library that is no PKCS#11 module: OpenSSL's engine for them.
ENGINE = _LIBRARIES / "engines-3" / "pkcs11.so"
# PyKCS11 is Debian's, for the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"

# OpenSSL's pkcs11 engine on this token's library, for the request.
_ENGINE_CONFIG = """\
openssl_conf = conf
[ conf ]
engines = engines
[ engines ]
pkcs11 = pkcs11
[ pkcs11 ]
engine_id = pkcs11
MODULE_PATH = {module}
init = 0
"""


@dataclasses.dataclass(frozen=True)
class KeyPair:
    """A key pair generated on the token: its CKA_ID, its private and
    public key's labels, whether its private key is shown without login,
    and the label of a certificate object of the same id that
    `store_certificate` puts beside it."""

    id: bytes = KEY_ID
    private_label: str = KEY_LABEL
    public_label: str = KEY_LABEL
    private_shown: bool = False
    certificate_label: str = None


# A PIV token's digital signature key (slot 9c), as a YubiKey's library
# shows it: three objects, three labels, one id, and before a login only
# the public key and the certificate.
PIV_LABEL = "YubiKey PIV #12345678"
PIV = KeyPair(id=b"\x02", private_label="Private key for Digital Signature",
              public_label="Public key for Digital Signature", private_shown=False,
              certificate_label="X.509 Certificate for Digital Signature")

# The flags a token reports (PKCS#11's CK_TOKEN_INFO), by the words used
# for them.
FLAGS = {"user PIN count low": 0x10000, "final user PIN try": 0x20000,
         "user PIN locked": 0x40000}
# Where SoftHSM keeps a token's flags in its token.object file: an
# attribute of its own vendor range, an unsigned long (type 2).
_SOFTHSM_TOKEN_FLAGS = struct.pack(">QQ", 0x8000534B, 2)


def uri_value(text):
    """A label as a pkcs11: URI writes it: every reserved byte escaped."""
    return urllib.parse.quote(text, safe="")


def _secret_file(path, text, newline=True):
    path.write_text(text + ("\n" if newline else ""))
    path.chmod(0o600)
    return path


# The tokens this process has made, counted.
_tokens_made = itertools.count()


class Token:
    """A SoftHSM2 token in `directory`, labelled LABEL, its user PIN in
    `pin_file`, holding an RSA key pair of fixture.KEY_BITS generated on it
    (private, sensitive, not extractable) labelled KEY_LABEL, of id KEY_ID."""

    def __init__(self, directory, logs, label=LABEL, pairs=(KeyPair(),), _shared=True):
        self._shared = _shared
        self.dir = pathlib.Path(directory)
        self.pairs = tuple(pairs)
        (self.dir / "tokens").mkdir(parents=True)
        self.logs = logs
        self.label = label
        self.conf = self.dir / "softhsm2.conf"
        self.conf.write_text(f"directories.tokendir = {self.dir / 'tokens'}\n"
                             "objectstore.backend = file\nlog.level = ERROR\n"
                             "slots.removable = false\n")
        self.pin_file = _secret_file(self.dir / "pin", PIN)
        # A pin-source file is read whole: no line break.
        self._pin_source = _secret_file(self.dir / "pin-source", PIN, newline=False)
        self.so_pin_file = _secret_file(self.dir / "so-pin", SO_PIN)
        self.spy_log = self.dir / "spy.log"
        self.add_token()

    def _child(self, *args):
        fixture.run([SYSTEM_PYTHON, "-B", __file__, *map(str, args)], self.logs,
                    env=dict(os.environ, **self.env()))

    def add_token(self):
        """Initialises a token of this label, with these pairs, in a slot
        of its own (the first call makes the token; another makes a second
        token of the same label beside it)."""
        pairs_json = json.dumps([dict(id=p.id.hex(), private=p.private_label,
                                      public=p.public_label, shown=p.private_shown,
                                      bits=fixture.KEY_BITS) for p in self.pairs])
        # The n-th token of a test's process is a copy of the n-th the suite
        # made of this label and these pairs: a second token beside the
        # first is still a token of its own (its serial, its slot).
        made = None
        if self._shared:
            ordinal = next(_tokens_made)
            kind = hashlib.sha256(f"{ordinal} {self.label} {pairs_json}".encode()).hexdigest()
            made = fixture.suite_made(f"tokens/{kind[:16]}", self._make_alike)
        if made is None:
            self._child("make", self.dir, self.label, pairs_json)
        else:
            # Beside any token made here before it.
            fixture.copy_made(made / "tokens", self.dir / "tokens")

    def _make_alike(self, directory):
        """A token of this label and these pairs in `directory`, for the
        suite's tests to copy: its files alone. It is made in a scratch
        directory of this test's, so that none of the PINs it is made with
        (each test has its own) is ever in the suite's."""
        with fixture.scratch("token") as tmp:
            Token(tmp / "token", self.logs, self.label, self.pairs, _shared=False)
            shutil.copytree(tmp / "token" / "tokens", directory / "tokens")

    @property
    def key_uri(self):
        return self.uri_of(self.pairs[0])

    def uri_of(self, pair):
        """A URI of the token's label and the pair's private key's label."""
        return (f"pkcs11:token={uri_value(self.label)};object={uri_value(pair.private_label)}"
                ";type=private")

    def store_certificate(self, pair, cert):
        """Puts the PEM certificate `cert` on the token as an object of the
        pair's id and certificate label (a login of the set-up's)."""
        self._child("store", self.dir, self.label, pair.id.hex(), pair.certificate_label, cert)

    def report(self, flag):
        """Makes every token here report `flag` (a key of FLAGS) from now
        on, as a token does after wrong PINs."""
        for path in (self.dir / "tokens").glob("*/token.object"):
            data = bytearray(path.read_bytes())
            at = data.index(_SOFTHSM_TOKEN_FLAGS) + len(_SOFTHSM_TOKEN_FLAGS)
            value, = struct.unpack_from(">Q", data, at)
            struct.pack_into(">Q", data, at, value | FLAGS[flag])
            path.write_bytes(data)

    def env(self, spied=False):
        """What a program that opens the token needs: its configuration,
        and, `spied`, where the spy module logs and what it passes on to."""
        env = {"SOFTHSM2_CONF": str(self.conf)}
        if spied:
            env.update(PKCS11SPY=str(SOFTHSM_MODULE), PKCS11SPY_OUTPUT=str(self.spy_log))
        return env

    def request(self, out, subject=None, pair=None):
        """A certificate request for the key of `pair` (the first by
        default), signed by it (a login of the set-up, before any
        release): its path."""
        config = _secret_file(self.dir / "engine.cnf", _ENGINE_CONFIG.format(module=SOFTHSM_MODULE))
        pair = pair or self.pairs[0]
        key_id = "".join(f"%{byte:02X}" for byte in pair.id)
        uri = (f"pkcs11:token={uri_value(self.label)};id={key_id};type=private"
               f"?pin-source=file:{self._pin_source}")
        fixture.openssl(self.logs, "req", "-new", "-engine", "pkcs11", "-keyform", "engine",
                        "-key", uri, "-subj", subject or fixture.SIGNER_SUBJECT, "-out", out,
                        env=dict(os.environ, OPENSSL_CONF=str(config), **self.env()))
        return pathlib.Path(out)

    def logins(self):
        """The C_Login calls the spy module has logged so far, each as the
        token's answer (CKR_OK, CKR_PIN_INCORRECT, ...)."""
        if not self.spy_log.exists():
            return []
        text = self.spy_log.read_text(errors="replace")
        return re.findall(r"^\d+: C_Login\n(?:.*\n)*?Returned:\s+\d+\s+(\w+)", text, re.M)


def files_holding(root, secret, since, skip=()):
    """The files under `root` changed since `since` (a time.time()) that
    hold `secret` (bytes), but for the directories named in `skip`."""
    found = []
    for directory, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(directory, d) not in skip]
        for name in files:
            path = os.path.join(directory, name)
            try:
                if os.lstat(path).st_mtime < since or not os.path.isfile(path):
                    continue
                with open(path, "rb") as file:
                    if secret in file.read():
                        found.append(path)
            except OSError:
                continue
    return found


# -- Making the token (in a child Python, with PyKCS11) ------------------------

def _library():
    PyKCS11 = pykcs11()
    lib = PyKCS11.PyKCS11Lib()
    lib.load(str(SOFTHSM_MODULE))
    return lib


def _pins(directory):
    directory = pathlib.Path(directory)
    return ((directory / "pin").read_text().splitlines()[0],
            (directory / "so-pin").read_text().splitlines()[0])


def _session(lib, label, serial=None):
    """A read-write session, logged in, on the token of this label (and
    serial)."""
    PyKCS11 = pykcs11()
    slot = next(s for s in lib.getSlotList(tokenPresent=True)
                if lib.getTokenInfo(s).label.rstrip(" \0") == label
                and serial in (None, lib.getTokenInfo(s).serialNumber.strip()))
    return lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)


def _make_token(directory, label, pairs_json):
    PyKCS11 = pykcs11()
    pin, so_pin = _pins(directory)
    lib = _library()
    slots = lib.getSlotList(tokenPresent=True)
    made = {lib.getTokenInfo(s).serialNumber.strip() for s in slots
            if lib.getTokenInfo(s).flags & PyKCS11.CKF_TOKEN_INITIALIZED}
    free = next(s for s in slots if not lib.getTokenInfo(s).flags & PyKCS11.CKF_TOKEN_INITIALIZED)
    lib.initToken(free, so_pin, label.ljust(32))
    # SoftHSM moves an initialised token to a slot of its own, which a
    # fresh load of the library shows.
    del lib
    lib = _library()
    infos = [lib.getTokenInfo(s) for s in lib.getSlotList(tokenPresent=True)]
    serial = next(i.serialNumber.strip() for i in infos
                  if i.flags & PyKCS11.CKF_TOKEN_INITIALIZED and i.serialNumber.strip() not in made)
    session = _session(lib, label, serial)
    session.login(so_pin, user_type=PyKCS11.CKU_SO)
    session.initPin(pin)
    session.logout()
    session.login(pin)
    for pair in json.loads(pairs_json):
        key_id = tuple(bytes.fromhex(pair["id"]))
        public = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                  (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                  (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_VERIFY, True),
                  (PyKCS11.CKA_MODULUS_BITS, pair["bits"]),
                  (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
                  (PyKCS11.CKA_LABEL, pair["public"]), (PyKCS11.CKA_ID, key_id)]
        private = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                   (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                   (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, not pair["shown"]),
                   (PyKCS11.CKA_SENSITIVE, True), (PyKCS11.CKA_EXTRACTABLE, False),
                   (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_LABEL, pair["private"]),
                   (PyKCS11.CKA_ID, key_id)]
        session.generateKeyPair(public, private, mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
    session.logout()
    session.closeSession()


def _store_certificate(directory, label, key_id, cert_label, cert):
    PyKCS11 = pykcs11()
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    pin, _ = _pins(directory)
    loaded = x509.load_pem_x509_certificate(pathlib.Path(cert).read_bytes())
    session = _session(_library(), label)
    session.login(pin)
    session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
        (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509), (PyKCS11.CKA_TOKEN, True),
        (PyKCS11.CKA_PRIVATE, False), (PyKCS11.CKA_LABEL, cert_label),
        (PyKCS11.CKA_ID, tuple(bytes.fromhex(key_id))),
        (PyKCS11.CKA_SUBJECT, tuple(loaded.subject.public_bytes())),
        (PyKCS11.CKA_VALUE, tuple(loaded.public_bytes(serialization.Encoding.DER)))])
    session.logout()
    session.closeSession()


if __name__ == "__main__" and sys.argv[1:2] == ["make"]:
    _make_token(*sys.argv[2:5])
if __name__ == "__main__" and sys.argv[1:2] == ["store"]:
    _store_certificate(*sys.argv[2:7])
