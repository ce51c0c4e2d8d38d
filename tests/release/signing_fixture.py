"""What the release tests sign with and against: a throwaway PKI, code-signing
certificates good and bad, timestamp servers on 127.0.0.1 (one that answers,
and ones that fail in each way a server can), verification, and runs of
the release program (`python3 -m release`), `make dist`, openssl and
osslsigncode.

Every program is started by harness.process, with a limit named in
harness.timeouts and its output in a log of the test's own output directory
(`Logs`), which a failure names. Keys, passphrases and everything else
secret live in a temporary directory of the test's own (`scratch`), never
in the test's output, and go with it; the suite's own copies of its PKIs
(see PKI) in the warm interpreter's directory, which only this user may
enter, and go with the suite.

    with fixture.scratch("name") as tmp:
        logs = fixture.Logs.of(self)             # build/windows/release/out/<test>/
        pki = fixture.PKI(tmp / "pki", logs, intermediate=True)
        p12 = pki.signer()                       # PKCS#12: key, certificate, chain
        with fixture.timestamp_server(pki, logs) as (server, url):
            result = fixture.run_dist(paths.tool(), tmp / "dist",
                                      fixture.dist_env(tmp, SIGN_PKCS12=p12, ...), logs)
        fixture.verify(signed, pki.root_cert, logs, timestamp=True).returncode

The PKI (`PKI(directory, logs, intermediate=False, key_bits=KEY_BITS)`), a
copy of the one the suite made for the n-th PKI of a test when the warm
interpreter shares a directory with the suite's tests:
- `root_cert` (also `ca_cert`), `root_key`; with `intermediate`, an
  intermediate CA (`intermediate_cert`, `intermediate_key`) issues the
  signers, otherwise the root does. `issuer_cert`, `intermediates` (a list).
- `password_file`: PASSPHRASE, mode 0600. `signer_key`: the key every
  signer certificate is issued for, unless another is given.
- `key(name)`: a new RSA key file, of `key_bits` (KEY_BITS unless the
  PKI was asked for another size).
- `issue(name, subject=SIGNER_SUBJECT, key=None, csr=None,
  extensions="code_signing", valid=USUAL)`: a certificate (PEM path) from
  the issuing CA, for `key` (default: signer_key) or for a request `csr`
  already made (a key on a token signs its own). `extensions` is one of
  EXTENSIONS; `valid` is (from, until) in seconds from now: USUAL
  (-ISSUED_AGO, CERTIFICATE_LIFE), EXPIRED, NOT_YET_VALID, or any other
  pair (`stamp(offset)` is openssl's form of such a time).
- `certs_file(cert, name)`: a PEM file of `cert` and then every
  intermediate, as a signer hands its chain to a verifier (SIGN_CERTS);
  `chain_to_root`: every CA certificate from the issuing one to the root.
- `tsa`: the timestamp authority's (key, certificate), from the issuing CA.
- `signer(name="signer", extensions=..., valid=..., passphrase_file=None,
  legacy=False)`: a PKCS#12 file of signer_key, its certificate and the
  chain, locked with the passphrase.
- `openssl(*args, **options)`: openssl on this PKI's logs.
- `private_key_numbers()`: the signer key's secret numbers, to look for.

Timestamps (each a context manager, yielding `(server, url)` or a url):
- `timestamp_server(pki, logs)`: an RFC 3161 authority of the PKI's
  (`openssl ts` per query); `server.queries` counts what it was asked.
- `failing_timestamp_server()`: an HTTP error for every query.
- `silent_server()`: takes connections and never answers (a url).
- `refusing_url()`: a plain function, a loopback url that refuses every
  connection (nobody listens): the first of several servers that is down.

Programs:
- `run(argv, logs, limit=COMMAND, capture=True, check=True, **options)`:
  any program (a token's tools too) by process.run, its log in `logs`; a
  `Result` (returncode, stdout, stderr, log).
- `openssl(logs, *args, **options)`, `osslsigncode(logs, *args, **options)`:
  process.run of the tool, limit COMMAND unless `limit=` says otherwise;
  `check`, `capture`, `env`, `cwd`, `input` as process.run takes them.
- `verify(signed, ca, logs, timestamp=False, extra=())`: `osslsigncode
  verify` against the CA file `ca` (and with the timestamp checked against
  it too, with `timestamp`); a `Result`, never raising on a bad signature.
  `VERIFIED`: the lines it shows for a release's good, timestamped
  signature.
- `remove_signature(signed, out, logs)`: `osslsigncode remove-signature`.
- `one_code_byte_changed(signed, out)`: a copy with one code byte flipped,
  and that byte's offset.
- `clean_env(tmpdir=None, path_prefix=None)`: the caller's environment
  without any of its make settings (MAKEFLAGS, MAKELEVEL, MFLAGS,
  MAKEOVERRIDES, GNUMAKEFLAGS), signing settings (SIGN_*) or token
  configuration (SOFTHSM2_CONF); `dist_env(tmpdir, path_prefix=None,
  **SIGN_X)`: that, plus the signing settings given.
- `run_dist(exe, dist_dir, env, logs, limit=RELEASE)`: the release
  program's dist as `make dist` runs it; `run_check(file, env, logs)`: its
  check of `file` against the build, as `make check-release` runs it;
  `release_argv(*args)`: its command line, for a test that starts it
  itself; `release_tree(tree)`: what `make -o test dist` needs of the
  source tree; `run_make(tree, args, env, logs)`: make in a tree. Each gives a
  `Result` (returncode, stdout, stderr, log).

The signed release (`SignedRelease`): made once per suite run by the CTest
fixture `release.signed` (tests/release/make_signed_release.py), under
build/windows/release/signed/; a test that only reads it declares
CTEST_FIXTURES = ("release.signed",) and takes `SignedRelease.read()`.
"""

