"""Signed releases: `make dist` with a code-signing certificate, seen from
Linux. The signature verifies against the CA that issued the certificate
and carries the timestamp authority's countersignature; the signed file is
the tested file plus a signature; the passphrase and the key stay secret;
and every bad input stops the release with a message that names it, the
release already in place untouched."""

import contextlib
import functools
import hashlib
import pathlib
import re
import time
import unittest

from harness import paths, timeouts
from house import discover

import make_signed_release
import signing_fixture as fixture
from test_signer_check import stand_in_signer

CTEST_LABELS = ("release",)


class SignedRelease(unittest.TestCase):
    """The signed, timestamped release of the fixture release.signed, made
    over a release already there."""

    # It reads the release made once per suite run; the other classes here
    # make their own and need not wait for it.
    ctest_fixtures = ("release.signed",)

    @classmethod
    def setUpClass(cls):
        cls.made = fixture.SignedRelease.read()
        cls.logs = fixture.Logs.of(cls)

    def test_signature_verifies_against_the_test_ca_with_its_timestamp(self):
        result = fixture.verify(self.made.exe, self.made.ca, self.logs, timestamp=True)
        self.assertEqual(result.returncode, 0, result.output)
        for line in fixture.VERIFIED:
            with self.subTest(line):
                self.assertIn(line, result.stdout)
        self.assertEqual(self.made.facts["queries"], 1, "one timestamp asked for")

        # The same check against a CA that did not issue the certificate.
        with fixture.scratch("other-ca") as tmp:
            other = fixture.PKI(tmp, self.logs).root_cert
            self.assertNotEqual(fixture.verify(self.made.exe, other, self.logs).returncode, 0)

    def test_removing_the_signature_gives_back_the_tested_bytes(self):
        unsigned = fixture.remove_signature(self.made.exe, self.logs.dir / "unsigned.exe",
                                            self.logs)
        self.assertEqual(unsigned.read_bytes(), paths.tool().read_bytes())

    def test_checksums_list_the_file_as_released(self):
        signed = self.made.exe.read_bytes()
        self.assertNotEqual(signed, paths.tool().read_bytes())
        buildinfo = (self.made.dist / "Dunmarro.buildinfo").read_bytes()
        self.assertEqual((self.made.dist / "SHA256SUMS").read_text(),
                         f"{hashlib.sha256(signed).hexdigest()}  Dunmarro.exe\n"
                         f"{hashlib.sha256(buildinfo).hexdigest()}  Dunmarro.buildinfo\n")
        self.assertEqual(sorted(p.name for p in self.made.dist.iterdir()),
                         ["Dunmarro.buildinfo", "Dunmarro.exe", "SHA256SUMS"])
        self.assertIn(fixture.SIGNER_NAME, self.made.stdout)

    def test_passphrase_is_never_on_a_command_line_nor_printed(self):
        calls = [record.split("\0")[:-1]
                 for record in self.made.argv_log.read_text().split("\x1e") if record]
        self.assertIn("osslsigncode", [argv[0] for argv in calls])
        for argv in calls:
            with self.subTest(" ".join(argv[:2])):
                self.assertFalse(any(fixture.PASSPHRASE in word for word in argv), argv)
        for name, text in (("stdout", self.made.stdout), ("stderr", self.made.stderr)):
            with self.subTest(name):
                self.assertNotIn(fixture.PASSPHRASE, text)

    def test_no_secret_is_left_in_the_release_or_beside_it(self):
        # Every file left under the release's parent, and the temporary
        # directory: only the release files, none holding the
        # passphrase. (That none holds any of the key's secret numbers is
        # checked where the release is made, while the key is there.)
        release = self.made.release
        self.assertEqual(sorted(str(p.relative_to(release)) for p in release.rglob("*")),
                         ["dist", "dist/Dunmarro.buildinfo", "dist/Dunmarro.exe",
                          "dist/SHA256SUMS"])
        self.assertEqual(list(self.made.tmpdir.iterdir()), [],
                         "the signing directory is left behind")
        for path in self.made.dist.iterdir():
            with self.subTest(file=path.name):
                self.assertNotIn(fixture.PASSPHRASE.encode(), path.read_bytes())
        # The signed file was made where only its owner can look.
        modes = self.made.modes_log.read_text().split("\n")[0].split(" ", 1)
        self.assertEqual(modes[0], "700", modes)
        self.assertFalse(pathlib.Path(modes[1]).exists())


