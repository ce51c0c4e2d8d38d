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
import re
import shlex
import shutil
import time
import unittest

from harness import paths, timeouts, wine as winelib
from house import discover

import signing_fixture as fixture
import token_fixture

CTEST_LABELS = ("release", "token")
# Making the PKI and the token, a release, and a few checks of it; for the
# Wine case, a prefix's clone and two runs.
CTEST_TIMEOUT = timeouts.outer(12 * timeouts.COMMAND, timeouts.RELEASE, 2 * timeouts.RUN)

SIGNER = (f'"CN = {fixture.SIGNER_NAME}, O = Dunmarro developers"')
ROOT = f'"CN = {fixture.ROOT_NAME}"'


def unsigned_bytes(signed, out, logs):
    return fixture.remove_signature(signed, out, logs).read_bytes()


class Setting(contextlib.ExitStack):
    """One test's three-level PKI (root, intermediate, signer), token and
    timestamp authority, in its own temporary directory; its logs in the
    test's output directory. The signer's certificate is issued for the
    token's key, on a request the token signed."""

    def __init__(self, test, name, **token):
        super().__init__()
        try:
            self.tmp = self.enter_context(fixture.scratch(name))
            self.logs = fixture.Logs.of(test)
            self.pki = fixture.PKI(self.tmp / "pki", self.logs, intermediate=True)
            self.token = token_fixture.Token(self.tmp / "token", self.logs, **token)
            self.request = self.token.request(self.tmp / "token.csr")
            self.certs = self.token_certs("token-signer")
            self.tsa, self.tsa_url = self.enter_context(
                fixture.timestamp_server(self.pki, self.logs))
            self.tmpdir = self.tmp / "tmpdir"
            self.tmpdir.mkdir()
        except BaseException:
            self.close()
            raise

    def token_certs(self, name, **choices):
        """A SIGN_CERTS file: a certificate for the token's key (of the
        `extensions` and `valid` of PKI.issue), then the intermediate."""
        return self.pki.certs_file(self.pki.issue(name, csr=self.request, **choices))

    def token_settings(self, **changes):
        """A token release's settings, through the spy module, which logs
        each call to the token; `changes` replace or (None) drop some."""
        settings = dict(SIGN_PKCS11_MODULE=token_fixture.SPY_MODULE, SIGN_KEY=self.token.key_uri,
                        SIGN_CERTS=self.certs, SIGN_PIN_FILE=self.token.pin_file,
                        SIGN_CA_FILE=self.pki.root_cert, SIGN_TIMESTAMP_URL=self.tsa_url)
        settings.update(changes)
        return {k: v for k, v in settings.items() if v is not None}

    def release(self, dist, settings, path_prefix=None, spied=True, here=False):
        """Runs the release into `dist` with `settings`: a Result. Not `spied`,
        the token's own module stands in for the spy; `here`, in this
        process (fixture.release_here) rather than a program of its own."""
        if not spied and settings.get("SIGN_PKCS11_MODULE") == token_fixture.SPY_MODULE:
            settings = dict(settings, SIGN_PKCS11_MODULE=token_fixture.SOFTHSM_MODULE)
        env = fixture.dist_env(self.tmpdir, path_prefix, **settings)
        env = {k: v for k, v in env.items() if not k.startswith("PKCS11SPY")}
        env.update(self.token.env(spied))
        if here:
            return fixture.release_here(["dist", paths.tool(), dist], fixture.release_env(env))
        return fixture.run_dist(paths.tool(), dist, env, self.logs)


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
        result = fixture.verify(self.signed, s.pki.root_cert, s.logs, timestamp=True)
        self.assertEqual(result.returncode, 0, result.output)
        for line in (*fixture.VERIFIED, f"Issuer : /CN={fixture.INTERMEDIATE_NAME}"):
            with self.subTest(line):
                self.assertIn(line, result.output)
        carried = fixture.certificates_carried(self.signed)
        self.assertIn(fixture.certificate(s.pki.intermediate_cert), carried)
        self.assertIn(fixture.certificate(s.certs), carried, "the signer's own certificate")
        self.assertNotIn(fixture.certificate(s.pki.root_cert), carried,
                         "the root is the verifier's own")
        self.assertIn(f"verify against {ROOT} (SIGN_CA_FILE)", self.result.stdout)

    def test_removing_the_signature_gives_back_the_tested_bytes(self):
        self.assertEqual(unsigned_bytes(self.signed, self.setting.tmp / "unsigned.exe",
                                        self.setting.logs), paths.tool().read_bytes())

    def test_timestamp_comes_from_the_second_server_after_the_first_refused(self):
        s = self.setting
        self.assertIn(f"timestamped by {s.tsa_url}", self.result.stdout)
        self.assertRegex(self.result.output,
                         rf"\w+: the timestamp server {re.escape(self.refusing)}"
                         rf" gave no timestamp \(Connection refused\); trying the next one, "
                         rf"{re.escape(s.tsa_url)}")
        self.assertEqual(s.tsa.queries, 1)

    def test_the_pin_goes_to_the_token_once_and_nowhere_else(self):
        s = self.setting
        self.assertEqual(s.token.logins(), ["CKR_OK"])
        self.assertNotIn(token_fixture.PIN, self.result.output)
        self.assertIn("with the key on the token", self.result.stdout)
        pin = token_fixture.PIN.encode()
        # The release, and everything written under build/ since it began
        # (the test's logs among it), but the Wine prefixes that no release
        # touches, and the tests' temporary directories, where other tests
        # keep their tokens' PIN files as a maintainer keeps one (this
        # release's own TMPDIR must be empty: below).
        self.assertEqual(token_fixture.files_holding(self.dist, pin, 0), [])
        skip = {str(paths.WINE_DIR / arch) for arch in winelib.ARCHES}
        skip.add(str(paths.TEMPORARY_DIR))
        self.assertEqual(token_fixture.files_holding(paths.BINARY_DIR, pin, self.started, skip),
                         [])
        self.assertEqual(list(s.tmpdir.iterdir()), [], "the signing directory is left behind")


    def test_the_look_at_the_token_lets_its_library_go_before_the_signer_opens_it(self):
        calls = re.findall(r"^\d+: (C_Initialize|C_Finalize|C_Login)$",
                           self.setting.token.spy_log.read_text(), re.M)
        self.assertEqual(calls[:4], ["C_Initialize", "C_Finalize", "C_Initialize", "C_Login"],
                         calls)


