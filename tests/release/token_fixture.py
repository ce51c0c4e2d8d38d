"""The token the release tests sign with: a PKCS#11 token in files
(SoftHSM2, with a configuration of its own), holding a key pair generated on
it that never leaves it, and OpenSC's spy module, which logs every call
that a release makes to the token, so that a test can count the logins.
The PKI, the timestamp servers and the runs of the release scripts are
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
"""

import os
import pathlib
import re
import sys

if __name__ != "__main__":
    import signing_fixture as fixture

LABEL = "Dunmarro Release Token"
KEY_LABEL = "code-signing"
KEY_ID = b"\x42"
# Blanks and a semicolon, which a URI must percent-encode: a PIN the
# scripts must take from its file as it is.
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


def _secret_file(path, text, newline=True):
    path.write_text(text + ("\n" if newline else ""))
    path.chmod(0o600)
    return path


class Token:
    """A SoftHSM2 token in `directory`, labelled LABEL, its user PIN in
    `pin_file`, holding a 2048-bit RSA key pair generated on it (private,
    sensitive, not extractable) labelled KEY_LABEL, of id KEY_ID."""

    def __init__(self, directory, logs, label=LABEL):
        self.dir = pathlib.Path(directory)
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
        fixture.run([SYSTEM_PYTHON, "-B", __file__, "make", self.dir, label], logs,
                    env=dict(os.environ, **self.env()))

    @property
    def key_uri(self):
        return ("pkcs11:token=" + self.label.replace(" ", "%20")
                + f";object={KEY_LABEL};type=private")

    def env(self, spied=False):
        """What a program that opens the token needs: its configuration,
        and, `spied`, where the spy module logs and what it passes on to."""
        env = {"SOFTHSM2_CONF": str(self.conf)}
        if spied:
            env.update(PKCS11SPY=str(SOFTHSM_MODULE), PKCS11SPY_OUTPUT=str(self.spy_log))
        return env

    def request(self, out, subject=None):
        """A certificate request for the token's key, signed by it (the one
        login of the set-up, before any release): its path."""
        config = _secret_file(self.dir / "engine.cnf", _ENGINE_CONFIG.format(module=SOFTHSM_MODULE))
        uri = f"{self.key_uri}?pin-source=file:{self._pin_source}"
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

    def flags(self):
        """The token's flags as pkcs11-tool lists them, without login."""
        done = fixture.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--list-token-slots"],
                           self.logs, env=dict(os.environ, **self.env()))
        return re.findall(r"token flags\s*:\s*(.*)", done.stdout)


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

def _make_token(directory, label):
    import PyKCS11
    directory = pathlib.Path(directory)
    pin = (directory / "pin").read_text().splitlines()[0]
    so_pin = (directory / "so-pin").read_text().splitlines()[0]

    def library():
        lib = PyKCS11.PyKCS11Lib()
        lib.load(str(SOFTHSM_MODULE))
        return lib

    lib = library()
    lib.initToken(lib.getSlotList(tokenPresent=True)[0], so_pin, label.ljust(32))
    # SoftHSM moves an initialised token to a slot of its own, which a
    # fresh load of the library shows.
    del lib
    lib = library()
    slot = next(s for s in lib.getSlotList(tokenPresent=True)
                if lib.getTokenInfo(s).label.rstrip(" \0") == label)
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(so_pin, user_type=PyKCS11.CKU_SO)
    session.initPin(pin)
    session.logout()
    session.login(pin)
    key_id = tuple(KEY_ID)
    public = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
              (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_VERIFY, True),
              (PyKCS11.CKA_MODULUS_BITS, 2048), (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)),
              (PyKCS11.CKA_LABEL, KEY_LABEL), (PyKCS11.CKA_ID, key_id)]
    private = [(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
               (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True),
               (PyKCS11.CKA_SENSITIVE, True), (PyKCS11.CKA_EXTRACTABLE, False),
               (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_LABEL, KEY_LABEL), (PyKCS11.CKA_ID, key_id)]
    session.generateKeyPair(public, private, mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
    session.logout()
    session.closeSession()


if __name__ == "__main__" and sys.argv[1:2] == ["make"]:
    _make_token(sys.argv[2], sys.argv[3])
