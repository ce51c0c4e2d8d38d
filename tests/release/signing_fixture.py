"""What the release tests sign with and against: a throwaway CA, code-signing
certificates good and bad, a timestamp authority answering on 127.0.0.1, and
a way to run scripts/dist.sh as `make dist` does.

Everything is made with openssl in a temporary directory of the test's own
and removed with it. Nothing here trusts the machine's certificate store,
and no request leaves the loopback interface.
"""

import contextlib
import http.server
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from harness import build, timeouts

DIST_SCRIPT = build.SOURCE_DIR / "scripts" / "dist.sh"

# Quotes, a dollar sign and blanks: a passphrase that a careless shell line
# would split, expand or show.
PASSPHRASE = "correct horse $battery 'staple' \"x\""
SIGNER_NAME = "Dunmarro Test Signer"

_CA_CONFIG = """\
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/issued
serial = $dir/serial
default_md = sha256
policy = any_name
unique_subject = no
email_in_dn = no
[ any_name ]
commonName = supplied
organizationName = optional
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
[ no_usage ]
basicConstraints = CA:FALSE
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
other_policies = 1.3.6.1.4.1.99999.2
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def _openssl(*args, cwd=None, input=None):
    subprocess.run(["openssl", *args], cwd=cwd, input=input, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeouts.COMMAND)


class TestPKI:
    """A CA of the test's own in `directory`, and the files a maintainer
    would hold: PKCS#12 files and a passphrase file."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "issued").mkdir()
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial").write_text("1000\n")
        (self.dir / "tsa-serial").write_text("01\n")
        self.config = self.dir / "ca.cnf"
        self.config.write_text(_CA_CONFIG.format(dir=self.dir))
        self.ca_key, self.ca_cert = self.dir / "ca.key", self.dir / "ca.pem"
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.ca_key,
                 "-out", self.ca_cert, "-days", "30", "-subj", "/CN=Dunmarro Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.password_file = self.dir / "passphrase"
        self.password_file.write_text(PASSPHRASE + "\n")
        self.password_file.chmod(0o600)
        # One key for every signer certificate: only the certificates differ.
        self.signer_key = self._key("signer")
        self.tsa_key = self._key("tsa")
        self.tsa_cert = self.issue("tsa", self.tsa_key, "/CN=Dunmarro Test TSA", "time_stamping")

    def _key(self, name):
        path = self.dir / (name + ".key")
        _openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                 "-out", path)
        return path

    def issue(self, name, key, subject, extensions, start=None, end=None):
        """A certificate from the test CA; `start` and `end` as openssl's
        YYYYMMDDHHMMSSZ, by default from now for two days."""
        csr, cert = self.dir / (name + ".csr"), self.dir / (name + ".pem")
        _openssl("req", "-new", "-key", key, "-subj", subject, "-out", csr)
        dates = ["-startdate", start or _stamp(-60), "-enddate", end or _stamp(2 * 86400)]
        _openssl("ca", "-config", self.config, "-batch", "-notext", "-in", csr, "-out", cert,
                 "-cert", self.ca_cert, "-keyfile", self.ca_key, "-extensions", extensions,
                 *dates)
        return cert

    def signer(self, name="signer", extensions="code_signing", start=None, end=None,
               passphrase_file=None, legacy=False):
        """A PKCS#12 file holding a signer certificate, its key and the CA,
        locked with the passphrase of `passphrase_file` (the test's own by
        default); with `legacy`, in the older ciphers (RC2, 3DES) that files
        exported by older tools use."""
        cert = self.issue(name, self.signer_key, f"/CN={SIGNER_NAME}/O=Dunmarro developers",
                          extensions, start, end)
        p12 = self.dir / (name + ".p12")
        _openssl("pkcs12", "-export", "-inkey", self.signer_key, "-in", cert,
                 "-certfile", self.ca_cert, "-name", SIGNER_NAME,
                 "-passout", f"file:{passphrase_file or self.password_file}", "-out", p12,
                 *(["-legacy"] if legacy else []))
        return p12

    def private_key_numbers(self):
        """The signer key's secret numbers as big-endian bytes: none of
        them may turn up in a release file."""
        text = subprocess.run(["openssl", "pkey", "-in", self.signer_key, "-noout", "-text"],
                              capture_output=True, text=True, check=True).stdout
        numbers, current = {}, None
        for line in text.splitlines():
            if not line.startswith(" ") and line.endswith(":"):
                current = line[:-1]
                numbers[current] = ""
            elif current and line.startswith(" "):
                numbers[current] += line.strip().replace(":", "")
        secret = ("privateExponent", "prime1", "prime2")
        return {name: bytes.fromhex(numbers[name]).lstrip(b"\0") for name in secret}