class Pkcs12Release(unittest.TestCase):
    """The PKCS#12 path over the same three-level chain: the intermediate
    from the file itself or from SIGN_CERTS."""

    def test_verifies_against_the_root_alone_and_carries_the_intermediate(self):
        with Setting(self, "pkcs12-chain") as s:
            password = s.pki.password_file
            # A file without the intermediate, which SIGN_CERTS then gives.
            bare = s.tmp / "bare.p12"
            s.pki.openssl("pkcs12", "-export", "-inkey", s.pki.signer_key,
                          "-in", s.pki.issue("bare"), "-name", fixture.SIGNER_NAME,
                          "-passout", f"file:{password}", "-out", bare)
            intermediate_only = s.tmp / "intermediate.pem"
            shutil.copy(s.pki.intermediate_cert, intermediate_only)
            for name, settings in (
                    ("intermediate in the file", dict(SIGN_PKCS12=s.pki.signer("inside"))),
                    ("intermediate in SIGN_CERTS",
                     dict(SIGN_PKCS12=bare, SIGN_CERTS=intermediate_only))):
                with self.subTest(name):
                    dist = s.tmp / name.replace(" ", "-") / "dist"
                    result = s.release(dist, dict(settings, SIGN_PASSWORD_FILE=password,
                                                  SIGN_CA_FILE=s.pki.root_cert,
                                                  SIGN_TIMESTAMP_URL=s.tsa_url), spied=False)
                    self.assertEqual(result.returncode, 0, result.output)
                    signed = dist / "Dunmarro.exe"
                    checked = fixture.verify(signed, s.pki.root_cert, s.logs, timestamp=True)
                    self.assertEqual(checked.returncode, 0, checked.output)
                    self.assertIn("Timestamp Server Signature verification: ok", checked.output)
                    self.assertIn(fixture.certificate(s.pki.intermediate_cert),
                                  fixture.certificates_carried(signed))
                    self.assertEqual(unsigned_bytes(signed, dist.parent / "unsigned.exe", s.logs),
                                     paths.tool().read_bytes())

            # Without the root, the release goes out and says what it did
            # not check.
            result = s.release(s.tmp / "unchecked" / "dist", dict(
                SIGN_PKCS12=s.pki.signer("unchecked"), SIGN_PASSWORD_FILE=password), spied=False)
            self.assertEqual(result.returncode, 0, result.output)
            self.assertIn("sign: the chain was not verified: SIGN_CA_FILE=FILE", result.stdout)