import contextlib
import dataclasses
import fcntl
import functools
import http.server
import io
import itertools
import json
import os
import pathlib
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

from harness import marker, paths, process, product, timeouts, warm, wine as winelib
from house import discover

# Quotes, a dollar sign and blanks: a passphrase that a careless shell line
# would split, expand or show.
PASSPHRASE = "correct horse $battery 'staple' \"x\""
SIGNER_NAME = "Dunmarro Test Signer"
# The program name a release's signature states (the elevation prompt's
# "Program name").
PROGRAM_NAME = "Dunmarro"
SIGNER_SUBJECT = f"/CN={SIGNER_NAME}/O=Dunmarro developers"
ROOT_NAME = "Dunmarro Test CA"

# The size of the RSA keys the tests make, on files and on tokens. Nothing
# a test tells apart depends on a key's size, and its making is the release
# tests' largest cost: a 2048-bit key takes about 0.3 s of a CPU, a
# 1024-bit one about 0.015 s, and a suite makes some 160. The signed
# release, the one file made as a maintainer makes it, keeps a release's
# size (RELEASE_KEY_BITS).
KEY_BITS = 1024
RELEASE_KEY_BITS = 2048
INTERMEDIATE_NAME = "Dunmarro Test Intermediate CA"

# The certificate profiles `PKI.issue` knows, by section of the CA's config.
EXTENSIONS = ("code_signing", "server_only", "no_usage", "time_stamping", "intermediate_ca")

# A code-signing certificate that names where its revocation list is, as a
# real CA's do (PKI.issue's `cdp`).
_CDP_SECTION = """\
[ code_signing_cdp ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
crlDistributionPoints = URI:{url}
"""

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
copy_extensions = none
[ any_name ]
commonName = supplied
organizationName = optional
[ intermediate_ca ]
basicConstraints = critical, CA:TRUE, pathlen:0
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


# -- Logs and programs -------------------------------------------------------

# Where the release tests' output directories are; a test that runs other
# release tests in a Python of their own gives them a place of its own.
RELEASE_OUT = pathlib.Path(os.environ.get("DUNMARRO_RELEASE_OUT",
                                          paths.BINARY_DIR / "release" / "out"))


class Logs:
    """The test's own output directory, and a log in it for each program
    run, named after the program and numbered in the order they start
    (three-openssl.log): a failure names the one that tells."""

    def __init__(self, directory):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self._count = itertools.count(1)
        self._lock = threading.Lock()

    @classmethod
    def of(cls, test):
        """A fresh output directory for `test` (a TestCase, a class or a
        name) under build/windows/release/out/: a row of a table's (see
        discover.rows) apart from the other rows, and a test on one kind of
        Windows apart from the same test on the other, which run beside it."""
        name = paths.test_name(test)
        row = os.environ.get(discover.ROW_VARIABLE)
        if row is not None:
            name += "." + discover.row_slug(row)
        arch = os.environ.get("DUNMARRO_WINEARCH")
        directory = RELEASE_OUT / arch / name if arch else RELEASE_OUT / name
        shutil.rmtree(directory, ignore_errors=True)
        return cls(directory)

    def __call__(self, name):
        with self._lock:
            number = next(self._count)
        return self.dir / f"{number:03d}-{re.sub(r'[^A-Za-z0-9_.-]+', '-', name)}.log"


@dataclasses.dataclass(frozen=True)
class Result:
    """A program that ran to its end: its status, standard output, standard
    error (as its log holds it) and that log."""

    returncode: int
    stdout: str
    stderr: str
    log: pathlib.Path

    @property
    def output(self):
        return self.stdout + self.stderr


