"""Releases signed with a key on a hardware token (here SoftHSM2, through
its PKCS#11 library), and with a PKCS#12 file, each over a three-level
chain: the signature verifies against the root alone, with its timestamp,
and carries the intermediate; the signed file is the tested file plus a
signature; Windows' verifier accepts it and the signed tool does its work;
a timestamp server that refuses is passed over for the next; the PIN is
presented to the token once, and is in no output and no file; and every
bad input stops the release with a message that names it, the release
already in place untouched."""

import contextlib
import os
import pathlib
import re
import shutil
import time
import unittest

from harness import build, discover, process, product, timeouts, wine as winelib

import token_fixture as fixture

CTEST_LABELS = ("release", "token")
# The Wine case runs the token-signed tool in a clone of the 32-bit base.
CTEST_FIXTURES = ("wine.base.win32",)
# Making the PKI and the token, a release, and a few checks of it; for the
# Wine case, a prefix's clone and two runs.
CTEST_TIMEOUT = timeouts.outer(10 * timeouts.COMMAND, timeouts.RELEASE, 2 * timeouts.RUN)

TRUST_SUCCESS = 0


def verify(signed, root, logs, *extra):
    """osslsigncode's verification of `signed` against `root` alone (and
    the timestamp authority's against it too): its Done."""
    return process.run(["osslsigncode", "verify", "-CAfile", root, "-TSA-CAfile", root, *extra,
                        "-in", signed], limit=timeouts.COMMAND, log=logs("verify"), check=False)


def certificates_carried(signed, logs):
    """The subjects of the certificates in `signed`'s signature."""
    pem = pathlib.Path(logs("signature")).with_suffix(".pem")
    process.run(["osslsigncode", "extract-signature", "-pem", "-in", signed, "-out", pem],
                limit=timeouts.COMMAND, log=logs("extract-signature"))
    done = process.run(["openssl", "pkcs7", "-in", pem, "-print_certs", "-noout"],
                       limit=timeouts.COMMAND, log=logs("pkcs7"), capture=True)
    return re.findall(r"^subject=(.*)$", done.stdout, re.M)


def unsigned_copy(signed, out, logs):
    process.run(["osslsigncode", "remove-signature", "-in", signed, "-out", out],
                limit=timeouts.COMMAND, log=logs("remove-signature"))
    return out.read_bytes()


class Setting(contextlib.ExitStack):
    """One test's PKI, token and timestamp authority, in its own temporary
    directory; its logs in the test's output directory."""

    def __init__(self, test, name, row=None):
        super().__init__()
        try:
            self.tmp = self.enter_context(fixture.scratch(name))
            logs = build.test_name(test) + (f".{discover.row_slug(row)}" if row else "")
            self.logs = fixture.Logs(build.output_dir(logs, "release"))
            self.pki = fixture.Pki(self.tmp / "pki", self.logs)
            self.token = fixture.Token(self.tmp / "token", self.logs)
            self.certs = self.pki.signer_chain("signer", self.token.public_key())
            self.tsa, self.tsa_url = self.enter_context(fixture.timestamp_server(self.pki))
            self.tmpdir = self.tmp / "tmpdir"
            self.tmpdir.mkdir()
        except BaseException:
            self.close()
            raise

    def token_settings(self, **changes):
        """A token release's settings, through the spy module, which logs
        each call to the token; `changes` replace or (None) drop some."""
        settings = dict(SIGN_PKCS11_MODULE=fixture.SPY_MODULE, SIGN_KEY=self.token.key_uri,
                        SIGN_CERTS=self.certs, SIGN_PIN_FILE=self.token.pin_file,
                        SIGN_CA_FILE=self.pki.root, SIGN_TIMESTAMP_URL=self.tsa_url)
        settings.update(changes)
        return {k: v for k, v in settings.items() if v is not None}

    def release(self, dist, settings, path_prefix=None, spied=True):
        """Runs dist.sh into `dist` with `settings`: its Done. Not `spied`,
        the token's own module stands in for the spy."""
        if not spied and settings.get("SIGN_PKCS11_MODULE") == fixture.SPY_MODULE:
            settings = dict(settings, SIGN_PKCS11_MODULE=fixture.SOFTHSM_MODULE)
        env = fixture.clean_env(self.tmpdir, **settings, **self.token.env(spied))
        if path_prefix is not None:
            env["PATH"] = f"{path_prefix}:{env['PATH']}"
        return fixture.run_script(fixture.DIST_SCRIPT, [build.tool(), dist], env,
                                  self.logs("dist"))