# The README's own shape of a YubiKey's signing key: the token's label and
# the private key's, which are not those of its public key or certificate.
PIV_URI = ("pkcs11:token=YubiKey%20PIV%20%2312345678;"
           "object=Private%20key%20for%20Digital%20Signature")


class PivToken(unittest.TestCase):
    """A PIV-style token: its private key hidden until a login, as a PIV
    module hides it, its public key and its certificate shown, each of a
    label of its own and all of one id. The README's URI, naming the
    private key's label, which nothing shows before the login, signs with
    it, and so does that label with the id; each release logs in once, the
    signing's own. A certificate for another key is refused before the
    login where the URI's id names a public key to compare it with, and by
    the signing, once logged in, where only the hidden label names the key;
    either way nothing is released. (Its releases run in this process: the
    rules are the token's, not the command line's.)"""

    def test_the_readmes_uri_signs_and_a_certificate_for_another_key_is_refused(self):
        with Setting(self, "piv", label=token_fixture.PIV_LABEL,
                     pairs=(token_fixture.PIV,)) as s:
            self.assertEqual(PIV_URI + ";type=private", s.token.uri_of(token_fixture.PIV))
            s.token.store_certificate(token_fixture.PIV, s.pki.issue("piv-on-token",
                                                                      csr=s.request))
            logins = []
            for name, uri in (("the label", PIV_URI),
                              ("the label and the id", PIV_URI + ";id=%02")):
                with self.subTest(name):
                    dist = s.tmp / name.replace(" ", "-") / "dist"
                    result = s.release(dist, s.token_settings(SIGN_KEY=uri), here=True)
                    self.assertEqual(result.returncode, 0, result.output)
                    self.assertIn(f'with the key on the token "{token_fixture.PIV_LABEL}"',
                                  result.stdout)
                    checked = fixture.verify(dist / "Dunmarro.exe", s.pki.root_cert, s.logs,
                                             timestamp=True)
                    self.assertEqual(checked.returncode, 0, checked.output)
                    logins.append("CKR_OK")
                    self.assertEqual(s.token.logins(), logins, "one login, the signing's")

            dist = s.tmp / "other" / "dist"
            result = s.release(dist, for_another_key(s) | {"SIGN_KEY": PIV_URI + ";id=%02"},
                               here=True)
            self.assertEqual(result.returncode, 1, result.output)
            self.assertRegex(result.output, r"is not for the key \"Private key for Digital "
                             r"Signature\" on the token \"YubiKey PIV #12345678\"")
            self.assertEqual(s.token.logins(), logins, "refused before any login")

            result = s.release(dist, for_another_key(s) | {"SIGN_KEY": PIV_URI}, here=True)
            self.assertEqual(result.returncode, 1, result.output)
            self.assertRegex(result.output, r"shows nothing of the key \"Private key for "
                             r"Digital Signature\" before login")
            self.assertRegex(result.output, r"(?m)^dist: osslsigncode could not sign \(key "
                             r"values mismatch\)")
            self.assertFalse(dist.exists(), "nothing released")
            self.assertEqual(s.token.logins(), logins + ["CKR_OK"],
                             "the signing's one login, and no wrong PIN")