class OlderPkcs12Format(unittest.TestCase):
    """A PKCS#12 file in the ciphers older tools export with, which
    OpenSSL 3 reads only with its legacy provider."""

    def test_signs_and_still_tells_a_wrong_passphrase(self):
        logs = fixture.Logs.of(self)
        with fixture.scratch("legacy") as tmp:
            pki = fixture.PKI(tmp / "pki", logs)
            p12 = pki.signer("legacy", legacy=True)
            result = fixture.run_dist(paths.tool(), tmp / "dist", fixture.dist_env(
                tmp, SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=pki.password_file), logs)
            self.assertEqual(result.returncode, 0, result.stderr)
            checked = fixture.verify(tmp / "dist" / "Dunmarro.exe", pki.ca_cert, logs)
            self.assertEqual(checked.returncode, 0, checked.output)

            wrong = tmp / "wrong"
            wrong.write_text("not it\n")
            wrong.chmod(0o600)
            result = fixture.run_dist(paths.tool(), tmp / "dist", fixture.dist_env(
                tmp, SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=wrong), logs)
            self.assertNotEqual(result.returncode, 0)
            self.assertRegex(result.stderr,
                             r"(?m)^\w+: wrong passphrase: SIGN_PASSWORD_FILE=\S*wrong ")


# The timestamp server's limit in the bad-input cases, as the release takes it.
TIMESTAMP_LIMIT = int(timeouts.SILENT_TIMESTAMP_SERVER)

# Each mistake a maintainer can make: the signing settings (by the name of
# what BadInput.material makes for them) and what the release says.
BAD_INPUTS = {
    "wrong passphrase": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="wrong passphrase"),
        r"wrong passphrase: SIGN_PASSWORD_FILE=\S*wrong-passphrase does not open"),
    "certificate file missing": (
        dict(SIGN_PKCS12="missing certificate", SIGN_PASSWORD_FILE="passphrase"),
        r"certificate file not found: SIGN_PKCS12=\S*missing\.p12"),
    "passphrase file missing": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="missing passphrase"),
        r"passphrase file not found: SIGN_PASSWORD_FILE=\S*missing-passphrase"),
    "passphrase file that others can read": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase for all"),
        r"the passphrase file SIGN_PASSWORD_FILE=\S*passphrase-for-all can be read or written by "
        r"others \(mode 0640\): refused, .*; chmod 600 \S*passphrase-for-all$"),
    "no passphrase file given": (
        dict(SIGN_PKCS12="good"),
        r"SIGN_PASSWORD_FILE is not set"),
    "no certificate given": (
        dict(SIGN_PASSWORD_FILE="passphrase", SIGN_TIMESTAMP_URL="failing server"),
        r"SIGN_PKCS12 is not set"),
    "not a PKCS#12 file": (
        dict(SIGN_PKCS12="not PKCS#12", SIGN_PASSWORD_FILE="passphrase"),
        r"SIGN_PKCS12=\S*certificate\.pem is not a PKCS#12 file"),
    "expired certificate": (
        dict(SIGN_PKCS12="expired", SIGN_PASSWORD_FILE="passphrase"),
        r'the certificate "CN = Dunmarro Test Signer[^"]*" has expired: it was valid until'),
    "certificate not valid yet": (
        dict(SIGN_PKCS12="not yet valid", SIGN_PASSWORD_FILE="passphrase"),
        r'the certificate "CN = Dunmarro Test Signer[^"]*" is not valid yet: it is valid from'),
    "certificate not for code signing": (
        dict(SIGN_PKCS12="server only", SIGN_PASSWORD_FILE="passphrase"),
        r'the certificate "CN = Dunmarro Test Signer[^"]*" is not for code signing: its extended'
        r" key usage does not include Code Signing"
        r" \(it has: TLS Web Server Authentication, TLS Web Client Authentication\)"),
    "certificate that states no usage at all": (
        dict(SIGN_PKCS12="no usage", SIGN_PASSWORD_FILE="passphrase"),
        r'the certificate "[^"]*" is not for code signing: its extended key usage does not'
        r" include Code Signing \(it has: none\)"),
    "revocation lists without the root": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase", SIGN_CRL_FILE="crl"),
        r"SIGN_CRL_FILE=\S*ca\.crl is given without SIGN_CA_FILE: revocation is checked along "
        r"the chain to a root, so give the root too$"),
    # A signer that goes wrong: each of the release's checks of its work.
    "signer that never ends": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase", PATH="hangs"),
        rf"osslsigncode did not finish within {TIMESTAMP_LIMIT} seconds$"),
    "signer that changes the executable": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase", PATH="code"),
        r"the signed file is not \S+Dunmarro\.exe plus a signature$"),
    "signer that leaves bytes after its signature": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase", PATH="trailing"),
        r"the signed file's signature is followed by \d+ bytes in its certificate entry that are"
        r" not all zeros: only the zeros up to the next 8-byte boundary may follow it$"),
    "signer whose signature is not of the file, a root given": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase", SIGN_CA_FILE="root",
             PATH="signature"),
        r"the signed file does not verify against SIGN_CA_FILE=\S+: not released \(\S.*\)$"),
    "signer whose signature is not of the file, no root": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase", PATH="signature"),
        r"the signed file's signature is not of it: not released \(\S.*\)$"),
    "timestamp server refuses the connection": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase",
             SIGN_TIMESTAMP_URL="refusing server"),
        r"the timestamp server http://127\.0\.0\.1:\d+/ gave no timestamp \(Connection refused\)"),
    "timestamp server answers with an error": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase",
             SIGN_TIMESTAMP_URL="failing server"),
        r"the timestamp server http://127\.0\.0\.1:\d+/ gave no timestamp"),
    "timestamp server never answers": (
        dict(SIGN_PKCS12="good", SIGN_PASSWORD_FILE="passphrase",
             SIGN_TIMESTAMP_URL="silent server"),
        rf"the timestamp server http://127\.0\.0\.1:\d+/ did not answer within"
        rf" {TIMESTAMP_LIMIT} seconds"),
}


