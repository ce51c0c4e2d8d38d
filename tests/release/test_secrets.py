"""The PIN and the passphrase as RELEASING.md says: the first line of their
file, and nothing else, reaches the token or the PKCS#12 file, whatever
follows it, so that no file spends a PIN try; the file may be a pipe (a
FIFO, /dev/fd/N), read once; a file or pipe that others may read, or that
another user owns, is refused with its fix before anything logs in, and so
is a PKCS#12 file that others may read. Each release row counts the
token's logins through the spy module."""

import contextlib
import os
import pathlib
import pwd
import shutil
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest

from harness import paths, process, timeouts
from house import discover

import signing_fixture as fixture
import token_fixture
from test_token import Setting

from release import secrets
from release.errors import Refused

CTEST_LABELS = ("release", "token")
# Making the PKI and the token, and a release or two.
CTEST_TIMEOUT = timeouts.outer(12 * timeouts.COMMAND, 2 * timeouts.RELEASE)

# The most osslsigncode reads of a -readpass file, in its one read (not
# taken from the module under test: a limit changed there must show here).
OSSLSIGNCODE_READS = 4095

# What a maintainer's PIN file may hold after its first line.
COMMENTED = f"{token_fixture.PIN}\n# the release token, slot 9c\n"


def private_file(path, text, mode=0o600):
    path.write_text(text)
    path.chmod(mode)
    return path


class Feeder(threading.Thread):
    """Writes `text` into the FIFO or pipe end `target` once a reader opens
    it, as a password manager's `<(pass show ...)` does."""

    def __init__(self, target, text):
        super().__init__(daemon=True)
        self.target, self.text = target, text.encode()

    def run(self):
        if isinstance(self.target, int):
            with os.fdopen(self.target, "wb") as pipe:
                pipe.write(self.text)
            return
        with open(self.target, "wb") as fifo:
            fifo.write(self.text)

    def finish(self):
        """Lets a writer go that no reader came for (the release refused
        the file before it read it)."""
        if isinstance(self.target, pathlib.Path) and self.is_alive():
            os.close(os.open(self.target, os.O_RDONLY | os.O_NONBLOCK))
        self.join(timeouts.COMMAND)
        if self.is_alive():
            raise AssertionError(f"the writer of {self.target} did not end within "
                                 f"{timeouts.COMMAND!r}")


def a_fifo(s, mode=0o600):
    fifo = s.tmp / "pin-fifo"
    os.mkfifo(fifo)
    fifo.chmod(mode)
    return fifo


def others_file(s):
    """A PIN file that nobody, not this user, owns (as root only)."""
    path = private_file(s.tmp / "their-pin", COMMENTED)
    os.chown(path, 65534, 65534)
    return path


# Each PIN file: what makes it (from a Setting: a path, or an open pipe's
# read end), what it is fed, the refusal (None: it signs) and the logins.
PIN_FILES = {
    "a file whose second line is a comment": (
        lambda s: private_file(s.tmp / "pin-commented", COMMENTED), None, None, ["CKR_OK"]),
    "a file of CR LF lines": (
        lambda s: private_file(s.tmp / "pin-crlf", COMMENTED.replace("\n", "\r\n")), None, None,
        ["CKR_OK"]),
    "a FIFO the maintainer's tool writes into": (
        a_fifo, COMMENTED, None, ["CKR_OK"]),
    "a pipe's /dev/fd/N": (
        "pipe", COMMENTED, None, ["CKR_OK"]),
    "a FIFO others can read": (
        lambda s: a_fifo(s, 0o644), COMMENTED,
        r"the PIN file SIGN_PIN_FILE=\S*pin-fifo can be read or written by others \(mode "
        r"0644\): refused, .*; chmod 600 \S*pin-fifo$", []),
    "a file another user owns": (
        others_file, None,
        r"the PIN file SIGN_PIN_FILE=\S*their-pin belongs to another user \(nobody\): refused, "
        r".*give a file of your own \(chown \w+ \S*their-pin, or a copy made by you, chmod "
        r"600\)$", []),
    "a file whose first line is empty": (
        lambda s: private_file(s.tmp / "pin-late", "\n" + COMMENTED),
        None, r"the PIN file SIGN_PIN_FILE=\S*pin-late has an empty first line: its first line "
              r"is the token's user PIN$", []),
}