class KeyIdWithAZeroByte(unittest.TestCase):
    """id=%00%02 is the two-byte id 00 02: the checks and the signing reach
    that key, and not the key of id 02 beside it. (Its releases in this
    process: the rule is the URI's.)"""

    ZERO_TWO = token_fixture.KeyPair(id=b"\x00\x02", private_label="zero-two",
                                     public_label="zero-two")
    TWO = token_fixture.KeyPair(id=b"\x02", private_label="two", public_label="two")

    def test_signs_with_the_two_byte_id_and_refuses_the_other_keys_certificate(self):
        with Setting(self, "zero-byte-id", pairs=(self.ZERO_TWO, self.TWO)) as s:
            uri = f"pkcs11:token={token_fixture.uri_value(s.token.label)};id=%00%02"
            two = s.pki.certs_file(s.pki.issue(
                "two", subject="/CN=Key Two", csr=s.token.request(s.tmp / "two.csr",
                                                                  pair=self.TWO)))
            dist = s.tmp / "dist"
            result = s.release(dist, s.token_settings(SIGN_KEY=uri), here=True)
            self.assertEqual(result.returncode, 0, result.output)
            checked = fixture.verify(dist / "Dunmarro.exe", s.pki.root_cert, s.logs)
            self.assertEqual(checked.returncode, 0, checked.output)
            self.assertEqual(s.token.logins(), ["CKR_OK"])

            result = s.release(s.tmp / "two" / "dist",
                               s.token_settings(SIGN_KEY=uri, SIGN_CERTS=two), here=True)
            self.assertEqual(result.returncode, 1, result.output)
            self.assertRegex(result.output, r'"CN = Key Two", is not for the key id=%00%02 on the'
                             r' token "Dunmarro Release Token"')
            self.assertEqual(s.token.logins(), ["CKR_OK"], "no login for the refused one")


def documented_releases():
    """The fenced `make dist ...` commands of RELEASING.md, each as its
    words."""
    text = (paths.SOURCE_DIR / "RELEASING.md").read_text()
    blocks = re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)
    return [shlex.split(block.replace("\\\n", " ")) for block in blocks
            if block.startswith("make dist ")]


@discover.cost(30)
class DocumentedReleases(unittest.TestCase):
    """RELEASING.md's `make dist` commands, run as they are written, in a
    copy of the Makefile and the release program, the tests taken as done
    (make -o test): each token's example against a SoftHSM token of the
    URI's label holding a key of its label or id (a PIV token's three
    objects for the YubiKey's), its files beside the Makefile under the
    names the example gives them; only the library and the timestamp
    servers are the tests' own."""

    def test_each_example_signs_a_release_that_verifies(self):
        examples = documented_releases()
        self.assertEqual({"token" if any(w.startswith("SIGN_KEY=") for w in words) else "PKCS#12"
                          for words in examples}, {"token", "PKCS#12"},
                         "RELEASING.md shows a make dist example of each way")
        for words in examples:
            settings = dict(word.split("=", 1) for word in words[2:])
            with self.subTest(" ".join(words)), fixture.scratch("documented") as tmp:
                self.run_example(tmp, words, settings)

    def run_example(self, tmp, words, settings):
        from release import uri
        logs = fixture.Logs.of(self)
        tree = fixture.release_tree(tmp / "tree")
        pki = fixture.PKI(tmp / "pki", logs, intermediate=True)
        env = fixture.clean_env(tmp)
        token = None
        if "SIGN_KEY" in settings:
            key = uri.parse(settings["SIGN_KEY"]).path
            piv = key.get("object") == token_fixture.PIV.private_label.encode()
            pair = token_fixture.PIV if piv else token_fixture.KeyPair(
                id=key.get("id", token_fixture.KEY_ID), private_label="release key",
                public_label="release key")
            token = token_fixture.Token(tmp / "token", logs, label=key["token"].decode(),
                                        pairs=(pair,))
            cert = pki.issue("token-signer", csr=token.request(tmp / "token.csr"))
            if pair.certificate_label:
                token.store_certificate(pair, cert)
            shutil.copy(pki.certs_file(cert), tree / settings["SIGN_CERTS"])
            shutil.copy(token.pin_file, tree / settings["SIGN_PIN_FILE"])
            env.update(token.env(spied=True))
        else:
            shutil.copy(pki.signer(), tree / settings["SIGN_PKCS12"])
            shutil.copy(pki.password_file, tree / settings["SIGN_PASSWORD_FILE"])
        shutil.copy(pki.root_cert, tree / settings["SIGN_CA_FILE"])
        with fixture.timestamp_server(pki, logs) as (server, url):
            ours = {"SIGN_PKCS11_MODULE": str(token_fixture.SPY_MODULE),
                    "SIGN_TIMESTAMP_URL": " ".join(
                        url for _ in settings.get("SIGN_TIMESTAMP_URL", "").split())}
            argv = ["-s", "-o", "test", "dist"] + [
                f"{name}={ours.get(name, value)}" for name, value in settings.items()]
            result = fixture.run_make(tree, argv, env, logs)
        self.assertEqual(result.returncode, 0, result.output)
        self.assertIn("verify against", result.stdout)
        checked = fixture.verify(tree / "dist" / "Dunmarro.exe", pki.root_cert, logs,
                                 timestamp="SIGN_TIMESTAMP_URL" in settings)
        self.assertEqual(checked.returncode, 0, checked.output)
        if token:
            self.assertIn(f'with the key on the token "{token.label}"', result.stdout)
            # The PIV example's private key is hidden until the login, as
            # the others' are: one login each, the signing's.
            self.assertEqual(token.logins(), ["CKR_OK"])