class BadInput(unittest.TestCase):
    """Each mistake a maintainer can make: the release fails with a message
    naming it, and the release directory is as it was (or still absent).
    Each mistake is a CTest test of its own (a row of BAD_INPUTS), its
    releases run in the test's own process (the rule is the release's, not
    its command line's: MakeDist and CommandLine run that)."""

    def setUp(self):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        self.stack = stack
        self.tmp = stack.enter_context(fixture.scratch("bad-input"))
        self.logs = fixture.Logs.of(self)

    @functools.cached_property
    def pki(self):
        return fixture.PKI(self.tmp / "pki", self.logs)

    def material(self, name):
        """What a setting of BAD_INPUTS names, made when a row first needs it."""
        makers = {
            "good": lambda: self.pki.signer(),
            "passphrase": lambda: self.pki.password_file,
            "expired": lambda: self.pki.signer("expired", valid=fixture.EXPIRED),
            "not yet valid": lambda: self.pki.signer("future", valid=fixture.NOT_YET_VALID),
            "server only": lambda: self.pki.signer("server-only", extensions="server_only"),
            "no usage": lambda: self.pki.signer("no-usage", extensions="no_usage"),
            "wrong passphrase": lambda: self._file("wrong-passphrase", "not the passphrase\n"),
            "passphrase for all": lambda: self._file(
                "passphrase-for-all", self.pki.password_file.read_text(), mode=0o640),
            "missing certificate": lambda: self.tmp / "missing.p12",
            "missing passphrase": lambda: self.tmp / "missing-passphrase",
            "not PKCS#12": lambda: self._file("certificate.pem", self.pki.ca_cert.read_text()),
            "failing server": lambda: self.stack.enter_context(
                fixture.failing_timestamp_server())[1],
            "silent server": lambda: self.stack.enter_context(fixture.silent_server()),
            "refusing server": fixture.refusing_url,
            "crl": lambda: self.pki.crl("ca"),
            "root": lambda: self.pki.root_cert,
        }
        if name in ("hangs", "code", "signature", "trailing"):
            return stand_in_signer(self.tmp / f"signer-{name}", name)
        return makers[name]()

    def _file(self, name, text, mode=0o600):
        path = self.tmp / name
        path.write_text(text)
        path.chmod(mode)
        return path

    @discover.rows(BAD_INPUTS)
    @discover.waits_on(2 * timeouts.RELEASE, 10 * timeouts.COMMAND)
    def test_each_mistake_fails_with_its_message_and_leaves_the_release_as_it_was(self):
        for name in discover.selected(BAD_INPUTS):
            settings, message = BAD_INPUTS[name]
            settings = {key: self.material(value) for key, value in settings.items()}
            for before in ("a release in place", "no release yet"):
                with self.subTest(name, before=before):
                    work = self.tmp / re.sub(r"\W+", "-", f"{name}-{before}")
                    dist, tmpdir = work / "release" / "dist", work / "tmp"
                    tmpdir.mkdir(parents=True)
                    (dist.parent.mkdir(parents=True) if before == "no release yet"
                     else make_signed_release.release_before(dist))
                    snapshot = fixture.snapshot(dist)
                    signs = {k: v for k, v in settings.items() if k != "PATH"}
                    env = fixture.dist_env(tmpdir, settings.get("PATH"),
                                           SIGN_TIMESTAMP_TIMEOUT=TIMESTAMP_LIMIT, **signs)
                    started = time.monotonic()
                    result = fixture.release_here(["dist", paths.tool(), dist], env)
                    seconds = time.monotonic() - started
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertRegex(result.stderr, r"(?m)^\w+: " + message)
                    self.assertEqual(fixture.snapshot(dist), snapshot,
                                     "the release directory changed")
                    self.assertEqual([p.name for p in dist.parent.iterdir()],
                                     [] if snapshot is None else ["dist"],
                                     "something was left beside the release")
                    self.assertEqual(list(tmpdir.iterdir()), [])
                    self.assertNotIn(fixture.PASSPHRASE, result.stdout + result.stderr)
                    self.assertLess(seconds, timeouts.SILENT_TIMESTAMP_SERVER
                                    + timeouts.FAILED_SIGNING_ENDS)


