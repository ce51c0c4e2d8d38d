"""What the token tests sign with: a PKCS#11 token in files (SoftHSM2, with
a configuration of its own), a key pair generated on it that never leaves
it, a three-level PKI (root, intermediate, signer) whose signer certificate
is issued for the token's key, a timestamp authority answering on
127.0.0.1, and OpenSC's spy module, which logs every call that the signing
makes to the token, so that a test can count the logins.

Everything is made in a temporary directory of the test's own and removed
with it; every program is started by harness.process, its log in the
test's own output directory. The PINs only ever travel in files: the
token is set up through PyKCS11 in a child Python (`python3 token.py
make DIR`), which reads them from there.

    with token.Scratch("name") as tmp:
        pki = token.Pki(tmp / "pki", log_dir)
        hsm = token.Token(tmp / "token", log_dir)
        certs = pki.signer_chain("signer", hsm.public_key())
"""

import contextlib
import datetime
import http.server
import os
import pathlib
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

if __package__ or __name__ != "__main__":
    from harness import build, process, timeouts

LABEL = "Dunmarro Release Token"
KEY_LABEL = "code-signing"
KEY_ID = b"\x42"
# Blanks and a semicolon, which a URI must percent-encode: a PIN the
# scripts must take from its file as it is.
PIN = "4096 pin;of the token"
SO_PIN = "so-pin 83152"
SIGNER_NAME = "Dunmarro Token Signer"

SOFTHSM_MODULE = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")
SPY_MODULE = pathlib.Path(f"/usr/lib/{os.uname().machine}-linux-gnu/pkcs11/pkcs11-spy.so")
# A shared library that is no PKCS#11 module: OpenSSL's engine for them.
ENGINE = pathlib.Path(f"/usr/lib/{os.uname().machine}-linux-gnu/engines-3/pkcs11.so")
# PyKCS11 is Debian's, for the system's Python.
SYSTEM_PYTHON = "/usr/bin/python3"

# Everything of the caller's that would steer a release or a token: a
# maintainer's signing settings, a make that runs us, a token set-up.
FOREIGN = re.compile(r"^(SIGN_\w+|SOFTHSM2_CONF|PKCS11SPY\w*|MAKEFLAGS|MFLAGS|MAKELEVEL)$")

# The root's, the intermediate's and the timestamp authority's life.
CA_DAYS = None  # set below, once timeouts is imported
DIST_SCRIPT = None  # set below, once build is imported
CHECK_SCRIPT = None


def clean_env(tmpdir, **settings):
    """The caller's environment without anything that would steer a release
    or a token, plus `settings` (NAME=value), with TMPDIR `tmpdir`."""
    env = {k: v for k, v in os.environ.items() if not FOREIGN.match(k)}
    env.update({k: str(v) for k, v in settings.items()})
    env["TMPDIR"] = str(tmpdir)
    return env


@contextlib.contextmanager
def scratch(name):
    """A temporary directory of the test's own, removed afterwards."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=f"dunmarro-{name}-"))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


class Logs:
    """Numbered logs in a test's output directory, one per program run."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self._count = 0
        self._lock = threading.Lock()

    def __call__(self, name):
        with self._lock:
            self._count += 1
            return self.dir / f"{self._count:03d}-{name}.log"


def openssl(logs, *args, capture=False):
    done = process.run(["openssl", *args], limit=timeouts.COMMAND, log=logs("openssl-" + args[0]),
                       capture=capture)
    return done.stdout


