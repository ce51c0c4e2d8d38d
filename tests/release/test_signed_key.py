"""After a token's key has signed, and before anything is released, the
signature is checked against the first certificate of SIGN_CERTS: the key
the signer found by a label or id the token hid until the login must be
that certificate's. Signed here with osslsigncode and a PKCS#12 file, on a
tiny image, each fault made in the signature itself."""

import os
import unittest
from unittest import mock

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import pkcs12

from asn1crypto import cms

from harness import timeouts

import signing_fixture as fixture

from release import image, settings, signer_check, signing, uri
from release.errors import Refused

CTEST_LABELS = ("release",)


def identity(name):
    return signer_check.throwaway_identity(name, key_size=fixture.KEY_BITS)


class SignatureOfTheTokensKey(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = cls.enterClassContext(fixture.scratch("signed-key"))
        logs = fixture.Logs.of(cls)
        key, cls.cert = identity("Token Signer")
        _, cls.other = identity("Another Signer")
        p12 = cls.tmp / "signer.p12"
        p12.write_bytes(pkcs12.serialize_key_and_certificates(
            b"signer", key, cls.cert, None, serialization.BestAvailableEncryption(b"pass")))
        password = cls.tmp / "pass"
        password.write_text("pass\n")
        unsigned = cls.tmp / "tiny.exe"
        unsigned.write_bytes(signer_check.tiny_image())
        signed = cls.tmp / "signed.exe"
        fixture.osslsigncode(logs, "sign", "-pkcs12", p12, "-readpass", password, "-h",
                             "sha256", "-in", unsigned, "-out", signed,
                             limit=timeouts.COMMAND)
        cls.signed = signed.read_bytes()
        cls.key = settings.TokenKey(None, uri.parse("pkcs11:token=T;object=K"),
                                    cls.tmp / "chain.pem", None)

    def test_without_the_engine_nothing_is_asked_of_the_token(self):
        from cryptography.hazmat.primitives import serialization as pem
        chain = self.tmp / "chain.pem"
        chain.write_bytes(self.cert.public_bytes(pem.Encoding.PEM))
        key = settings.TokenKey("/nonexistent/pkcs11.so", self.key.uri, chain, None)
        with fixture.scratch("no-engine") as engines, \
                mock.patch.dict(os.environ, OPENSSL_ENGINES=str(engines)), \
                self.assertRaises(Refused) as raised:
            signing._token(key, timeouts.COMMAND, self.tmp)
        self.assertEqual(str(raised.exception), f"OpenSSL's pkcs11 engine is not installed "
                                                f"({engines}/pkcs11.so): make setup installs it")

    def test_the_certificates_own_signature_passes(self):
        signing.check_signed(self.signed, self.cert, self.key)

    def test_a_signature_of_another_signer_certificate_is_not_released(self):
        with self.assertRaisesRegex(Refused, r'^the signed file\'s signer certificate, "CN = '
                                             r'Token Signer", is not the first of SIGN_CERTS='
                                             r'\S*chain\.pem, "CN = Another Signer": not '
                                             r'released$'):
            signing.check_signed(self.signed, self.other, self.key)

    def test_a_signature_the_certificates_key_did_not_make_is_not_released(self):
        blob = image.certificate_table(self.signed)[0]
        value = cms.ContentInfo.load(blob)["content"]["signer_infos"][0]["signature"].native
        self.assertEqual(self.signed.count(value), 1)
        altered = self.signed.replace(value, value[:-1] + bytes([value[-1] ^ 1]))
        with self.assertRaisesRegex(Refused, r"^the signature made with SIGN_KEY=pkcs11:token=T;"
                                             r"object=K does not verify with the first "
                                             r"certificate of SIGN_CERTS=\S*chain\.pem, \"CN = "
                                             r"Token Signer\" \(its signer's key did not make "
                                             r"it\): the key the signer found on the token is "
                                             r"not that certificate's; not released$"):
            signing.check_signed(altered, self.cert, self.key)


if __name__ == "__main__":
    unittest.main()