# A token's settings that name no library: a setting refused before the
# key is looked at says so; one refused later would name the library.
_NO_LIBRARY = dict(SIGN_PKCS11_MODULE="/nonexistent/pkcs11.so",
                   SIGN_KEY="pkcs11:token=T;object=K", SIGN_CERTS="/nonexistent/chain.pem",
                   SIGN_PIN_FILE="/nonexistent/pin")
_NOT_HTTP = "is not an http:// or https:// URL of a timestamp server"
_NOT_SECONDS = "is not a whole number of seconds above 0 (60 by default)"


def _timeout_refused(given):
    """The refusal of SIGN_TIMESTAMP_TIMEOUT=`given` (a value refused, not
    a limit of the tests')."""
    return f"SIGN_TIMESTAMP_TIMEOUT={given} {_NOT_SECONDS}"


# Each setting read before anything else, and refused by its name: the
# settings, and the line after the command's name.
SETTINGS_REFUSED = {
    "a file: URL": (dict(SIGN_TIMESTAMP_URL="file:///dev/zero"),
                    f"SIGN_TIMESTAMP_URL: file:///dev/zero {_NOT_HTTP}"),
    "an ftp: URL after a good one": (
        dict(SIGN_TIMESTAMP_URL="http://127.0.0.1:1/ ftp://127.0.0.1/tsa"),
        f"SIGN_TIMESTAMP_URL: ftp://127.0.0.1/tsa {_NOT_HTTP}"),
    "a bare host": (dict(SIGN_TIMESTAMP_URL="tsa.invalid/stamp"),
                    f"SIGN_TIMESTAMP_URL: tsa.invalid/stamp {_NOT_HTTP}"),
    "an http: URL of no host": (dict(SIGN_TIMESTAMP_URL="http:///stamp"),
                                f"SIGN_TIMESTAMP_URL: http:///stamp {_NOT_HTTP}"),
    "a port that is no number": (dict(SIGN_TIMESTAMP_URL="http://127.0.0.1:tsa/"),
                                 f"SIGN_TIMESTAMP_URL: http://127.0.0.1:tsa/ {_NOT_HTTP}"),
    "a timeout of words": (dict(SIGN_TIMESTAMP_TIMEOUT="abc"), _timeout_refused("abc")),
    "a timeout of a fraction": (dict(SIGN_TIMESTAMP_TIMEOUT="1.5"), _timeout_refused("1.5")),
    "a timeout of zero": (dict(SIGN_TIMESTAMP_TIMEOUT="0"), _timeout_refused("0")),
    "a timeout below zero": (dict(SIGN_TIMESTAMP_TIMEOUT="-5"), _timeout_refused("-5")),
}


