"""The signed release as Windows' own Authenticode verifier sees it, under
Wine: WinVerifyTrust (the call behind the elevation prompt's publisher
line) finds no signature in the unsigned file, accepts the signed one and
rejects it once one byte of its code is changed; the signed tool still runs
and removes the reboot marker."""

import unittest

from harness import paths, timeouts, wine as winelib

import signing_fixture as fixture

CTEST_LABELS = ("release", "wine")
# The release made once per suite run, and the signatures beside it.
CTEST_FIXTURES = ("release.signed",)
# The prefix's clone and server, five probes and one run of the tool.
CTEST_TIMEOUT = timeouts.outer(3 * timeouts.COMMAND, 6 * timeouts.RUN)
ON_WINE = True

TRUST_SUCCESS = fixture.TRUST_SUCCESS
TRUST_E_NOSIGNATURE = 0x800B0100
TRUST_E_BAD_DIGEST = 0x80096010

# Wine hands back the program name, which the signature holds in its
# 8-bit form, as if each two of its bytes were one big-endian UTF-16 unit;
# Windows decodes it to the text itself.
PROGRAM_NAME_AS_WINE_READS_IT = fixture.PROGRAM_NAME.encode("ascii").decode("utf-16-be")


def under_wine(wine, probed, tool):
    """Everything this module asks of Wine, in one prefix: the verifier's
    answer for each file of `probed` ({name: path}), and one run of `tool`
    over a planted marker."""
    answers = {name: fixture.ask_verifier(wine, path, name) for name, path in probed.items()}
    return answers, fixture.run_over_a_marker(wine, tool)


class SignedReleaseUnderWine(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        made = fixture.SignedRelease.read()
        with winelib.WinePrefix(cls) as wine:
            probed = {
                "unsigned": paths.tool(),
                "signed": made.exe,
                "one code byte changed": fixture.one_code_byte_changed(
                    made.exe, wine.output("changed.exe"))[0],
                # Signatures that the release refuses to make, made straight with
                # osslsigncode: what Wine says of certificates Windows rejects.
                "not for code signing": made.signature("not for code signing"),
                "expired": made.signature("expired"),
            }
            cls.answers, cls.ran = under_wine(wine, probed, made.exe)

    def answer(self, name):
        status, records = self.answers[name]
        self.assertEqual(status, 0, f"the probe failed on the {name} file: {records}")
        self.assertIn("trust", records, records)
        return int(records["trust"], 16), records

    def test_verifier_finds_no_signature_a_good_one_and_a_broken_one(self):
        for name, expected in (("unsigned", TRUST_E_NOSIGNATURE),
                               ("signed", TRUST_SUCCESS),
                               ("one code byte changed", TRUST_E_BAD_DIGEST)):
            with self.subTest(name):
                code, records = self.answer(name)
                self.assertEqual(code, expected, f"{code:#010x}: {records}")

    def test_publisher_and_program_name_the_prompt_would_show(self):
        _, records = self.answer("signed")
        self.assertEqual(records.get("publisher"), fixture.SIGNER_NAME)
        self.assertIn(records.get("program"),
                      (fixture.PROGRAM_NAME, PROGRAM_NAME_AS_WINE_READS_IT))
        # The signer and the test CA.
        self.assertEqual(records.get("chain"), "2")

    def test_wine_lets_through_certificates_that_windows_rejects(self):
        # Wine does not check the certificate chain: neither the root (the
        # test CA is in no store of the prefix), nor the usage, nor the
        # dates. Windows answers CERT_E_UNTRUSTEDROOT, CERT_E_WRONG_USAGE or
        # CERT_E_EXPIRED; under Wine only the release program's own checks stop them.
        for name in ("not for code signing", "expired"):
            with self.subTest(name):
                code, records = self.answer(name)
                self.assertEqual(code, TRUST_SUCCESS, f"{code:#010x}: {records}")

    def test_signed_tool_runs_and_removes_the_marker(self):
        fixture.assert_did_its_work(self, self.ran)


if __name__ == "__main__":
    unittest.main()
