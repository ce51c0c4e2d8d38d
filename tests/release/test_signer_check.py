"""Setup's check of osslsigncode by what it does: it signs and verifies a
tiny image with a key in a PKCS#12 file and with one on a token, on the
version installed here; a token path that cannot sign fails it, naming
that path; and a stamp of the tools that passed spares the next run."""

import pathlib
import tempfile
import unittest
from unittest import mock

from release import signer_check
from release.errors import Refused

import token_fixture

CTEST_LABELS = ("release", "token")


class SignerCheck(unittest.TestCase):

    def test_this_machines_osslsigncode_signs_both_ways(self):
        signer_check.check()

    def test_a_token_that_cannot_sign_fails_the_check_by_name(self):
        # A library that is no PKCS#11 module: the token's signing fails,
        # as osslsigncode 2.5 did when handed its engine by path.
        with mock.patch.object(signer_check, "SOFTHSM", token_fixture.ENGINE), \
                mock.patch.object(signer_check, "_token", return_value=None):
            with self.assertRaises(Refused) as raised:
                signer_check.check()
        self.assertRegex(str(raised.exception), "^osslsigncode cannot sign with a key on a token: ")

    def test_a_stamp_of_the_same_tools_spares_the_check_and_another_does_not(self):
        with tempfile.TemporaryDirectory() as directory:
            stamp = pathlib.Path(directory) / "checked"
            with mock.patch.object(signer_check, "check") as check:
                self.assertEqual(signer_check.main([str(stamp)]), 0)
                self.assertEqual(signer_check.main([str(stamp)]), 0)
                self.assertEqual(check.call_count, 1)
                stamp.write_text(stamp.read_text().replace("osslsigncode", "another"))
                self.assertEqual(signer_check.main([str(stamp)]), 0)
                self.assertEqual(check.call_count, 2)
                check.side_effect = Refused("cannot")
                stamp.unlink()
                self.assertEqual(signer_check.main([str(stamp)]), 1)
                self.assertFalse(stamp.exists(), "a failed check leaves no stamp")


if __name__ == "__main__":
    unittest.main()