class TokenRelease(unittest.TestCase):
    """One token-signed release, the first timestamp server refusing."""

    @classmethod
    def setUpClass(cls):
        cls.started = time.time()
        cls.setting = Setting(cls, "token-release")
        # Gone even when this set-up fails.
        cls.addClassCleanup(cls.setting.close)
        s = cls.setting
        cls.refusing = fixture.refusing_url()
        cls.dist = s.tmp / "release" / "dist"
        cls.result = s.release(cls.dist, s.token_settings(
            SIGN_TIMESTAMP_URL=f"{cls.refusing} {s.tsa_url}"))
        cls.signed = cls.dist / "Dunmarro.exe"

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.output)

    def test_verifies_against_the_root_alone_with_its_timestamp_and_carries_the_intermediate(self):
        s = self.setting
        result = verify(self.signed, s.pki.root, s.logs)
        self.assertEqual(result.returncode, 0, result.output)
        for line in ("Message digest algorithm  : SHA256",
                     f"Subject: /CN={fixture.SIGNER_NAME}/O=Dunmarro developers",
                     "Issuer : /CN=Dunmarro Test Intermediate",
                     "Text description: Dunmarro",
                     "Timestamp Server Signature verification: ok",
                     "Signature verification: ok"):
            with self.subTest(line):
                self.assertIn(line, result.output)
        carried = certificates_carried(self.signed, s.logs)
        self.assertIn("CN = Dunmarro Test Intermediate", carried)
        self.assertIn(f"CN = {fixture.SIGNER_NAME}, O = Dunmarro developers", carried)
        self.assertIn('verify against "CN = Dunmarro Test Root" (SIGN_CA_FILE)', self.result.stdout)

    def test_removing_the_signature_gives_back_the_tested_bytes(self):
        self.assertEqual(unsigned_copy(self.signed, self.setting.tmp / "unsigned.exe",
                                       self.setting.logs), build.tool().read_bytes())

    def test_timestamp_comes_from_the_second_server_after_the_first_refused(self):
        s = self.setting
        self.assertIn(f"timestamped by {s.tsa_url}", self.result.stdout)
        self.assertRegex(self.result.output, rf"sign: the timestamp server {re.escape(self.refusing)}"
                         rf" gave no timestamp \(Connection refused\); trying the next one, "
                         rf"{re.escape(s.tsa_url)}")
        self.assertEqual(s.tsa.queries, 1)

    def test_the_pin_goes_to_the_token_once_and_nowhere_else(self):
        s = self.setting
        self.assertEqual(s.token.logins(), ["CKR_OK"])
        self.assertNotIn(fixture.PIN, self.result.stdout + self.result.output)
        self.assertIn("with the key on the token", self.result.stdout)
        pin = fixture.PIN.encode()
        # The release, and everything written under build/ since it began
        # (the test's logs among it), but the Wine prefixes that no release
        # touches.
        self.assertEqual(fixture.files_holding(self.dist, pin, 0), [])
        skip = {str(build.WINE_DIR / arch) for arch in winelib.ARCHES}
        self.assertEqual(fixture.files_holding(build.BINARY_DIR, pin, self.started, skip), [])
        self.assertEqual(list(s.tmpdir.iterdir()), [], "the signing directory is left behind")