def run(argv, logs, *, limit=timeouts.COMMAND, capture=True, check=True, **options):
    """Runs `argv` by harness.process, logged in `logs` under its program's
    name (and its subcommand's: openssl-req); a Result. Raises
    process.Failed (with `check`) or process.Hung, each naming the log."""
    name = pathlib.Path(str(argv[0])).name
    if len(argv) > 1 and re.fullmatch(r"[a-z][a-z0-9-]*", str(argv[1])):
        name += "-" + str(argv[1])
    done = process.run(argv, limit=limit, log=logs(name),
                       capture=capture, check=check, **options)
    return Result(done.returncode, done.stdout, done.output, done.log)


def openssl(logs, *args, **options):
    return run(["openssl", *args], logs, **options)


def osslsigncode(logs, *args, **options):
    return run(["osslsigncode", *args], logs, **options)


# What `osslsigncode verify` says of a release's good, timestamped
# signature, line by line.
VERIFIED = ("Message digest algorithm  : SHA256",
            f"Subject: {SIGNER_SUBJECT}",
            f"Text description: {PROGRAM_NAME}",
            "Timestamp Server Signature verification: ok",
            "Signature verification: ok")


def verify(signed, ca, logs, timestamp=False, extra=()):
    """`osslsigncode verify` of `signed` against the CA file `ca`, with the
    timestamp's countersignature checked against it too with `timestamp`."""
    return osslsigncode(logs, "verify", "-CAfile", ca,
                        *(["-TSA-CAfile", ca] if timestamp else []), *extra, "-in", signed,
                        check=False)


def one_code_byte_changed(signed, out):
    """A copy of `signed`, written to `out`, with one byte in the middle of
    its code flipped: the path and that byte's offset."""
    import pefile  # here: most of the processes that import this never need it
    data = bytearray(pathlib.Path(signed).read_bytes())
    text = next(s for s in pefile.PE(data=bytes(data)).sections
                if s.Name.rstrip(b"\0") == b".text")
    offset = text.PointerToRawData + text.SizeOfRawData // 2
    data[offset] ^= 0xFF
    pathlib.Path(out).write_bytes(data)
    return pathlib.Path(out), offset


def certificates_carried(signed):
    """The certificates in `signed`'s first signature, read as data
    (python3-cryptography objects, in the order the signature holds them)."""
    import pefile  # here: most of the processes that import this never need it
    from asn1crypto import cms
    from cryptography import x509
    data = pathlib.Path(signed).read_bytes()
    pe = pefile.PE(data=data, fast_load=True)
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    # WIN_CERTIFICATE: dwLength, wRevision, wCertificateType, then the PKCS#7.
    length = int.from_bytes(data[entry.VirtualAddress:entry.VirtualAddress + 4], "little")
    blob = data[entry.VirtualAddress + 8:entry.VirtualAddress + length]
    signed_data = cms.ContentInfo.load(blob)["content"]
    return [x509.load_der_x509_certificate(choice.chosen.dump())
            for choice in signed_data["certificates"] if choice.name == "certificate"]


def certificate(path):
    """The PEM certificate in `path`, as data."""
    from cryptography import x509
    return x509.load_pem_x509_certificate(pathlib.Path(path).read_bytes())


def remove_signature(signed, out, logs):
    """`signed` without its signature, written to `out`."""
    osslsigncode(logs, "remove-signature", "-in", signed, "-out", out)
    return pathlib.Path(out)


# -- Certificates ------------------------------------------------------------

def stamp(offset):
    """The time `offset` seconds from now, as openssl writes certificate
    dates (YYYYMMDDHHMMSSZ)."""
    return time.strftime("%Y%m%d%H%M%SZ", time.gmtime(time.time() + offset))


def validity(start, end):
    """openssl ca's date options for a certificate valid from `start` to
    `end` seconds from now."""
    return ["-startdate", stamp(start), "-enddate", stamp(end)]


# The validity of a certificate unless a test chooses another.
USUAL = (-timeouts.ISSUED_AGO, timeouts.CERTIFICATE_LIFE)
EXPIRED = (-timeouts.CA_LIFE, -timeouts.DAY)
NOT_YET_VALID = (timeouts.DAY, timeouts.CA_LIFE)


# The PKIs this process has made, counted.
_pkis_made = itertools.count()
# A directory's mark that the suite has made it whole.
_SUITE_MADE = ".made"


