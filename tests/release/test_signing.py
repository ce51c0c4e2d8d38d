"""Signed releases: `make dist` with a code-signing certificate, seen from
Linux. The signature verifies against the CA that issued the certificate
and carries the timestamp authority's countersignature; the signed file is
the tested file plus a signature; the passphrase and the key stay secret;
and every bad input stops the release with a message that names it, the
release already in place untouched."""

import contextlib
import hashlib
import pathlib
import re
import shutil
import subprocess
import time
import unittest

from harness import build, timeouts

import signing_fixture as fixture

CTEST_LABELS = ("release",)

# Stand-ins for openssl and osslsigncode, first on PATH: each records its
# whole argv (NUL between the words, RS after the last) and, for
# osslsigncode, the mode of the directory it writes the signed file into,
# then runs the real program.
_SHIM = """#!/bin/bash
printf '%s\\0' "$(basename "$0")" "$@" >>{log}
printf '\\036' >>{log}
if [ "$(basename "$0")" = osslsigncode ]; then
  previous=
  for word in "$@"; do
    [ "$previous" = -out ] && stat -c '%a %n' "$(dirname "$word")" >>{modes}
    previous=$word
  done
fi
exec {real} "$@"
"""


def recording_path(directory):
    """A directory of stand-ins for the signing tools; returns it and the
    logs they write."""
    directory.mkdir()
    log, modes = directory / "argv.log", directory / "modes.log"
    for name in ("openssl", "osslsigncode"):
        shim = directory / name
        shim.write_text(_SHIM.format(log=log, modes=modes, real=shutil.which(name)))
        shim.chmod(0o755)
    return directory, log, modes


def release_before(directory):
    """A release already in place, as a former `make dist` left it."""
    directory.mkdir(parents=True)
    (directory / "Dunmarro.exe").write_bytes(b"MZ the release before this one")
    (directory / "SHA256SUMS").write_text("0" * 64 + "  Dunmarro.exe\n")
    return fixture.snapshot(directory)


def verify(signed, ca, *extra):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", str(ca), *extra,
                           "-in", str(signed)], capture_output=True, text=True,
                          timeout=timeouts.COMMAND)


class SignedRelease(unittest.TestCase):
    """One signed, timestamped release, over a release already there."""

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.tmp = cls.stack.enter_context(fixture.scratch("signed"))
        cls.pki = fixture.TestPKI(cls.tmp / "pki")
        cls.shims, cls.argv_log, cls.modes_log = recording_path(cls.tmp / "shims")
        cls.server, url = cls.stack.enter_context(fixture.timestamp_server(cls.pki))
        cls.release = cls.tmp / "release"
        cls.dist = cls.release / "dist"
        release_before(cls.dist)
        cls.tmpdir = cls.tmp / "tmpdir"
        cls.tmpdir.mkdir()
        env = fixture.dist_env(cls.tmpdir, path_prefix=cls.shims,
                               SIGN_PKCS12=cls.pki.signer(),
                               SIGN_PASSWORD_FILE=cls.pki.password_file, SIGN_TIMESTAMP_URL=url)
        cls.result = fixture.run_dist(build.tool(), cls.dist, env)
        cls.signed = cls.dist / "Dunmarro.exe"

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)

    def test_signature_verifies_against_the_test_ca_with_its_timestamp(self):
        result = verify(self.signed, self.pki.ca_cert, "-TSA-CAfile", str(self.pki.ca_cert))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for line in ("Message digest algorithm  : SHA256",
                     f"Subject: /CN={fixture.SIGNER_NAME}/O=Dunmarro developers",
                     "Text description: Dunmarro",
                     "Timestamp Server Signature verification: ok",
                     "Signature verification: ok"):
            with self.subTest(line):
                self.assertIn(line, result.stdout)
        self.assertEqual(self.server.queries, 1, "one timestamp asked for")

        # The same check against a CA that did not issue the certificate.
        other = self.tmp / "other-ca.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", str(self.tmp / "other-ca.key"), "-out", str(other),
                        "-days", "2", "-subj", "/CN=Another CA"],
                       check=True, capture_output=True)
        self.assertNotEqual(verify(self.signed, other).returncode, 0)

    def test_removing_the_signature_gives_back_the_tested_bytes(self):
        unsigned = self.tmp / "unsigned.exe"
        subprocess.run(["osslsigncode", "remove-signature", "-in", str(self.signed),
                        "-out", str(unsigned)], check=True, capture_output=True)
        self.assertEqual(unsigned.read_bytes(), build.tool().read_bytes())

    def test_checksums_list_the_file_as_released(self):
        signed = self.signed.read_bytes()
        self.assertNotEqual(signed, build.tool().read_bytes())
        self.assertEqual((self.dist / "SHA256SUMS").read_text(),
                         f"{hashlib.sha256(signed).hexdigest()}  Dunmarro.exe\n")
        self.assertEqual(sorted(p.name for p in self.dist.iterdir()),
                         ["Dunmarro.exe", "SHA256SUMS"])
        self.assertIn(fixture.SIGNER_NAME, self.result.stdout)

    def test_passphrase_is_never_on_a_command_line_nor_printed(self):
        calls = [record.split("\0")[:-1]
                 for record in self.argv_log.read_text().split("\x1e") if record]
        self.assertIn("osslsigncode", [argv[0] for argv in calls])
        self.assertIn("openssl", [argv[0] for argv in calls])
        for argv in calls:
            with self.subTest(" ".join(argv[:2])):
                self.assertFalse(any(fixture.PASSPHRASE in word for word in argv), argv)
        for name, text in (("stdout", self.result.stdout), ("stderr", self.result.stderr)):
            with self.subTest(name):
                self.assertNotIn(fixture.PASSPHRASE, text)

    def test_no_secret_is_left_in_the_release_or_beside_it(self):
        # Every file left under the release's parent, and the temporary
        # directory: only the two release files, none holding the
        # passphrase or any of the key's secret numbers.
        self.assertEqual(sorted(str(p.relative_to(self.release)) for p in self.release.rglob("*")),
                         ["dist", "dist/Dunmarro.exe", "dist/SHA256SUMS"])
        self.assertEqual(list(self.tmpdir.iterdir()), [], "the signing directory is left behind")
        secrets = dict(self.pki.private_key_numbers(), passphrase=fixture.PASSPHRASE.encode())
        for path in self.dist.iterdir():
            data = path.read_bytes()
            for name, secret in secrets.items():
                with self.subTest(file=path.name, secret=name):
                    self.assertNotIn(secret, data)
        # The signed file was made where only its owner can look.
        modes = self.modes_log.read_text().split("\n")[0].split(" ", 1)
        self.assertEqual(modes[0], "700", modes)
        self.assertFalse(pathlib.Path(modes[1]).exists())