class Pkcs12Release(unittest.TestCase):
    """The PKCS#12 path over the same three-level chain: the intermediate
    from the file itself or from SIGN_CERTS."""

    def test_verifies_against_the_root_alone_and_carries_the_intermediate(self):
        with Setting(self, "pkcs12-chain") as s:
            password = s.tmp / "passphrase"
            password.write_text("a passphrase\n")
            intermediate_only = s.tmp / "intermediate.pem"
            shutil.copy(s.pki.intermediate, intermediate_only)
            for name, settings in (
                    ("intermediate in the file",
                     dict(SIGN_PKCS12=s.pki.pkcs12("inside", password))),
                    ("intermediate in SIGN_CERTS",
                     dict(SIGN_PKCS12=s.pki.pkcs12("beside", password, with_intermediate=False),
                          SIGN_CERTS=intermediate_only))):
                with self.subTest(name):
                    dist = s.tmp / name.replace(" ", "-") / "dist"
                    result = s.release(dist, dict(settings, SIGN_PASSWORD_FILE=password,
                                                  SIGN_CA_FILE=s.pki.root,
                                                  SIGN_TIMESTAMP_URL=s.tsa_url), spied=False)
                    self.assertEqual(result.returncode, 0, result.output)
                    signed = dist / "Dunmarro.exe"
                    checked = verify(signed, s.pki.root, s.logs)
                    self.assertEqual(checked.returncode, 0, checked.output)
                    self.assertIn("Timestamp Server Signature verification: ok", checked.output)
                    self.assertIn("CN = Dunmarro Test Intermediate",
                                  certificates_carried(signed, s.logs))
                    self.assertEqual(unsigned_copy(signed, dist.parent / "unsigned.exe", s.logs),
                                     build.tool().read_bytes())

            # Without the root, the release goes out and says what it did
            # not check.
            result = s.release(s.tmp / "unchecked" / "dist", dict(
                SIGN_PKCS12=s.pki.pkcs12("unchecked", password), SIGN_PASSWORD_FILE=password),
                spied=False)
            self.assertEqual(result.returncode, 0, result.output)
            self.assertIn("sign: the chain was not verified: SIGN_CA_FILE=FILE", result.stdout)


# Stands in for pkcs11-tool, first on PATH: lists what the real one lists,
# with one more flag on each token, as a token that is near locking (or
# locked) reports it.
_FLAGGING_TOOL = """#!/bin/bash
{real} "$@" | sed 's/^\\(  token flags *: .*\\)$/\\1, {flag}/'
exit ${{PIPESTATUS[0]}}
"""


def flagging_path(directory, flag):
    directory.mkdir()
    shim = directory / "pkcs11-tool"
    shim.write_text(_FLAGGING_TOOL.format(real=shutil.which("pkcs11-tool"), flag=flag))
    shim.chmod(0o755)
    return directory


def another_root(s):
    root = s.tmp / "another-root.pem"
    fixture.openssl(s.logs, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", s.tmp / "another-root.key", "-out", root, "-days", fixture.CA_DAYS,
                    "-subj", "/CN=Another Root")
    return root


def wrong_pin(s):
    wrong = s.tmp / "wrong-pin"
    wrong.write_text("not the pin\n")
    return s.token_settings(SIGN_PIN_FILE=wrong)


def not_a_library(s):
    fake = s.tmp / "fake-module.so"
    fake.write_text("not a library\n")
    return s.token_settings(SIGN_PKCS11_MODULE=fake)


def certificate(s, name, **dates_or_usage):
    return s.token_settings(SIGN_CERTS=s.pki.signer_chain(name, s.token.public_key(),
                                                          **dates_or_usage))


def for_another_key(s):
    key = s.pki.key("another")
    public = s.tmp / "another-public.pem"
    fixture.openssl(s.logs, "pkey", "-in", key, "-pubout", "-out", public)
    return s.token_settings(SIGN_CERTS=s.pki.signer_chain("another", public))


def both_ways(s):
    password = s.tmp / "passphrase"
    password.write_text("a passphrase\n")
    return s.token_settings(SIGN_PKCS12=s.pki.pkcs12("both", password),
                            SIGN_PASSWORD_FILE=password)


SIGNER = r'"CN = Dunmarro Token Signer, O = Dunmarro developers"'