_EXTENSIONS = """\
[ ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ code_signing ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ server_only ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ time_stamping ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = {dir}/tsa-serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Pki:
    """A root, an intermediate it issued, and a timestamp authority the root
    issued; signer certificates from the intermediate for any public key."""

    def __init__(self, directory, logs):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True)
        self.logs = logs
        (self.dir / "tsa-serial").write_text("01\n")
        self.config = self.dir / "pki.cnf"
        self.config.write_text(_EXTENSIONS.format(dir=self.dir))
        self.root_key, self.root = self.dir / "root.key", self.dir / "root.pem"
        openssl(logs, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.root_key,
                "-out", self.root, "-days", CA_DAYS, "-subj", "/CN=Dunmarro Test Root",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.intermediate_key = self.key("intermediate")
        self.intermediate = self.issue("intermediate", self.intermediate_key,
                                       "/CN=Dunmarro Test Intermediate", "ca",
                                       self.root, self.root_key)
        self.tsa_key = self.key("tsa")
        self.tsa = self.issue("tsa", self.tsa_key, "/CN=Dunmarro Test TSA", "time_stamping",
                              self.root, self.root_key)

    def key(self, name):
        path = self.dir / (name + ".key")
        openssl(self.logs, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                "-out", path)
        return path

    def issue(self, name, key, subject, extensions, issuer, issuer_key):
        """A certificate for `key`'s public half from `issuer`."""
        csr, cert = self.dir / (name + ".csr"), self.dir / (name + ".pem")
        openssl(self.logs, "req", "-new", "-key", key, "-subj", subject, "-out", csr)
        openssl(self.logs, "x509", "-req", "-in", csr, "-CA", issuer, "-CAkey", issuer_key,
                "-set_serial", str(int(time.time() * 1000) % 10**12 + len(name)),
                "-extfile", self.config, "-extensions", extensions,
                "-days", CA_DAYS,
                "-out", cert)
        return cert

    def signer_chain(self, name, public_key, extensions="code_signing", start=None, end=None,
                     intermediate=True):
        """A certificates file for SIGN_CERTS: the signer's certificate for
        `public_key` (a PEM file: its private half is on a token, out of
        reach of a certificate request), issued by the intermediate, valid
        from `start` to `end` (seconds from now), then the intermediate."""
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

        issuer = x509.load_pem_x509_certificate(self.intermediate.read_bytes())
        issuer_key = serialization.load_pem_private_key(self.intermediate_key.read_bytes(), None)
        subject_key = serialization.load_pem_public_key(pathlib.Path(public_key).read_bytes())
        now = datetime.datetime.now(datetime.timezone.utc)
        usage = {"code_signing": [ExtendedKeyUsageOID.CODE_SIGNING],
                 "server_only": [ExtendedKeyUsageOID.SERVER_AUTH,
                                 ExtendedKeyUsageOID.CLIENT_AUTH]}[extensions]
        certificate = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, SIGNER_NAME),
                                     x509.NameAttribute(NameOID.ORGANIZATION_NAME,
                                                        "Dunmarro developers")]))
            .issuer_name(issuer.subject)
            .public_key(subject_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(
                seconds=-timeouts.ISSUED_AGO if start is None else start))
            .not_valid_after(now + datetime.timedelta(
                seconds=timeouts.CERTIFICATE_LIFE if end is None else end))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False,
                                         False), critical=True)
            .add_extension(x509.ExtendedKeyUsage(usage), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                issuer_key.public_key()), critical=False)
            .sign(issuer_key, hashes.SHA256()))
        chain = self.dir / (name + "-chain.pem")
        chain.write_bytes(certificate.public_bytes(serialization.Encoding.PEM)
                          + (self.intermediate.read_bytes() if intermediate else b""))
        return chain

    def pkcs12(self, name, password_file, with_intermediate=True):
        """A PKCS#12 file of a key of its own and its signer certificate
        from the intermediate (and the intermediate, unless not)."""
        key = self.key(name)
        cert = self.issue(name, key, f"/CN={SIGNER_NAME}/O=Dunmarro developers", "code_signing",
                          self.intermediate, self.intermediate_key)
        p12 = self.dir / (name + ".p12")
        extra = ["-certfile", self.intermediate] if with_intermediate else []
        openssl(self.logs, "pkcs12", "-export", "-inkey", key, "-in", cert, *extra,
                "-name", SIGNER_NAME, "-passout", f"file:{password_file}", "-out", p12)
        return p12