class PinFile(unittest.TestCase):
    """Each kind of PIN file, a row of its own: the release signs with the
    first line, logging in once with no wrong PIN, or refuses the file
    before anything logs in; the PIN is in no output either way."""

    @discover.rows(PIN_FILES)
    def test_the_first_line_alone_reaches_the_token_or_the_file_is_refused(self):
        for name in discover.selected(PIN_FILES):
            make, fed, refusal, logins = PIN_FILES[name]
            if make is others_file and os.geteuid() != 0:
                with self.subTest(name):
                    self.skipTest("a file of another user's is made as root only")
                continue
            with self.subTest(name), Setting(self, "pin-file") as s:
                passed = ()
                if make == "pipe":
                    read_end, write_end = os.pipe()
                    pin_file, passed, target = f"/dev/fd/{read_end}", (read_end,), write_end
                else:
                    pin_file = target = make(s)
                feeder = Feeder(target, fed) if fed else None
                if feeder:
                    feeder.start()
                try:
                    dist = s.tmp / "release" / "dist"
                    result = self.release(s, dist, s.token_settings(SIGN_PIN_FILE=pin_file),
                                          passed)
                finally:
                    for fd in passed:
                        os.close(fd)
                    if feeder:
                        feeder.finish()
                if refusal is None:
                    self.assertEqual(result.returncode, 0, result.output)
                    checked = fixture.verify(dist / "Dunmarro.exe", s.pki.root_cert, s.logs)
                    self.assertEqual(checked.returncode, 0, checked.output)
                else:
                    self.assertEqual(result.returncode, 1, result.output)
                    self.assertRegex(result.output, r"(?m)^dist: " + refusal)
                    self.assertFalse(dist.exists())
                self.assertNotIn(token_fixture.PIN, result.output)
                self.assertEqual(s.token.logins(), logins)

    @staticmethod
    def release(s, dist, settings, passed):
        """The release as Setting.release runs it, in this process, where
        the descriptors `passed` are open (the /dev/fd/N a shell's <(...)
        gives): the rule is the release's, not its command line's."""
        env = fixture.dist_env(s.tmpdir, **settings)
        env = {k: v for k, v in env.items() if not k.startswith("PKCS11SPY")}
        env.update(s.token.env(spied=True))
        return fixture.release_here(["dist", paths.tool(), dist], fixture.release_env(env))


class PassphraseFile(unittest.TestCase):
    """The PKCS#12 way: a passphrase file with a comment after its first
    line opens the file and signs; a PKCS#12 file that others may read is
    refused, naming its chmod."""

    def test_a_commented_passphrase_signs_and_a_p12_for_all_is_refused(self):
        with Setting(self, "passphrase-file") as s:
            passphrase = private_file(s.tmp / "passphrase-commented",
                                      s.pki.password_file.read_text() + "# for signer.p12\n")
            dist = s.tmp / "release" / "dist"
            result = s.release(dist, dict(SIGN_PKCS12=s.pki.signer("commented"),
                                          SIGN_PASSWORD_FILE=passphrase), spied=False)
            self.assertEqual(result.returncode, 0, result.output)
            checked = fixture.verify(dist / "Dunmarro.exe", s.pki.root_cert, s.logs)
            self.assertEqual(checked.returncode, 0, checked.output)

            p12 = s.pki.signer("for-all")
            p12.chmod(0o644)
            result = s.release(s.tmp / "for-all" / "dist", dict(
                SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=passphrase), spied=False)
            self.assertEqual(result.returncode, 1, result.output)
            self.assertRegex(result.output,
                             r"(?m)^dist: the certificate file SIGN_PKCS12=\S*for-all\.p12 can be "
                             r"read or written by others \(mode 0644\): refused, for the key in "
                             r"it is theirs too; chmod 600 \S*for-all\.p12$")