class SettingsReadFirst(unittest.TestCase):
    """The timestamp servers and the timeout, refused by name by make dist
    and make dist-check alike, before the key, its files or its token are
    looked at; and what they accept, as the release then uses it. Run in
    this process: the rule is the settings', not the command line's
    (test_dist's MakeDist runs them as typed)."""

    def test_each_setting_is_refused_by_name_before_the_key(self):
        for name, (settings, line) in SETTINGS_REFUSED.items():
            for command in ("dist", "dist-check"):
                with self.subTest(name, command=command), fixture.scratch("settings") as tmp:
                    tmpdir = tmp / "tmp"
                    tmpdir.mkdir()
                    env = fixture.dist_env(tmpdir, **_NO_LIBRARY, **settings)
                    args = ["dist", paths.tool(), tmp / "dist"] if command == "dist" \
                        else ["dist-check"]
                    result = fixture.release_here(args, env)
                    self.assertEqual((result.returncode, result.stdout, result.stderr),
                                     (1, "", f"{command}: {line}\n"))
                    self.assertEqual(sorted(p.name for p in tmp.iterdir()), ["tmp"])
                    self.assertEqual(list(tmpdir.iterdir()), [])

    def test_each_key_given_in_part_is_refused_naming_what_is_missing(self):
        from release.errors import Refused
        from release.settings import Settings
        with fixture.scratch("key-settings") as tmp:
            certs = tmp / "chain.pem"
            certs.write_text("certificates")
            p12 = tmp / "signer.p12"
            p12.write_text("a key")
            p12.chmod(0o600)
            module = dict(SIGN_PKCS11_MODULE=paths.tool(), SIGN_CERTS=certs)
            for name, environ, line in (
                    ("a passphrase file alone", dict(SIGN_PASSWORD_FILE=certs),
                     "SIGN_PKCS12 is not set: give the PKCS#12 file that holds the certificate "
                     "and its key, or, for a key on a token, SIGN_PKCS11_MODULE, SIGN_KEY, "
                     "SIGN_CERTS and SIGN_PIN_FILE"),
                    ("a PKCS#12 file alone", dict(SIGN_PKCS12=p12),
                     f"SIGN_PASSWORD_FILE is not set: give the file that holds the passphrase of "
                     f"{p12}"),
                    ("a library and no key", module,
                     "SIGN_KEY is not set: give the key's pkcs11: URI (token=LABEL;object=LABEL)"),
                    ("a URI of a token alone", dict(module, SIGN_KEY="pkcs11:token=T"),
                     "SIGN_KEY names no key: add object=LABEL (or id=%XX) to pkcs11:token=T"),
                    ("a root file that is not there",
                     dict(SIGN_PKCS12=p12, SIGN_CA_FILE=tmp / "root.pem"),
                     f"root certificate file not found: SIGN_CA_FILE={tmp / 'root.pem'}")):
                with self.subTest(name), self.assertRaises(Refused) as raised:
                    Settings.from_environ({k: str(v) for k, v in environ.items()}).key()
                self.assertEqual(str(raised.exception), line)

    def test_what_is_accepted_is_what_the_release_uses(self):
        from release.settings import Settings
        for name, environ, limit, urls in (
                ("nothing given", {}, 60, ()),
                ("one second", dict(SIGN_TIMESTAMP_TIMEOUT="1"), 1, ()),
                ("servers of both schemes, blanks around them",
                 dict(SIGN_TIMESTAMP_URL=" https://127.0.0.1:8443/tsa\thttp://[::1]:80/ "), 60,
                 ("https://127.0.0.1:8443/tsa", "http://[::1]:80/"))):
            with self.subTest(name):
                settings = Settings.from_environ(environ)
                self.assertEqual((float(settings.limit), settings.timestamp_urls), (limit, urls))
                self.assertEqual(settings.limit.name, "SIGN_TIMESTAMP_TIMEOUT")


if __name__ == "__main__":
    unittest.main()