def another_root(s):
    root = s.tmp / "another-root.pem"
    s.pki.openssl("req", "-x509", "-newkey", f"rsa:{fixture.KEY_BITS}", "-nodes",
                  "-keyout", s.tmp / "another-root.key", "-out", root,
                  "-days", int(timeouts.CA_LIFE // timeouts.DAY), "-subj", "/CN=Another Root")
    return root


def wrong_pin(s):
    wrong = s.tmp / "wrong-pin"
    wrong.write_text("not the pin\n")
    wrong.chmod(0o600)
    return s.token_settings(SIGN_PIN_FILE=wrong)


def pin_for_all(s):
    pin = s.tmp / "pin-for-all"
    pin.write_bytes(s.token.pin_file.read_bytes())
    pin.chmod(0o644)
    return s.token_settings(SIGN_PIN_FILE=pin)


def two_tokens_of_the_label(s):
    s.token.add_token()
    return s.token_settings()


def not_a_library(s):
    fake = s.tmp / "fake-module.so"
    fake.write_text("not a library\n")
    return s.token_settings(SIGN_PKCS11_MODULE=fake)


def certificate(s, name, **choices):
    return s.token_settings(SIGN_CERTS=s.token_certs(name, **choices))


def for_another_key(s):
    return s.token_settings(SIGN_CERTS=s.pki.certs_file(
        s.pki.issue("another", key=s.pki.key("another"))))


def both_ways(s):
    return s.token_settings(SIGN_PKCS12=s.pki.signer("both"),
                            SIGN_PASSWORD_FILE=s.pki.password_file)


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
        lambda s: s.token_settings(SIGN_PKCS11_MODULE=token_fixture.ENGINE),
        rf"SIGN_PKCS11_MODULE={re.escape(str(token_fixture.ENGINE))} is not a PKCS#11 library that "
        r"loads \(it has no C_GetFunctionList", [], None),
    "no token of that label": (
        lambda s: s.token_settings(SIGN_KEY="pkcs11:token=Another%20Token;object=code-signing"),
        r'no token "Another Token" in SIGN_PKCS11_MODULE=\S+: the tokens there are '
        r'"Dunmarro Release Token"', [], None),
    # A key the token hides until the login may be there: the signing's one
    # login looks, and the PIN is tried no more.
    "no key of that label": (
        lambda s: s.token_settings(SIGN_KEY=s.token.key_uri.replace("object=code-signing",
                                                                    "object=another-key")),
        r"osslsigncode could not sign \(object not found\)", ["CKR_OK"], None),
    # Every attribute of the URI is a condition, checked before the login.
    "a library of another manufacturer": (
        lambda s: s.token_settings(SIGN_KEY=s.token.key_uri + ";library-manufacturer=Nobody"),
        r'SIGN_KEY=\S+ asks for library-manufacturer=Nobody, and SIGN_PKCS11_MODULE=\S+ is '
        r'library-manufacturer "SoftHSM": nothing was logged in to', [], None),
    "a slot id of no token's": (
        lambda s: s.token_settings(SIGN_KEY=s.token.key_uri + ";slot-id=424242"),
        r'no token token "Dunmarro Release Token" slot-id "424242" in SIGN_PKCS11_MODULE=\S+: '
        r'the tokens there are "Dunmarro Release Token" \(token "Dunmarro Release Token", '
        r'slot-id "\d+"\)', [], None),
    "a slot description of no slot's": (
        lambda s: s.token_settings(SIGN_KEY=s.token.key_uri + ";slot-description=Reader%202"),
        r'no token token "Dunmarro Release Token" slot-description "Reader 2" in '
        r'SIGN_PKCS11_MODULE=\S+: the tokens there are "Dunmarro Release Token" \(token '
        r'"Dunmarro Release Token", slot-description "SoftHSM slot ID 0x\w+"\)', [], None),
    "certificate for another key": (
        for_another_key,
        rf"the first certificate of SIGN_CERTS=\S*another-chain\.pem, {SIGNER}, is not for the"
        r' key "code-signing" on the token "Dunmarro Release Token"', [], None),
    "certificate expired": (
        lambda s: certificate(s, "expired", valid=fixture.EXPIRED),
        rf"the certificate {SIGNER} has expired: it was valid until", [], None),
    "certificate not valid yet": (
        lambda s: certificate(s, "future", valid=fixture.NOT_YET_VALID),
        rf"the certificate {SIGNER} is not valid yet: it is valid from", [], None),
    "certificate not for code signing": (
        lambda s: certificate(s, "server", extensions="server_only"),
        rf"the certificate {SIGNER} is not for code signing: its extended key usage does not "
        r"include Code Signing \(it has: TLS Web Server Authentication, TLS Web Client "
        r"Authentication\)", [], None),
    "PIN value in the URI": (
        lambda s: s.token_settings(SIGN_KEY=f"{s.token.key_uri}?pin-value={token_fixture.PIN}"),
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
    "PIN file that others can read": (
        pin_for_all,
        r"the PIN file SIGN_PIN_FILE=\S*pin-for-all can be read or written by others \(mode "
        r"0644\): refused, .*; chmod 600 \S*pin-for-all$", [], None),
    "two tokens of the URI's label": (
        two_tokens_of_the_label,
        r"SIGN_KEY=\S+ fits 2 tokens: \"Dunmarro Release Token\" \(serial \w+\), "
        r"\"Dunmarro Release Token\" \(serial \w+\); add the serial of the one to sign with "
        r"\(serial=SERIAL\)", [], None),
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
        r"the signer's chain does not verify against SIGN_CA_FILE=\S*another-root\.pem: "
        r"nothing was signed", [], None),
}