def _stamp(offset):
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() + offset))


def stamp(offset_seconds):
    """A time `offset_seconds` from now, as openssl's certificate dates."""
    return _stamp(offset_seconds)


class _TimestampHandler(http.server.BaseHTTPRequestHandler):
    """RFC 3161 over HTTP: the query in the body, the reply from openssl ts."""

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        pki = self.server.pki
        self.server.queries += 1
        with tempfile.NamedTemporaryFile(dir=pki.dir, suffix=".tsq") as q:
            q.write(query)
            q.flush()
            reply = subprocess.run(
                ["openssl", "ts", "-reply", "-config", str(pki.config), "-section", "test_tsa",
                 "-queryfile", q.name, "-signer", str(pki.tsa_cert), "-inkey", str(pki.tsa_key),
                 "-chain", str(pki.ca_cert)],
                capture_output=True, timeout=timeouts.COMMAND)
        if reply.returncode != 0 or not reply.stdout:
            self.send_error(500)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply.stdout)))
        self.end_headers()
        self.wfile.write(reply.stdout)

    def log_message(self, *args):
        pass


class _ErrorHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.queries += 1
        self.send_error(503, "no timestamps today")

    def log_message(self, *args):
        pass


class _QuietServer(http.server.ThreadingHTTPServer):
    # A client that gives up first (osslsigncode on an HTTP error) breaks
    # the pipe of a reply being written: that is the client's business.
    def handle_error(self, request, client_address):
        pass


@contextlib.contextmanager
def _http_server(handler, pki=None):
    server = _QuietServer(("127.0.0.1", 0), handler)
    server.pki, server.queries = pki, 0
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server, f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def timestamp_server(pki):
    """A timestamp authority of the test's own: (server, url)."""
    return _http_server(_TimestampHandler, pki)


def failing_timestamp_server():
    """A server that answers every query with an HTTP error: (server, url)."""
    return _http_server(_ErrorHandler)


@contextlib.contextmanager
def silent_server():
    """A port that takes connections (the kernel completes them) and never
    says a word: yields its url."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield f"http://127.0.0.1:{listener.getsockname()[1]}/"


def closed_port_url():
    """A loopback port nobody listens on."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


SIGN_VARIABLES = ("SIGN_PKCS12", "SIGN_PASSWORD_FILE", "SIGN_TIMESTAMP_URL",
                  "SIGN_TIMESTAMP_TIMEOUT")


def dist_env(tmpdir, path_prefix=None, **sign):
    """The environment `make dist` gives the script: the caller's, without
    any signing settings of its own, plus `sign` (SIGN_*=value)."""
    env = {k: v for k, v in os.environ.items() if k not in SIGN_VARIABLES}
    env.update({k: str(v) for k, v in sign.items()})
    env["TMPDIR"] = str(tmpdir)
    if path_prefix is not None:
        env["PATH"] = f"{path_prefix}:{env['PATH']}"
    return env


def run_dist(exe, dist_dir, env, timeout=timeouts.RELEASE):
    """Runs scripts/dist.sh EXE DIR: the CompletedProcess, output as text.
    A run that outlasts `timeout` is killed with everything it started (a
    hanging osslsigncode too) and subprocess.TimeoutExpired raised."""
    argv = ["bash", str(DIST_SCRIPT), str(exe), str(dist_dir)]
    with subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as proc:
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise
    return subprocess.CompletedProcess(argv, proc.returncode, stdout, stderr)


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


@contextlib.contextmanager
def scratch(name):
    """A temporary directory of the test's own, removed afterwards."""
    path = pathlib.Path(tempfile.mkdtemp(prefix=f"dunmarro-{name}-"))
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