class OlderPkcs12Format(unittest.TestCase):
    """A PKCS#12 file in the ciphers older tools export with, which
    OpenSSL 3 reads only with its legacy provider."""

    def test_signs_and_still_tells_a_wrong_passphrase(self):
        with fixture.scratch("legacy") as tmp:
            pki = fixture.TestPKI(tmp / "pki")
            p12 = pki.signer("legacy", legacy=True)
            result = fixture.run_dist(build.tool(), tmp / "dist", fixture.dist_env(
                tmp, SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=pki.password_file))
            self.assertEqual(result.returncode, 0, result.stderr)
            checked = verify(tmp / "dist" / "Dunmarro.exe", pki.ca_cert)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

            wrong = tmp / "wrong"
            wrong.write_text("not it\n")
            result = fixture.run_dist(build.tool(), tmp / "dist", fixture.dist_env(
                tmp, SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=wrong))
            self.assertNotEqual(result.returncode, 0)
            self.assertRegex(result.stderr, r"sign: wrong passphrase: SIGN_PASSWORD_FILE=\S*wrong ")


class BadInput(unittest.TestCase):
    """Each mistake a maintainer can make: the release fails with a message
    naming it, and the release directory is as it was (or still absent)."""

    LIMIT = 3  # seconds allowed to the timestamp server in these cases

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.tmp = cls.stack.enter_context(fixture.scratch("bad-input"))
        pki = cls.pki = fixture.TestPKI(cls.tmp / "pki")
        day = 86400
        cls.good = pki.signer()
        cls.expired = pki.signer("expired", start=fixture.stamp(-30 * day),
                                 end=fixture.stamp(-day))
        cls.future = pki.signer("future", start=fixture.stamp(day), end=fixture.stamp(30 * day))
        cls.server_only = pki.signer("server-only", extensions="server_only")
        cls.no_usage = pki.signer("no-usage", extensions="no_usage")
        cls.wrong_passphrase = cls.tmp / "wrong-passphrase"
        cls.wrong_passphrase.write_text("not the passphrase\n")
        cls.not_pkcs12 = cls.tmp / "certificate.pem"
        cls.not_pkcs12.write_bytes(pki.ca_cert.read_bytes())
        _, cls.failing_url = cls.stack.enter_context(fixture.failing_timestamp_server())
        cls.silent_url = cls.stack.enter_context(fixture.silent_server())

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def cases(self):
        pw = self.pki.password_file
        return [
            ("wrong passphrase", dict(SIGN_PKCS12=self.good, SIGN_PASSWORD_FILE=self.wrong_passphrase),
             r"wrong passphrase: SIGN_PASSWORD_FILE=\S*wrong-passphrase does not open"),
            ("certificate file missing",
             dict(SIGN_PKCS12=self.tmp / "missing.p12", SIGN_PASSWORD_FILE=pw),
             r"certificate file not found: SIGN_PKCS12=\S*missing\.p12"),
            ("passphrase file missing",
             dict(SIGN_PKCS12=self.good, SIGN_PASSWORD_FILE=self.tmp / "missing-passphrase"),
             r"passphrase file not found: SIGN_PASSWORD_FILE=\S*missing-passphrase"),
            ("no passphrase file given", dict(SIGN_PKCS12=self.good),
             r"SIGN_PASSWORD_FILE is not set"),
            ("no certificate given", dict(SIGN_PASSWORD_FILE=pw, SIGN_TIMESTAMP_URL=self.failing_url),
             r"SIGN_PKCS12 is not set"),
            ("not a PKCS#12 file", dict(SIGN_PKCS12=self.not_pkcs12, SIGN_PASSWORD_FILE=pw),
             r"SIGN_PKCS12=\S*certificate\.pem is not a PKCS#12 file"),
            ("expired certificate", dict(SIGN_PKCS12=self.expired, SIGN_PASSWORD_FILE=pw),
             r'the certificate "CN = Dunmarro Test Signer[^"]*" has expired: it was valid until'),
            ("certificate not valid yet", dict(SIGN_PKCS12=self.future, SIGN_PASSWORD_FILE=pw),
             r'the certificate "CN = Dunmarro Test Signer[^"]*" is not valid yet: it is valid from'),
            ("certificate not for code signing",
             dict(SIGN_PKCS12=self.server_only, SIGN_PASSWORD_FILE=pw),
             r'the certificate "CN = Dunmarro Test Signer[^"]*" is not for code signing: its extended key usage does not include Code Signing'
             r' \(it has: TLS Web Server Authentication, TLS Web Client Authentication\)'),
            ("certificate that states no usage at all",
             dict(SIGN_PKCS12=self.no_usage, SIGN_PASSWORD_FILE=pw),
             r'the certificate "[^"]*" is not for code signing: its extended key usage does not'
             r" include Code Signing \(it has: none\)"),
            ("timestamp server refuses the connection",
             dict(SIGN_PKCS12=self.good, SIGN_PASSWORD_FILE=pw,
                  SIGN_TIMESTAMP_URL=fixture.closed_port_url()),
             r"the timestamp server http://127\.0\.0\.1:\d+/ gave no timestamp \(Connection refused\)"),
            ("timestamp server answers with an error",
             dict(SIGN_PKCS12=self.good, SIGN_PASSWORD_FILE=pw, SIGN_TIMESTAMP_URL=self.failing_url),
             r"the timestamp server http://127\.0\.0\.1:\d+/ gave no timestamp"),
            ("timestamp server never answers",
             dict(SIGN_PKCS12=self.good, SIGN_PASSWORD_FILE=pw, SIGN_TIMESTAMP_URL=self.silent_url),
             rf"the timestamp server http://127\.0\.0\.1:\d+/ did not answer within {self.LIMIT} seconds"),
        ]

    def test_each_mistake_fails_with_its_message_and_leaves_the_release_as_it_was(self):
        for name, settings, message in self.cases():
            for before in ("a release in place", "no release yet"):
                with self.subTest(name, before=before):
                    work = self.tmp / re.sub(r"\W+", "-", f"{name}-{before}")
                    dist, tmpdir = work / "release" / "dist", work / "tmp"
                    tmpdir.mkdir(parents=True)
                    (dist.parent.mkdir(parents=True) if before == "no release yet"
                     else release_before(dist))
                    snapshot = fixture.snapshot(dist)
                    env = fixture.dist_env(tmpdir, SIGN_TIMESTAMP_TIMEOUT=self.LIMIT, **settings)
                    started = time.monotonic()
                    result = fixture.run_dist(build.tool(), dist, env)
                    seconds = time.monotonic() - started
                    self.assertNotEqual(result.returncode, 0, result.stdout)
                    self.assertRegex(result.stderr, "sign: " + message)
                    self.assertEqual(fixture.snapshot(dist), snapshot,
                                     "the release directory changed")
                    self.assertEqual([p.name for p in dist.parent.iterdir()],
                                     [] if snapshot is None else ["dist"],
                                     "something was left beside the release")
                    self.assertEqual(list(tmpdir.iterdir()), [])
                    self.assertNotIn(fixture.PASSPHRASE, result.stdout + result.stderr)
                    self.assertLess(seconds, self.LIMIT + 10)


if __name__ == "__main__":
    unittest.main()