class BadInput(unittest.TestCase):
    """Each mistake a maintainer can make with a token, a row of its own:
    the release fails with a message naming it, the release in place is as
    it was, the PIN is in no output, and the token saw only the logins the
    row allows (none before the signing: a wrong one brings it closer to
    locking). Each release runs in the test's own process: the rule is the
    release's, not its command line's."""

    @discover.rows(BAD_INPUTS)
    def test_fails_with_its_message_and_leaves_the_release_as_it_was(self):
        for name in discover.selected(BAD_INPUTS):
            settings_of, message, logins, flag = BAD_INPUTS[name]
            with self.subTest(name), Setting(self, "token-bad-input") as s:
                settings = settings_of(s)
                dist = s.tmp / "release" / "dist"
                dist.mkdir(parents=True)
                (dist / "Dunmarro.exe").write_bytes(b"MZ the release before this one")
                (dist / "SHA256SUMS").write_text("0" * 64 + "  Dunmarro.exe\n")
                before = fixture.snapshot(dist)
                if flag:
                    s.token.report(flag)
                result = s.release(dist, settings, here=True)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertRegex(result.output, r"(?m)^\w+: " + message)
                self.assertEqual(fixture.snapshot(dist), before, "the release directory changed")
                self.assertEqual([p.name for p in dist.parent.iterdir()], ["dist"],
                                 "something was left beside the release")
                self.assertEqual(list(s.tmpdir.iterdir()), [])
                self.assertNotIn(token_fixture.PIN, result.output)
                self.assertEqual(s.token.logins(), logins)