# Each bad input: its settings (from a Setting), the message that names it,
# the token's answers to the logins it made, and a flag the token reports.
BAD_INPUTS = {
    "wrong PIN": (
        wrong_pin,
        r'wrong PIN: the token "Dunmarro Release Token" refused the PIN of SIGN_PIN_FILE=\S*'
        r"wrong-pin \(CKR_PIN_INCORRECT\)\. It was tried once",
        ["CKR_PIN_INCORRECT"], None),
    "token reports that one more wrong PIN locks it": (
        lambda s: s.token_settings(),
        r'the token "Dunmarro Release Token" reports that one more wrong PIN locks it: '
        r"not logging in", [], "final user PIN try"),
    "token reports its PIN locked": (
        lambda s: s.token_settings(),
        r'the token "Dunmarro Release Token" reports its user PIN locked: not logging in',
        [], "user PIN locked"),
    "module missing": (
        lambda s: s.token_settings(SIGN_PKCS11_MODULE=s.tmp / "missing-module.so"),
        r"PKCS#11 library not found: SIGN_PKCS11_MODULE=\S*missing-module\.so", [], None),
    "module that is no library at all": (
        not_a_library,
        r"SIGN_PKCS11_MODULE=\S*fake-module\.so is not a PKCS#11 library that loads", [], None),
    "module that is a library but not PKCS#11": (
        lambda s: s.token_settings(SIGN_PKCS11_MODULE=fixture.ENGINE),
        rf"SIGN_PKCS11_MODULE={re.escape(str(fixture.ENGINE))} is not a PKCS#11 library that "
        r"loads \(error: Failed to load pkcs11 module\)", [], None),
    "no token of that label": (
        lambda s: s.token_settings(SIGN_KEY="pkcs11:token=Another%20Token;object=code-signing"),
        r'no token "Another Token" in SIGN_PKCS11_MODULE=\S+: the tokens there are '
        r'"Dunmarro Release Token"', [], None),
    "no key of that label": (
        lambda s: s.token_settings(SIGN_KEY=s.token.key_uri.replace("object=code-signing",
                                                                    "object=another-key")),
        r'no key "another-key" on the token "Dunmarro Release Token": the keys there are '
        r'"code-signing"$', [], None),
    "certificate for another key": (
        for_another_key,
        rf"the first certificate of SIGN_CERTS=\S*another-chain\.pem, {SIGNER}, is not for the"
        r' key "code-signing" on the token "Dunmarro Release Token"', [], None),
    "certificate expired": (
        lambda s: certificate(s, "expired", start=-30 * timeouts.DAY, end=-timeouts.DAY),
        rf"the certificate {SIGNER} has expired: it was valid until", [], None),
    "certificate not valid yet": (
        lambda s: certificate(s, "future", start=timeouts.DAY, end=30 * timeouts.DAY),
        rf"the certificate {SIGNER} is not valid yet: it is valid from", [], None),
    "certificate not for code signing": (
        lambda s: certificate(s, "server", extensions="server_only"),
        rf"the certificate {SIGNER} is not for code signing: its extended key usage does not "
        r"include Code Signing \(it has: TLS Web Server Authentication, TLS Web Client "
        r"Authentication\)", [], None),
    "PIN value in the URI": (
        lambda s: s.token_settings(SIGN_KEY=f"{s.token.key_uri}?pin-value={fixture.PIN}"),
        r"SIGN_KEY=pkcs11:\.\.\. holds a PIN \(pin-value=\): refused, .* the PIN belongs in "
        r"SIGN_PIN_FILE", [], None),
    "PIN source in the URI": (
        lambda s: s.token_settings(SIGN_KEY=f"{s.token.key_uri}?pin-source=file:"
                                            f"{s.token.pin_file}"),
        r"SIGN_KEY=pkcs11:\.\.\. holds a PIN \(pin-source=\): refused", [], None),
    "both a PKCS#12 file and a token": (
        both_ways,
        r"both a PKCS#12 file \(SIGN_PKCS12, SIGN_PASSWORD_FILE\) and a token "
        r"\(SIGN_PKCS11_MODULE, SIGN_KEY, SIGN_PIN_FILE\) are given: sign with one of them",
        [], None),
    "PIN file missing": (
        lambda s: s.token_settings(SIGN_PIN_FILE=s.tmp / "missing-pin"),
        r"PIN file not found: SIGN_PIN_FILE=\S*missing-pin", [], None),
    "certificates file missing": (
        lambda s: s.token_settings(SIGN_CERTS=s.tmp / "missing-chain.pem"),
        r"certificates file not found: SIGN_CERTS=\S*missing-chain\.pem", [], None),
    "no certificates file given": (
        lambda s: s.token_settings(SIGN_CERTS=None),
        r"SIGN_CERTS is not set: give the certificates file", [], None),
    # After the one signing: nothing goes out, and the PIN is not tried again.
    "no timestamp server answers": (
        lambda s: s.token_settings(
            SIGN_TIMESTAMP_URL=f"{fixture.refusing_url()} {fixture.refusing_url()}"),
        r"none of the 2 timestamp servers gave a timestamp; the last one: the timestamp server "
        r"http://127\.0\.0\.1:\d+/ gave no timestamp \(Connection refused\)", ["CKR_OK"], None),
    "chain that does not reach the root given": (
        lambda s: s.token_settings(SIGN_CA_FILE=another_root(s)),
        r"the signed file does not verify against SIGN_CA_FILE=\S*another-root\.pem: not "
        r"released \(self-signed certificate in certificate chain\)", ["CKR_OK"], None),
}


