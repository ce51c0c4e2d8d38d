"""Whose signature a release is, and what it takes to know it: make dist
refuses a certificate the list of release signers does not name (once it
names any), and check-release tells this source's build signed by another
certificate under the same root (status 5, naming it) from the project's,
or from the one CHECK_SIGNER asks for. Neither reaches a network to do it:
a signer whose certificate names a revocation list at a dead address, or
at one that never answers, releases promptly and checks, and revocation is
checked from the revocation list given (SIGN_CRL_FILE) alone."""

import contextlib
import select
import socket
import time
import unittest

from cryptography.hazmat.primitives import hashes

from harness import paths, timeouts
from release import check as checking

import signing_fixture as fixture

CTEST_LABELS = ("release",)
# The PKI, then a handful of releases and checks, one after another.
CTEST_TIMEOUT = timeouts.outer(16 * timeouts.COMMAND, 10 * timeouts.RELEASE)


class Signers(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        cls.addClassCleanup(cls.stack.close)
        cls.tmp = cls.stack.enter_context(fixture.scratch("signers"))
        cls.logs = fixture.Logs.of(cls)
        cls.pki = fixture.PKI(cls.tmp / "pki", cls.logs, intermediate=True)
        cls.ours = cls.pki.issue("ours")
        # Another certificate of the same CA: a signer the root vouches
        # for as much as for ours.
        cls.theirs = cls.pki.issue("theirs", subject="/CN=Someone Else/O=Same CA's customers",
                                   key=cls.pki.key("theirs"))
        cls.listed = fixture.signers_file(cls.tmp / "signers.txt", cls.ours)
        _, cls.tsa_url = cls.stack.enter_context(fixture.timestamp_server(cls.pki, cls.logs))

    def release(self, name, cert, key=None, **settings):
        """A release signed with `cert` (of the signer key, or of the key
        file `key`): the Result and the signed file, and how long it took."""
        work = self.tmp / name
        work.mkdir()
        if key is None:
            p12 = self.pki.signer_from(cert, name)
        else:
            p12 = work / "signer.p12"
            self.pki.openssl("pkcs12", "-export", "-inkey", key, "-in", cert,
                             "-certfile", self.pki.chain_to_root, "-passout",
                             f"file:{self.pki.password_file}", "-out", p12)
        env = fixture.dist_env(work, SIGN_PKCS12=p12, SIGN_PASSWORD_FILE=self.pki.password_file,
                               SIGN_CA_FILE=self.pki.root_cert, SIGN_TIMESTAMP_URL=self.tsa_url,
                               SIGNERS_FILE=self.listed, **settings)
        started = time.monotonic()
        result = fixture.run_dist(paths.tool(), work / "dist", env, self.logs)
        return result, work / "dist" / "Dunmarro.exe", time.monotonic() - started

    def check(self, file, **settings):
        env = fixture.clean_env(self.tmp)
        env.update(SIGN_CA_FILE=str(self.pki.root_cert), SIGNERS_FILE=str(self.listed))
        env.update({k: str(v) for k, v in settings.items()})
        # In this process: the rows are about whose signature passes, not
        # about the command line (test_check_release runs that).
        return fixture.check_in_process(file, env)

    def test_another_signer_under_the_same_root_is_told_apart(self):
        ours, signed, _ = self.release("ours", self.ours)
        self.assertEqual(ours.returncode, 0, ours.output)
        # The same build signed by the other certificate, straight.
        theirs = self.tmp / "theirs.exe"
        p12 = self.tmp / "theirs.p12"
        self.pki.openssl("pkcs12", "-export", "-inkey", self.pki.dir / "theirs.key",
                         "-in", self.theirs, "-passout", f"file:{self.pki.password_file}",
                         "-out", p12)
        fixture.osslsigncode(self.logs, "sign", "-pkcs12", p12, "-readpass",
                             self.pki.password_file, "-ac", self.pki.intermediate_cert,
                             "-h", "sha256", "-in", paths.tool(), "-out", theirs)
        our_print = fixture.certificate(self.ours).fingerprint(hashes.SHA256())
        their_print = fixture.certificate(self.theirs).fingerprint(hashes.SHA256())
        their_text = their_print.hex(":").upper()
        for name, file, settings, status, said in (
                ("ours, listed", signed, {}, checking.THIS_BUILD,
                 r"signed by .*, verified against \"CN = Dunmarro Test CA\" \(SIGN_CA_FILE\), "
                 r"among the project's release signers \(.*signers\.txt\); revocation not "
                 r"checked \(no SIGN_CRL_FILE\)$"),
                ("theirs", theirs, {}, checking.OTHER_SIGNER,
                 r'its signature verifies against "CN = Dunmarro Test CA" \(SIGN_CA_FILE\), but '
                 r'its signer, "CN = Someone Else, O = Same CA\'s customers" \(SHA-256 '
                 rf"fingerprint {their_text}\), is not one of the project's release signers"),
                ("theirs, asked for by hand in lower case without colons", theirs,
                 {"CHECK_SIGNER": their_print.hex()}, checking.THIS_BUILD,
                 rf"the signer CHECK_SIGNER asks for \({their_text}\);"),
                ("ours, another asked for by hand", signed,
                 {"CHECK_SIGNER": their_text}, checking.OTHER_SIGNER,
                 rf"is not the signer CHECK_SIGNER asks for \({their_text}\)$"),
                ("ours, an empty list", signed,
                 {"SIGNERS_FILE": fixture.signers_file(self.tmp / "empty.txt")},
                 checking.OTHER_SIGNER, r"is not the project's: .*empty\.txt lists none yet$"),
        ):
            with self.subTest(name):
                result = self.check(file, **settings)
                self.assertEqual(result.returncode, status, result.output)
                self.assertRegex(result.stdout.strip(), said)
        for name, settings, said in (
                ("a CHECK_SIGNER that is no fingerprint", {"CHECK_SIGNER": our_print.hex()[:-2]},
                 "is not a SHA-256 fingerprint"),
                ("a list with a line that is no fingerprint",
                 {"SIGNERS_FILE": self.tmp / "pki" / "ours.csr"}, "is not a SHA-256 fingerprint")):
            with self.subTest(name):
                result = self.check(signed, **settings)
                self.assertEqual(result.returncode, checking.USAGE, result.output)
                self.assertIn(said, result.stderr)

    def test_make_dist_refuses_a_signer_the_list_does_not_name(self):
        result, signed, _ = self.release("refused", self.theirs, key=self.pki.dir / "theirs.key")
        self.assertEqual(result.returncode, 1, result.output)
        self.assertRegex(result.stderr, r'(?m)^dist: the certificate "CN = Someone Else, O = Same '
                                        r"CA's customers\" \(SHA-256 fingerprint [0-9A-F:]{95}\) "
                                        r"is not among the project's release signers")
        self.assertFalse(signed.parent.exists())

    def test_a_revocation_address_that_is_dead_or_silent_is_never_asked(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(4)
            for name, address in (("dead", fixture.refusing_url()),
                                  ("silent", f"http://127.0.0.1:{silent.getsockname()[1]}/")):
                with self.subTest(name):
                    cert = self.pki.issue(f"cdp-{name}", cdp=address + "ca.crl")
                    fixture.signers_file(self.listed, self.ours, cert)
                    result, signed, took = self.release(
                        f"cdp-{name}", cert, SIGN_TIMESTAMP_TIMEOUT=int(timeouts.RELEASE))
                    self.assertEqual(result.returncode, 0, result.output)
                    self.assertLess(took, timeouts.PROMPT_RELEASE)
                    checked = self.check(signed)
                    self.assertEqual(checked.returncode, checking.THIS_BUILD, checked.output)
            # Nobody so much as connected to it.
            self.assertEqual(select.select([silent], [], [], 0)[0], [])

    def test_a_revocation_list_given_is_the_one_checked(self):
        cert = self.pki.issue("to-revoke")
        fixture.signers_file(self.listed, self.ours, cert)
        result, signed, _ = self.release("before-revocation", cert)
        self.assertEqual(result.returncode, 0, result.output)
        current = self.pki.crl("current")
        checked = self.check(signed, SIGN_CRL_FILE=current)
        self.assertEqual(checked.returncode, checking.THIS_BUILD, checked.output)
        self.assertIn("revocation checked against SIGN_CRL_FILE", checked.stdout)

        revoked = self.pki.crl("revoked", revoked=[cert])
        checked = self.check(signed, SIGN_CRL_FILE=revoked)
        self.assertEqual(checked.returncode, checking.NOT_THIS_BUILD, checked.output)
        self.assertRegex(checked.stdout, r'the certificate "CN = Dunmarro Test Signer, O = '
                                         r'Dunmarro developers" is revoked \(since ')
        result, again, _ = self.release("after-revocation", cert, SIGN_CRL_FILE=revoked)
        self.assertEqual(result.returncode, 1, result.output)
        self.assertRegex(result.stderr, r"(?m)^dist: the signer's chain does not verify against "
                                        r"SIGN_CA_FILE=\S+: nothing was signed \(the certificate "
                                        r'"CN = Dunmarro Test Signer, O = Dunmarro developers" is '
                                        r"revoked")
        self.assertFalse(again.parent.exists())
        # A list of another CA (the root's, not the signer's issuer's) is
        # no check of the signer.
        root_only = fixture.PKI(self.tmp / "root-only", self.logs).crl("root")
        checked = self.check(signed, SIGN_CRL_FILE=root_only)
        self.assertEqual(checked.returncode, checking.NOT_THIS_BUILD, checked.output)
        self.assertIn('no revocation list of "CN = Dunmarro Test Intermediate CA"', checked.stdout)


if __name__ == "__main__":
    unittest.main()