def _secret_file(path, text):
    path.write_text(text + "\n")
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
        self.so_pin_file = _secret_file(self.dir / "so-pin", SO_PIN)
        self.spy_log = self.dir / "spy.log"
        process.run([SYSTEM_PYTHON, "-B", __file__, "make", self.dir, label], env=self.env(),
                    limit=timeouts.COMMAND, log=logs("make-token"))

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

    def public_key(self):
        """The key pair's public half, read from the token as PEM."""
        der, pem = self.dir / "public.der", self.dir / "public.pem"
        process.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", self.label,
                     "--read-object", "--type", "pubkey", "--label", KEY_LABEL,
                     "--output-file", der],
                    env=dict(os.environ, **self.env()), limit=timeouts.COMMAND,
                    log=self.logs("read-public-key"))
        openssl(self.logs, "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem)
        return pem

    def logins(self):
        """The C_Login calls the spy module has logged so far, each as the
        token's answer (CKR_OK, CKR_PIN_INCORRECT, ...)."""
        if not self.spy_log.exists():
            return []
        text = self.spy_log.read_text(errors="replace")
        return re.findall(r"^\d+: C_Login\n(?:.*\n)*?Returned:\s+\d+\s+(\w+)", text, re.M)

    def flags(self):
        """The token's flags as pkcs11-tool lists them, without login."""
        done = process.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--list-token-slots"],
                           env=dict(os.environ, **self.env()), limit=timeouts.COMMAND,
                           log=self.logs("list-token-slots"), capture=True)
        return re.findall(r"token flags\s*:\s*(.*)", done.stdout)


# -- Timestamp authority -------------------------------------------------------

class _TimestampHandler(http.server.BaseHTTPRequestHandler):
    """RFC 3161 over HTTP: the query in the body, the reply from openssl ts."""

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        server = self.server
        with server.lock:
            server.queries += 1
            number = server.queries
        pki = server.pki
        tsq, tsr = pki.dir / f"query-{number}.tsq", pki.dir / f"reply-{number}.tsr"
        tsq.write_bytes(query)
        done = process.run(["openssl", "ts", "-reply", "-config", pki.config,
                            "-section", "test_tsa", "-queryfile", tsq, "-signer", pki.tsa,
                            "-inkey", pki.tsa_key, "-chain", pki.root, "-out", tsr],
                           limit=timeouts.COMMAND, log=pki.logs("openssl-ts"), check=False)
        if done.returncode != 0 or not tsr.exists():
            self.send_error(500)
            return
        reply = tsr.read_bytes()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


class _QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass


@contextlib.contextmanager
def timestamp_server(pki):
    """A timestamp authority of the test's own on 127.0.0.1: yields the
    server (its `queries` counts them) and its URL."""
    server = _QuietServer(("127.0.0.1", 0), _TimestampHandler)
    server.pki, server.queries, server.lock = pki, 0, threading.Lock()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server, f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def refusing_url():
    """A loopback port nobody listens on: connections to it are refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


# -- Releases ------------------------------------------------------------------

def run_script(script, args, env, log):
    """Runs one of the release scripts to its end: its Done (standard output
    in .stdout, standard error in its log)."""
    return process.run(["bash", script, *args], env=env, limit=timeouts.RELEASE, log=log,
                       capture=True, check=False)


def release_before(directory):
    """A release already in place, as a former `make dist` left it."""
    directory.mkdir(parents=True)
    (directory / "Dunmarro.exe").write_bytes(b"MZ the release before this one")
    (directory / "SHA256SUMS").write_text("0" * 64 + "  Dunmarro.exe\n")


def snapshot(directory):
    """Every entry under `directory`: {relative path: (mode, size, mtime, bytes)}."""
    directory = pathlib.Path(directory)
    if not directory.exists():
        return None
    found = {}
    for path in sorted(directory.rglob("*")):
        st = path.lstat()
        data = path.read_bytes() if path.is_file() else None
        found[str(path.relative_to(directory))] = (st.st_mode, st.st_size, st.st_mtime_ns, data)
    return found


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
elif __name__ != "__main__":
    CA_DAYS = str(int(timeouts.CA_LIFE // timeouts.DAY))
    DIST_SCRIPT = build.SOURCE_DIR / "scripts" / "dist.sh"
    CHECK_SCRIPT = build.SOURCE_DIR / "scripts" / "check-release.sh"