def suite_made(kind, make):
    """The directory of what the suite's tests copy theirs from, named
    `kind`: made whole, by `make(directory)`, for the first test that asks,
    and then taken as it is. None for a test that runs on its own. The
    suite's directory is the warm interpreter's (harness.warm), which only
    this user may enter and which goes with the suite: what is made there
    (keys among it) is thrown away with it, as a test's scratch
    directory's is."""
    shared = os.environ.get(warm.SHARED_VARIABLE)
    if not shared:
        return None
    made = pathlib.Path(shared) / kind
    try:
        made.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
        with open(made.with_name(made.name + ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (made / _SUITE_MADE).exists():
                # Made aside, whole, and then put in place: a test killed
                # while making it leaves only what the next one removes.
                partial = made.with_name(made.name + ".partial")
                shutil.rmtree(partial, ignore_errors=True)
                make(partial)
                (partial / _SUITE_MADE).write_text("")
                partial.rename(made)
    except FileNotFoundError:
        # The suite ended meanwhile (another ctest's interpreter served
        # this one): the test makes its own.
        return None
    return made


def copy_made(made, directory):
    """What suite_made made, copied into `directory`, as the test's own."""
    shutil.copytree(made, directory, dirs_exist_ok=True,
                    ignore=shutil.ignore_patterns(_SUITE_MADE))


def _shared_template(ordinal, intermediate, key_bits, logs):
    """A whole PKI (its signer key and timestamp authority made too) for
    the suite's tests to copy theirs from, or None. A PKI costs a dozen
    openssl runs; a suite made some seventy of them alike."""
    def make(directory):
        # Made in the test's scratch and copied without its passphrase file,
        # which each test writes its own of.
        with scratch("pki") as tmp:
            pki = PKI(tmp / "pki", logs, intermediate=intermediate, key_bits=key_bits,
                      _shared=False)
            _ = pki.signer_key, pki.tsa  # made now, once
            shutil.copytree(pki.dir, directory,
                            ignore=shutil.ignore_patterns(pki.password_file.name))

    kind = f"pki/{ordinal}-{'intermediate' if intermediate else 'root'}-{key_bits}"
    return suite_made(kind, make)


class PKI:
    """A CA of the test's own in `directory` (a scratch directory: it holds
    the keys), with an intermediate CA under the root if asked for, a
    timestamp authority's certificate, and the files a maintainer would
    hold: PKCS#12 files and a passphrase file. See the module's comment."""

    def __init__(self, directory, logs, intermediate=False, key_bits=KEY_BITS, _shared=True):
        self.dir = pathlib.Path(directory)
        self.logs = logs
        self.key_bits = key_bits
        self.password_file = self.dir / "passphrase"
        self.config = self.dir / "ca.cnf"
        self.intermediates = []
        self.intermediate_key = self.intermediate_cert = None
        self._signer_key = None
        self._tsa = None
        self._tsa_lock = threading.Lock()
        # The n-th PKI of a test's process is a copy of the n-th one the
        # suite made: a test that makes a second one (another root, say)
        # still gets a root of its own.
        template = _shared_template(next(_pkis_made), intermediate, key_bits, logs) \
            if _shared else None
        if template is not None:
            self._copy(template, intermediate)
        else:
            self._make(intermediate)

    def _make(self, intermediate):
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "issued").mkdir()
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial").write_text("1000\n")
        (self.dir / "tsa-serial").write_text("01\n")
        self.config.write_text(_CA_CONFIG.format(dir=self.dir))
        self._name_cas(intermediate=False)
        self.key("root")
        self.openssl("req", "-x509", "-new", "-key", self.root_key, "-out", self.root_cert,
                     "-days", int(timeouts.CA_LIFE // timeouts.DAY), "-subj", f"/CN={ROOT_NAME}",
                     "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        if intermediate:
            # Issued by the root, which issues nothing else then.
            self.issue("intermediate", f"/CN={INTERMEDIATE_NAME}", key=self.key("intermediate"),
                       extensions="intermediate_ca", valid=self._ca_life())
            self._name_cas(intermediate=True)
        self._write_password_file()

    def _name_cas(self, intermediate):
        """The CAs' files, by the names they are made under, and which of
        them issues."""
        self.root_key, self.root_cert = self.dir / "root.key", self.dir / "root.pem"
        self.issuer_key, self.issuer_cert = self.root_key, self.root_cert
        if intermediate:
            self.intermediate_key = self.dir / "intermediate.key"
            self.intermediate_cert = self.dir / "intermediate.pem"
            self.issuer_key, self.issuer_cert = self.intermediate_key, self.intermediate_cert
            self.intermediates = [self.intermediate_cert]

    def _write_password_file(self):
        self.password_file.write_text(PASSPHRASE + "\n")
        self.password_file.chmod(0o600)

    def _copy(self, template, intermediate):
        """This PKI as a copy of `template`, a whole one the suite made:
        its own files, its CA's records and configuration naming its own
        directory."""
        copy_made(template, self.dir)
        self.config.write_text(_CA_CONFIG.format(dir=self.dir))
        self._write_password_file()
        self._name_cas(intermediate)
        self._signer_key = self.dir / "signer.key"
        self._tsa = (self.dir / "tsa.key", self.dir / "tsa.pem")

    @property
    def signer_key(self):
        """One key for every signer certificate: only the certificates
        differ. Made when first asked for: a signer whose key is on a token
        needs none, and a key costs the most of a PKI's making."""
        if self._signer_key is None:
            self._signer_key = self.key("signer")
        return self._signer_key

    @property
    def ca_cert(self):
        """The root: what a verifier trusts."""
        return self.root_cert

    @staticmethod
    def _ca_life():
        return (-timeouts.ISSUED_AGO, timeouts.CA_LIFE)

    def openssl(self, *args, **options):
        return openssl(self.logs, *args, **options)

    def key(self, name):
        path = self.dir / (name + ".key")
        self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", f"rsa_keygen_bits:{self.key_bits}",
                     "-out", path)
        return path

    def issue(self, name, subject=SIGNER_SUBJECT, key=None, csr=None,
              extensions="code_signing", valid=USUAL, cdp=None):
        """A certificate from the issuing CA for `key` (the signer key by
        default) or for the request `csr`; see the module's comment. With
        `cdp`, a code-signing certificate that names that address as its
        revocation list's, as a real CA's do."""
        config = self.config
        if cdp is not None:
            config = self.dir / (name + "-cdp.cnf")
            config.write_text(self.config.read_text() + _CDP_SECTION.format(url=cdp))
        elif extensions not in EXTENSIONS:
            raise ValueError(f"{extensions!r} is not one of {EXTENSIONS}")
        cert = self.dir / (name + ".pem")
        if csr is None:
            csr = self.dir / (name + ".csr")
            self.openssl("req", "-new", "-key", key or self.signer_key, "-subj", subject,
                         "-out", csr)
        self.openssl("ca", "-config", config, "-batch", "-notext", "-in", csr,
                     "-out", cert, "-cert", self.issuer_cert, "-keyfile", self.issuer_key,
                     "-subj", subject, "-extensions",
                     "code_signing_cdp" if cdp is not None else extensions, *validity(*valid))
        return cert

    def crl(self, name, revoked=()):
        """The issuing CA's revocation list (PEM), the certificates
        `revoked` (PEM paths) revoked in it."""
        for cert in revoked:
            self.openssl("ca", "-config", self.config, "-revoke", cert, "-cert", self.issuer_cert,
                         "-keyfile", self.issuer_key)
        path = self.dir / (name + ".crl")
        self.openssl("ca", "-config", self.config, "-gencrl", "-crldays", "1", "-out", path,
                     "-cert", self.issuer_cert, "-keyfile", self.issuer_key)
        return path

    def signer_from(self, cert, name):
        """A PKCS#12 file of the signer key, the certificate `cert` and the
        chain."""
        p12 = self.dir / (name + ".p12")
        self.openssl("pkcs12", "-export", "-inkey", self.signer_key, "-in", cert,
                     "-certfile", self.chain_to_root, "-name", SIGNER_NAME,
                     "-passout", f"file:{self.password_file}", "-out", p12)
        return p12

    def certs_file(self, cert, name=None):
        """`cert`, then every intermediate, in one PEM file."""
        path = self.dir / ((name or pathlib.Path(cert).stem) + "-chain.pem")
        path.write_text("".join(pathlib.Path(c).read_text() for c in [cert, *self.intermediates]))
        return path

    def signer(self, name="signer", extensions="code_signing", valid=USUAL,
               passphrase_file=None, legacy=False):
        """A PKCS#12 file holding a signer certificate, its key and the chain
        up to the root, locked with the passphrase of `passphrase_file` (the
        test's own by default); with `legacy`, in the older ciphers (RC2,
        3DES) that files exported by older tools use."""
        cert = self.issue(name, extensions=extensions, valid=valid)
        p12 = self.dir / (name + ".p12")
        self.openssl("pkcs12", "-export", "-inkey", self.signer_key, "-in", cert,
                     "-certfile", self.chain_to_root, "-name", SIGNER_NAME,
                     "-passout", f"file:{passphrase_file or self.password_file}", "-out", p12,
                     *(["-legacy"] if legacy else []))
        return p12

    @functools.cached_property
    def chain_to_root(self):
        """Every CA certificate from the issuing one up to the root, in one
        PEM file: what a PKCS#12 file or a timestamp reply carries."""
        path = self.dir / "chain-to-root.pem"
        path.write_text("".join(c.read_text() for c in [*self.intermediates, self.root_cert]))
        return path

    @property
    def tsa(self):
        """The timestamp authority's key and certificate, made when first
        asked for."""
        with self._tsa_lock:
            if self._tsa is None:
                self._tsa = self._make_tsa()
        return self._tsa

    def _make_tsa(self):
        key = self.key("tsa")
        return key, self.issue("tsa", "/CN=Dunmarro Test TSA", key=key,
                               extensions="time_stamping")

    def private_key_numbers(self):
        """The signer key's secret numbers as big-endian bytes: none of
        them may turn up in a release file."""
        from cryptography.hazmat.primitives import serialization
        key = serialization.load_pem_private_key(self.signer_key.read_bytes(), password=None)
        numbers = key.private_numbers()
        secret = {"privateExponent": numbers.d, "prime1": numbers.p, "prime2": numbers.q}
        return {name: value.to_bytes((value.bit_length() + 7) // 8, "big")
                for name, value in secret.items()}


# -- Timestamp servers ---------------------------------------------------------

def _answer(handler, data):
    """An RFC 3161 reply over HTTP."""
    handler.send_response(200)
    handler.send_header("Content-Type", "application/timestamp-reply")
    handler.send_header("Content-Length", str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)


class _TimestampHandler(http.server.BaseHTTPRequestHandler):
    """RFC 3161 over HTTP: the query in the body, the reply from openssl ts."""

    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        server = self.server
        with server.lock:
            server.queries += 1
            number = server.queries
        pki = server.pki
        tsa_key, tsa_cert = pki.tsa
        asked, answer = pki.dir / f"query-{number}.tsq", pki.dir / f"reply-{number}.tsr"
        asked.write_bytes(query)
        reply = openssl(server.logs, "ts", "-reply", "-config", pki.config,
                        "-section", "test_tsa", "-queryfile", asked, "-signer", tsa_cert,
                        "-inkey", tsa_key, "-chain", pki.chain_to_root,
                        "-out", answer, check=False)
        data = answer.read_bytes() if reply.returncode == 0 and answer.exists() else b""
        if not data:
            self.send_error(500)
            return
        _answer(self, data)

    def log_message(self, *args):
        pass


class _WrongHashHandler(_TimestampHandler):
    """A good authority's good token, for another digest than the one
    asked for: the query's imprint is changed before openssl ts answers it."""

    def do_POST(self):
        from asn1crypto import tsp
        query = tsp.TimeStampReq.load(self.rfile.read(int(self.headers.get("Content-Length", 0))))
        imprint = query["message_imprint"]["hashed_message"].native
        query["message_imprint"]["hashed_message"] = bytes(b ^ 0xFF for b in imprint)
        body = query.dump(force=True)
        self.rfile = io.BytesIO(body)
        self.headers.replace_header("Content-Length", str(len(body)))
        super().do_POST()


class _RejectingHandler(http.server.BaseHTTPRequestHandler):
    """An RFC 3161 answer that grants nothing: status rejection."""

    def do_POST(self):
        from release import timestamps
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with self.server.lock:
            self.server.queries += 1
        data = timestamps.Answer({"status": {"status": "rejection",
                                             "status_string": ["no timestamps today"]}}).dump()
        _answer(self, data)

    def log_message(self, *args):
        pass


class _ErrorHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with self.server.lock:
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
def _http_server(handler, pki=None, logs=None):
    server = _QuietServer(("127.0.0.1", 0), handler)
    server.pki, server.logs, server.queries, server.lock = pki, logs, 0, threading.Lock()
    # Its loop looks for the shutdown every POLL: by default every half
    # second, which each test that used a server spent waiting at its end.
    thread = threading.Thread(target=server.serve_forever, daemon=True,
                              kwargs={"poll_interval": timeouts.POLL})
    thread.start()
    try:
        yield server, f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def timestamp_server(pki, logs):
    """A timestamp authority of the PKI's own: (server, url)."""
    pki.tsa  # made before the first query waits on it
    return _http_server(_TimestampHandler, pki, logs)


def wrong_hash_server(pki, logs):
    """A timestamp authority of the PKI's own that answers every query with
    a valid token for another hash: (server, url)."""
    pki.tsa
    return _http_server(_WrongHashHandler, pki, logs)


def rejecting_timestamp_server():
    """A server whose every answer is a TimeStampResp that grants nothing:
    (server, url)."""
    return _http_server(_RejectingHandler)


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


def refusing_url():
    """A loopback port nobody listens on: every connection is refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


# -- Releases ----------------------------------------------------------------

# What a caller's `make` hands down to a make started under it: a test's
# own make takes none of it.
MAKE_VARIABLES = ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES", "GNUMAKEFLAGS")
# The token's configuration of a maintainer's own shell.
TOKEN_VARIABLES = ("SOFTHSM2_CONF",)
# The list of release signers and the one a check asks for, a maintainer's.
SIGNER_VARIABLES = ("SIGNERS_FILE", "CHECK_SIGNER")


def _callers(name):
    return (name in MAKE_VARIABLES or name in TOKEN_VARIABLES or name in SIGNER_VARIABLES
            or name.startswith("SIGN_"))


def signers_file(path, *certs):
    """A list of release signers (SIGNERS_FILE) at `path` naming the
    certificates `certs` (PEM paths), as RELEASING.md has a maintainer
    write it."""
    from cryptography.hazmat.primitives import hashes
    lines = ["# the tests' own release signers"]
    for cert in certs:
        loaded = certificate(cert)
        lines.append(f"{loaded.fingerprint(hashes.SHA256()).hex(':').upper()}  # "
                     f"{loaded.subject.rfc4514_string()}")
    pathlib.Path(path).write_text("\n".join(lines) + "\n")
    return pathlib.Path(path)


def clean_env(tmpdir=None, path_prefix=None):
    """The caller's environment without its make, signing or token
    settings; TMPDIR set to `tmpdir`, `path_prefix` put first on PATH."""
    env = {k: v for k, v in os.environ.items() if not _callers(k)}
    if tmpdir is not None:
        env["TMPDIR"] = str(tmpdir)
    if path_prefix is not None:
        env["PATH"] = f"{path_prefix}:{env['PATH']}"
    return env


def dist_env(tmpdir, path_prefix=None, **sign):
    """The environment `make dist` gives the script: a clean one (see
    clean_env) plus `sign` (SIGN_*=value)."""
    env = clean_env(tmpdir, path_prefix)
    env.update({k: str(v) for k, v in sign.items()})
    return env


def release_argv(*args):
    """The release program's command line, as the Makefile starts it; its
    environment needs release_env's PYTHONPATH."""
    return [sys.executable, "-B", "-m", "release", *args]


def release_env(env):
    """`env` with the source tree on PYTHONPATH, as the Makefile gives it."""
    return dict(env, PYTHONPATH=str(paths.SOURCE_DIR))


def run_dist(exe, dist_dir, env, logs, limit=timeouts.RELEASE):
    """Runs the release program's dist EXE DIR: a Result. A run that
    outlasts `limit` is killed with everything it started (a hanging
    osslsigncode too) and process.Hung raised."""
    return run(release_argv("dist", exe, dist_dir), logs, limit=limit, env=release_env(env),
               check=False)


def run_check(file, env, logs, limit=timeouts.RELEASE):
    """Runs the release program's check of `file` against this source's
    build: a Result."""
    return run(release_argv("check", file, paths.tool()), logs, limit=limit,
               env=release_env(env), check=False)


def check_in_process(file, env):
    """The release program's check of `file` against this source's build,
    as run_check runs it but in this process, `env` its whole environment
    meanwhile: a Result (no log), what it printed its stdout and stderr."""
    import contextlib
    import io
    from unittest import mock
    from release import __main__ as release_main
    out, err = io.StringIO(), io.StringIO()
    with mock.patch.dict(os.environ, env, clear=True), contextlib.redirect_stdout(out), \
            contextlib.redirect_stderr(err):
        status = release_main.check(file, paths.tool())
    return Result(status, out.getvalue(), err.getvalue(), None)

def release_tree(tree):
    """What `make -o test dist` needs of the source tree, copied to `tree`:
    the Makefile, the release program and supervise, which it runs on, and
    the built executable. Not the test house: a release that needed it
    would fail here."""
    (tree / "build" / "windows").mkdir(parents=True)
    shutil.copy(paths.SOURCE_DIR / "Makefile", tree)
    for package in ("release", "supervise"):
        shutil.copytree(paths.SOURCE_DIR / package, tree / package,
                        ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(paths.tool(), tree / "build" / "windows" / "Dunmarro.exe")
    return tree


def source_pattern(logs):
    """How check-release must name this checkout, as a pattern: its whole
    commit, and "-dirty" exactly when a file git tracks differs from it;
    asked of git here, apart from the release program."""
    if not (paths.SOURCE_DIR / ".git").exists():
        return re.escape("this source's build")
    head = run(["git", "-C", paths.SOURCE_DIR, "rev-parse", "HEAD"], logs).stdout.strip()
    changed = run(["git", "-C", paths.SOURCE_DIR, "status", "--porcelain",
                   "--untracked-files=no"], logs).stdout.strip()
    if not re.fullmatch(r"[0-9a-f]{40}", head):
        raise AssertionError(f"git names no commit: {head!r}")
    return re.escape(f"this source's build ({head}{'-dirty' if changed else ''})")

def run_make(tree, args, env, logs, limit=timeouts.RELEASE):
    """Runs make ARGS in `tree`: a Result."""
    return run(["make", *args], logs, limit=limit, env=env, cwd=tree, check=False)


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


# -- Under Wine ------------------------------------------------------------

# WinVerifyTrust's answer for a file it trusts.
TRUST_SUCCESS = 0


def ask_verifier(wine, path, name):
    """Windows' own Authenticode verifier, in the prefix `wine`, on the file
    at `path`: the probe's exit status and its records ({key: value}:
    trust, publisher, chain, ...)."""
    run = wine.run(paths.program("trust_probe"), [winelib.windows_path(path)],
                   name="probe-" + discover.row_slug(name))
    text = run.stdout.read_text(encoding="utf-8")
    return run.status, dict(line.split("\t", 1) for line in text.splitlines() if "\t" in line)


def run_over_a_marker(wine, signed):
    """The signed tool `signed` run with no console in the prefix `wine`
    over a planted marker: a marker.MarkerRun."""
    return marker.marker_run(wine, plant="file", program=signed, name="signed-tool")


def assert_did_its_work(test, seen):
    """The signed tool's run_over_a_marker `seen` did the tool's whole
    work: printed its messages, removed the marker and exited 0."""
    test.assertEqual(seen.status, 0)
    test.assertEqual(seen.output, product.TRANSCRIPT)
    test.assertIsNone(seen.left, "the marker is still in the Windows directory")


# -- The signed release, made once per suite run --------------------------------

SIGNED_DIR = paths.BINARY_DIR / "release" / "signed"


@dataclasses.dataclass(frozen=True)
class SignedRelease:
    """What the fixture `release.signed` leaves for the tests that read it,
    under SIGNED_DIR; nothing in it is secret.

    - `release`: the directory `make dist`'s DIR is in; `dist` = release/dist,
      holding the signed `exe` and SHA256SUMS, written over a release
      already there;
    - `unsigned`: the executable it was signed from, as it was then;
    - `ca`: the root of the chain (also the timestamp authority's);
    - `tmpdir`: the TMPDIR the release had, left as the release left it;
    - `argv_log`, `modes_log`: what the stand-in for
      osslsigncode recorded (see make_signed_release.py);
    - `stdout`, `stderr`: the release's; `facts`: the timestamp server's
      `queries`, and the `signatures` that the release refuses to make, made
      straight with osslsigncode ({name: path}) for the verifier's view."""

    root: pathlib.Path

    @classmethod
    def read(cls, root=SIGNED_DIR):
        release = cls(pathlib.Path(root))
        if not release.facts_file.exists():
            raise AssertionError(
                f"no signed release in {release.root}: the CTest fixture release.signed makes it "
                f"(ctest --preset windows -R release.signed)")
        return release

    release = property(lambda self: self.root / "release")
    dist = property(lambda self: self.release / "dist")
    exe = property(lambda self: self.dist / "Dunmarro.exe")
    unsigned = property(lambda self: self.root / "unsigned.exe")
    ca = property(lambda self: self.root / "ca.pem")
    tmpdir = property(lambda self: self.root / "tmpdir")
    argv_log = property(lambda self: self.root / "shims" / "argv.log")
    modes_log = property(lambda self: self.root / "shims" / "modes.log")
    stdout = property(lambda self: (self.root / "dist.stdout").read_text())
    stderr = property(lambda self: (self.root / "dist.stderr").read_text())
    facts_file = property(lambda self: self.root / "facts.json")

    @property
    def facts(self):
        return json.loads(self.facts_file.read_text())

    def signature(self, name):
        """A file signed by a certificate the release refuses, by its name."""
        return self.root / self.facts["signatures"][name]


# -- The release program in this process ---------------------------------------

def release_here(args, env):
    """`python3 -m release ARGS` in this test's own process, with the
    environment `env` alone (its TMPDIR the temporary directory): a Result
    of the program's status and what it printed (no log). For the cases
    about a rule rather than the command line, which a process of their
    own would only cost a Python's start and its imports. The signal
    handlers the program sets are put back as they were."""
    import signal
    from unittest import mock

    from release import __main__ as program

    out, err = io.StringIO(), io.StringIO()
    handlers = {signum: signal.getsignal(signum)
                for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    try:
        with mock.patch.dict(os.environ, {k: str(v) for k, v in env.items()}, clear=True), \
                mock.patch.object(tempfile, "tempdir", env.get("TMPDIR")), \
                contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = program.main([str(arg) for arg in args])
    finally:
        for signum, handler in handlers.items():
            signal.signal(signum, handler)
        program._released.clear()
    return Result(status, out.getvalue(), err.getvalue(), None)