# A PKCS#11 library that never answers, as one waiting for a touch does, and
# one that crashes (by a signal that leaves no core file behind).
_HANGING_LIBRARY = """
#include <unistd.h>
int C_GetFunctionList(void **functions) { for (;;) pause(); }
"""
_CRASHING_LIBRARY = """
#include <signal.h>
int C_GetFunctionList(void **functions) { raise(SIGKILL); return 0; }
"""


class LibraryThatFails(unittest.TestCase):
    """The look at the token, in a Python of its own, when the library
    never answers or crashes: refused in words, never a traceback."""

    def setUp(self):
        self.logs = fixture.Logs.of(self)
        self.tmp = self.enterContext(fixture.scratch("failing-library"))
        self.work = self.tmp / "work"
        self.work.mkdir()

    def library(self, name, text):
        source = self.tmp / f"{name}.c"
        source.write_text(text)
        module = self.tmp / f"{name}.so"
        fixture.run(["cc", "-shared", "-fPIC", "-o", module, source], self.logs)
        return module

    def inspect(self, module, limit):
        from release import token, uri
        from release.errors import Refused
        with self.assertRaises(Refused) as raised:
            token.inspect(module, uri.parse("pkcs11:token=T;object=K"), limit, self.work)
        return str(raised.exception)

    def test_the_look_at_the_token_is_refused_once_its_limit_runs_out(self):
        module = self.library("hanging", _HANGING_LIBRARY)
        started = time.monotonic()
        said = self.inspect(module, timeouts.Limit("a test's", 1.0))
        took = time.monotonic() - started
        self.assertEqual(said, f"the PKCS#11 library SIGN_PKCS11_MODULE={module} did not answer "
                               "within 1 seconds")
        self.assertGreaterEqual(took, 1.0)
        self.assertLess(took, timeouts.COMMAND)

    def test_a_library_that_crashes_is_named_with_its_signal(self):
        module = self.library("crashing", _CRASHING_LIBRARY)
        self.assertEqual(self.inspect(module, timeouts.Limit("a test's", timeouts.COMMAND)),
                         f"could not look at the tokens of SIGN_PKCS11_MODULE={module} (killed "
                         "by SIGKILL): (no output)")


class TokenSignedUnderWine(unittest.TestCase):
    """Windows' own verifier on the token-signed release, and the signed
    tool at work."""

    # A clone of the 32-bit base prefix.
    ctest_fixtures = ("win32.wine.base",)

    @classmethod
    def setUpClass(cls):
        with Setting(cls, "token-wine") as s:
            dist = s.tmp / "dist"
            result = s.release(dist, s.token_settings(), spied=False)
            if result.returncode != 0:
                raise AssertionError("signing failed: " + result.output)
            with winelib.WinePrefix(cls) as wine:
                cls.probe = fixture.ask_verifier(wine, dist / "Dunmarro.exe", "token-signed")
                cls.ran = fixture.run_over_a_marker(wine, dist / "Dunmarro.exe")

    def test_verifier_accepts_it_and_names_the_publisher(self):
        status, records = self.probe
        self.assertEqual(status, 0, records)
        self.assertEqual(int(records["trust"], 16), fixture.TRUST_SUCCESS, records)
        self.assertEqual(records.get("publisher"), fixture.SIGNER_NAME)
        # The signer and the intermediate, both from the signature: the
        # test root is in no store of the prefix, so the chain Wine builds
        # ends below it (Windows goes on to the root in its store).
        self.assertEqual(records.get("chain"), "2", records)

    def test_signed_tool_removes_the_marker(self):
        fixture.assert_did_its_work(self, self.ran)


if __name__ == "__main__":
    unittest.main()