class BadInput(unittest.TestCase):
    """Each mistake a maintainer can make with a token, a row of its own:
    the release fails with a message naming it, the release in place is as
    it was, the PIN is in no output, and the token saw only the logins the
    row allows (none before the signing: a wrong one brings it closer to
    locking)."""

    @discover.rows(BAD_INPUTS)
    def test_fails_with_its_message_and_leaves_the_release_as_it_was(self):
        for name in discover.selected(BAD_INPUTS):
            settings_of, message, logins, flag = BAD_INPUTS[name]
            with self.subTest(name), Setting(self, "token-bad-input", name) as s:
                settings = settings_of(s)
                dist = s.tmp / "release" / "dist"
                fixture.release_before(dist)
                before = fixture.snapshot(dist)
                shims = flagging_path(s.tmp / "shims", flag) if flag else None
                result = s.release(dist, settings, path_prefix=shims)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.output, "(?m)sign: " + message)
                self.assertEqual(fixture.snapshot(dist), before, "the release directory changed")
                self.assertEqual([p.name for p in dist.parent.iterdir()], ["dist"],
                                 "something was left beside the release")
                self.assertEqual(list(s.tmpdir.iterdir()), [])
                self.assertNotIn(fixture.PIN, result.stdout + result.output)
                self.assertEqual(s.token.logins(), logins)


class TokenSignedUnderWine(unittest.TestCase):
    """Windows' own verifier on the token-signed release, and the signed
    tool at work."""

    @classmethod
    def setUpClass(cls):
        with Setting(cls, "token-wine") as s:
            dist = s.tmp / "dist"
            result = s.release(dist, s.token_settings(), spied=False)
            if result.returncode != 0:
                raise AssertionError("signing failed: " + result.output)
            with winelib.WinePrefix(cls) as wine:
                probe = wine.run(build.program("trust_probe"),
                                 [winelib.windows_path(dist / "Dunmarro.exe")], name="probe")
                cls.probe = (probe.status, probe.stdout.read_text(encoding="utf-8"))
                wine.plant_marker()
                run = wine.run(dist / "Dunmarro.exe", name="signed-tool")
                cls.ran = (run.status, run.stdout.read_bytes(), wine.marker.exists())

    def test_verifier_accepts_it_and_names_the_publisher(self):
        status, text = self.probe
        self.assertEqual(status, 0, text)
        records = dict(line.split("\t", 1) for line in text.splitlines() if "\t" in line)
        self.assertEqual(int(records["trust"], 16), TRUST_SUCCESS, records)
        self.assertEqual(records.get("publisher"), fixture.SIGNER_NAME)
        # The signer and the intermediate, both from the signature: the
        # test root is in no store of the prefix, so the chain Wine builds
        # ends below it (Windows goes on to the root in its store).
        self.assertEqual(records.get("chain"), "2", records)

    def test_signed_tool_removes_the_marker(self):
        status, output, marker_left = self.ran
        self.assertEqual(status, 0)
        self.assertEqual(output, product.TRANSCRIPT)
        self.assertFalse(marker_left, "the marker is still in the Windows directory")


if __name__ == "__main__":
    unittest.main()
