"""The release tests' certificate authorities, made once a suite and copied
by each test: a copy is the test's own (what it issues, revokes or signs
stays in it, and its passphrase file is its own), it verifies as the one it
was copied from would, and a test's second authority is not its first one
again. (The tokens are made once a suite in the same way; the token tests
hold a copy to what a token made for the test would do.)"""

import itertools
import os
import pathlib
import unittest
from unittest import mock

from harness import warm
import signing_fixture as fixture
import token_fixture

CTEST_LABELS = ("release",)


class SharedAuthorities(unittest.TestCase):

    def setUp(self):
        self.enterContext(mock.patch.object(fixture, "_pkis_made", itertools.count()))
        self.tmp = self.enterContext(fixture.scratch("shared-pki"))
        self.logs = fixture.Logs.of(self)
        self.shared = self.tmp / "suite"
        self.shared.mkdir(mode=0o700)
        self.enterContext(mock.patch.dict(os.environ,
                                          {warm.SHARED_VARIABLE: str(self.shared)}))

    def as_another_test(self):
        """The counting starts again, as in another test's process."""
        fixture._pkis_made = itertools.count()

    def test_a_copy_is_the_tests_own_and_verifies_as_the_one_it_came_from(self):
        first = fixture.PKI(self.tmp / "first", self.logs, intermediate=True)
        self.as_another_test()
        second = fixture.PKI(self.tmp / "second", self.logs, intermediate=True)
        self.assertEqual(second.root_cert.read_bytes(), first.root_cert.read_bytes())
        self.assertEqual(second.intermediate_cert.read_bytes(),
                         first.intermediate_cert.read_bytes())
        self.assertEqual(second.tsa[1].read_bytes(), first.tsa[1].read_bytes())
        templates = [path for path in (self.shared / "pki").iterdir() if path.is_dir()]
        self.assertEqual(len(templates), 1, templates)
        template_index = (templates[0] / "index.txt").read_text()

        # What the copy issues and revokes is recorded in its own CA.
        signer = second.issue("copy-signer")
        crl = second.crl("copy", revoked=[signer])
        self.assertEqual((templates[0] / "index.txt").read_text(), template_index)
        self.assertNotIn(str(templates[0]), second.config.read_text())
        self.assertIn(str(second.dir), second.config.read_text())
        self.assertTrue(crl.read_text().startswith("-----BEGIN X509 CRL-----"))
        self.assertEqual(second.password_file.stat().st_mode & 0o777, 0o600)
        # Its passphrase is the test's own: the suite's copy holds none.
        self.assertEqual(token_fixture.files_holding(self.shared, fixture.PASSPHRASE.encode(), 0),
                         [])

        # The copy's signer certificate chains to the root the copy holds.
        done = fixture.openssl(self.logs, "verify", "-CAfile", second.root_cert,
                               "-untrusted", second.intermediate_cert, signer, check=False)
        self.assertEqual(done.returncode, 0, done.output)

    def test_a_tests_second_authority_has_a_root_of_its_own(self):
        first = fixture.PKI(self.tmp / "first", self.logs)
        another = fixture.PKI(self.tmp / "another", self.logs)
        self.assertNotEqual(another.root_cert.read_bytes(), first.root_cert.read_bytes())
        self.assertNotEqual(another.signer_key.read_bytes(), first.signer_key.read_bytes())
        # Nor is a root with an intermediate under it the root alone's.
        self.as_another_test()
        with_intermediate = fixture.PKI(self.tmp / "with-intermediate", self.logs,
                                        intermediate=True)
        self.assertNotEqual(with_intermediate.root_cert.read_bytes(),
                            first.root_cert.read_bytes())

    def test_a_test_on_its_own_makes_its_authority_in_its_own_directory(self):
        with mock.patch.dict(os.environ):
            del os.environ[warm.SHARED_VARIABLE]
            alone = fixture.PKI(self.tmp / "alone", self.logs)
        self.assertEqual(list(self.shared.iterdir()), [])
        self.assertTrue(alone.root_key.is_file())


class InTheSuite(unittest.TestCase):

    def test_the_suites_tests_are_given_a_directory_only_this_user_may_enter(self):
        shared = os.environ.get(warm.SHARED_VARIABLE)
        if shared is None:
            self.skipTest("run without the warm interpreter (a test run by hand, say), "
                          "which gives the suite's tests their shared directory")
        status = pathlib.Path(shared).stat()
        self.assertEqual(status.st_mode & 0o777, 0o700)
        self.assertEqual(status.st_uid, os.geteuid())


if __name__ == "__main__":
    unittest.main()