class ReadingASecret(unittest.TestCase):
    """secrets.read on its own: what it keeps of a file, and the pipes and
    files it refuses, each bounded by its limit."""

    def setUp(self):
        self.tmp = self.enterContext(fixture.scratch("secret"))

    def read(self, path, limit=timeouts.COMMAND):
        return secrets.read("SIGN_PIN_FILE", str(path), "PIN file", "the token's user PIN",
                            limit)

    def test_the_first_line_is_kept_whole_and_nothing_after_it(self):
        for name, data, kept in (
                ("blanks and a semicolon", b"4096 pin;of it\nrest\n", b"4096 pin;of it"),
                ("no line break at all", b"1234", b"1234"),
                ("CR LF", b"1234\r\nrest", b"1234"),
                ("the longest osslsigncode reads", b"7" * OSSLSIGNCODE_READS + b"\n",
                 b"7" * OSSLSIGNCODE_READS),
                ("the longest, with no line break", b"7" * OSSLSIGNCODE_READS,
                 b"7" * OSSLSIGNCODE_READS),
                ("the longest, CR LF after it", b"7" * OSSLSIGNCODE_READS + b"\r\nrest",
                 b"7" * OSSLSIGNCODE_READS)):
            with self.subTest(name):
                secret = self.read(self._bytes(data))
                self.assertEqual(secret.value, kept)
                self.assertNotIn(kept.decode(), repr(secret) + str(secret))

    def _bytes(self, data):
        path = self.tmp / "pin"
        path.write_bytes(data)
        path.chmod(0o600)
        return path

    def test_a_secret_osslsigncode_would_cut_short_is_refused(self):
        for name, data, message in (
                ("longer than it reads", b"7" * (OSSLSIGNCODE_READS + 1) + b"\n",
                 rf"longer than {OSSLSIGNCODE_READS} bytes, more than osslsigncode reads"),
                ("longer, with no line break", b"7" * (OSSLSIGNCODE_READS + 1),
                 rf"longer than {OSSLSIGNCODE_READS} bytes, more than osslsigncode reads"),
                ("longer, its CR at the limit", b"7" * OSSLSIGNCODE_READS + b"7\r\n",
                 rf"longer than {OSSLSIGNCODE_READS} bytes, more than osslsigncode reads"),
                ("a zero byte", b"12\x0034\n", "holds a zero byte"),
                ("nothing at all", b"", r"SIGN_PIN_FILE=\S+ is empty: its first line is")):
            with self.subTest(name), self.assertRaisesRegex(Refused, message):
                self.read(self._bytes(data))

    def test_a_fifo_nobody_writes_into_is_refused_within_its_limit(self):
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo, 0o600)
        limit = timeouts.Limit("a test's", 0.3)
        started = time.monotonic()
        with self.assertRaisesRegex(Refused, r"is a pipe that gave nothing within 0\.3 seconds"):
            self.read(fifo, limit)
        self.assertLess(time.monotonic() - started, timeouts.COMMAND)

    def test_what_is_neither_a_file_nor_a_pipe_is_refused(self):
        listening = socket.socket(socket.AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(str(self.tmp / "socket"))
        for path, message in ((self.tmp, r"is not a file or a pipe"),
                              (self.tmp / "missing", r"^PIN file not found: SIGN_PIN_FILE="),
                              (self.tmp / "socket",
                               rf"^PIN file cannot be opened: SIGN_PIN_FILE={self.tmp}/socket "
                               r"\(No such device or address\)$")):
            with self.subTest(str(path)), self.assertRaisesRegex(Refused, message):
                self.read(path)

    def test_osslsigncode_is_handed_the_secret_alone_by_a_pipes_name(self):
        secret = self.read(self._bytes(COMMENTED.encode()))
        option, name = secrets.readpass(secret)
        self.assertEqual(option, "-readpass")
        self.assertTrue(stat.S_ISFIFO(os.stat(name).st_mode), name)
        self.assertNotIn(token_fixture.PIN, name)
        with open(name, "rb") as pipe:
            self.assertEqual(pipe.read(), token_fixture.PIN.encode())


# The settings read as the release reads them, by a user without root: the
# refusal's line, or "read" when the key's files were all taken.
_READ_AS_A_USER = """
import os, sys
from release.errors import Refused
from release.settings import Settings
try:
    Settings.from_environ(os.environ).key()
except Refused as error:
    print(error)
    sys.exit(1)
print("read")
"""


class AsAUserWithoutRoot(unittest.TestCase):
    """A file of the key's that its user cannot read is refused by its
    name, before anything else is tried. Root is never denied a read, so
    the settings are read here by the user nobody (setpriv), in a Python
    of its own, on files that user owns and may not read."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("only root can run a case as another user")
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            self.skipTest("setpriv (util-linux) runs the case as another user")
        try:
            self.user = pwd.getpwnam("nobody")
        except KeyError:
            self.skipTest("no user nobody to run the case as")
        for needed in (paths.SOURCE_DIR, pathlib.Path(sys.executable)):
            if not self.reachable(needed.parent if needed.is_file() else needed):
                self.skipTest(f"nobody cannot reach {needed}")
        self.runner = [setpriv, f"--reuid={self.user.pw_uid}", f"--regid={self.user.pw_gid}",
                       "--clear-groups"]
        self.tmp = self.enterContext(self.reachable_scratch())
        self.logs = fixture.Logs.of(self)

    @staticmethod
    def reachable(path):
        return all(p.stat().st_mode & stat.S_IXOTH for p in (path, *path.parents))

    @contextlib.contextmanager
    def reachable_scratch(self):
        """A directory nobody can enter: in TMPDIR when that user reaches
        it (a test's own TMPDIR is 0700), in /tmp otherwise."""
        parent = pathlib.Path(tempfile.gettempdir())
        if not self.reachable(parent):
            parent = pathlib.Path("/tmp")
        path = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-as-a-user-", dir=parent))
        try:
            path.chmod(0o711)
            yield path
        finally:
            shutil.rmtree(path, ignore_errors=True)

    def file(self, name, text, mode):
        path = self.tmp / name
        path.write_text(text)
        os.chown(path, self.user.pw_uid, self.user.pw_gid)
        path.chmod(mode)
        return path

    def test_an_unreadable_pin_passphrase_or_pkcs12_file_is_refused_by_name(self):
        readable = dict(pin=self.file("pin", "1234\n", 0o600),
                        passphrase=self.file("passphrase", "pass\n", 0o600),
                        p12=self.file("signer.p12", "a key", 0o600),
                        certs=self.file("chain.pem", "certificates", 0o644))
        unreadable = dict(pin=self.file("pin-unreadable", "1234\n", 0o200),
                          passphrase=self.file("passphrase-unreadable", "pass\n", 0o200),
                          p12=self.file("signer-unreadable.p12", "a key", 0o200))
        module = shutil.which("sh")  # any file the user may read
        token = dict(SIGN_PKCS11_MODULE=module, SIGN_KEY="pkcs11:token=T;object=K",
                     SIGN_CERTS=readable["certs"])
        for name, settings, line in (
                ("the PIN file", dict(token, SIGN_PIN_FILE=unreadable["pin"]),
                 f"PIN file not readable: SIGN_PIN_FILE={unreadable['pin']}"),
                ("the passphrase file", dict(SIGN_PKCS12=readable["p12"],
                                             SIGN_PASSWORD_FILE=unreadable["passphrase"]),
                 f"passphrase file not readable: SIGN_PASSWORD_FILE={unreadable['passphrase']}"),
                ("the PKCS#12 file", dict(SIGN_PKCS12=unreadable["p12"],
                                          SIGN_PASSWORD_FILE=readable["passphrase"]),
                 f"certificate file not readable: SIGN_PKCS12={unreadable['p12']}"),
                ("none: each file read", dict(token, SIGN_PIN_FILE=readable["pin"]), "read")):
            with self.subTest(name):
                env = dict(fixture.dist_env(self.tmp, **settings),
                           PYTHONPATH=str(paths.SOURCE_DIR), HOME=str(self.tmp))
                done = process.run([*self.runner, sys.executable, "-B", "-c", _READ_AS_A_USER],
                                   limit=timeouts.COMMAND, log=self.logs("as-nobody"), env=env,
                                   cwd=self.tmp, capture=True, check=False)
                self.assertEqual((done.returncode, done.stdout.strip()),
                                 (0 if line == "read" else 1, line), done.output)


if __name__ == "__main__":
    unittest.main()
