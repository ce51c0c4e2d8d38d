"""The signer's certificates as the release reads them: a chain out of order,
a certificate or a date that cannot be read (each stops the release, none
is taken to be fine), a PKCS#12 file whose passphrase is wrong told apart
from a file that is not one, and the fingerprint a user compares."""

import base64
import datetime
import hashlib
import pathlib
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from release import certificates
from release.errors import Refused

CTEST_LABELS = ("release",)

NOW = datetime.datetime(2026, 6, 1, 12, 0, 0)
DAY = datetime.timedelta(days=1)


def name(common):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common),
                      x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Dunmarro developers")])


def issue(subject, issuer=None, issuer_key=None, start=NOW - datetime.timedelta(days=1),
          end=NOW + datetime.timedelta(days=1)):
    """A certificate for a new key (P-256: quick to make), and that key."""
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(subject))
            .issuer_name(name(issuer or subject)).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start)
            .not_valid_after(end).sign(issuer_key or key, hashes.SHA256()))
    return cert, key


def pem(*certs):
    return b"".join(c.public_bytes(serialization.Encoding.PEM) for c in certs)


class Certificates(unittest.TestCase):

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.dir = pathlib.Path(directory.name)
        self.root, self.root_key = issue("Root")
        self.signer, self.signer_key = issue("Signer", "Root", self.root_key)
        self.code_signer = (
            x509.CertificateBuilder().subject_name(self.signer.subject)
            .issuer_name(self.signer.issuer).public_key(self.signer_key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(NOW - DAY)
            .not_valid_after(NOW + DAY)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), False)
            .sign(self.root_key, hashes.SHA256()))

    def file(self, file_name, data):
        path = self.dir / file_name
        path.write_bytes(data)
        return path

    def test_a_chain_is_read_in_order_and_refused_out_of_it(self):
        good = self.file("good.pem", pem(self.signer, self.root))
        chain = certificates.read_chain(good, "SIGN_CERTS")
        self.assertEqual(chain, [self.signer, self.root])
        certificates.check_order(chain, "SIGN_CERTS", good)
        backwards = self.file("backwards.pem", pem(self.root, self.signer))
        with self.assertRaisesRegex(
                Refused, r'SIGN_CERTS=\S*backwards\.pem: certificate 1, "CN = Root, O = Dunmarro '
                         r"developers\", is issued by .*put the signer's certificate first"):
            certificates.check_order(certificates.read_chain(backwards, "SIGN_CERTS"),
                                     "SIGN_CERTS", backwards)

    def test_what_cannot_be_read_stops_the_release(self):
        der = bytearray(self.signer.public_bytes(serialization.Encoding.DER))
        # The validity's first time, YYMMDDHHMMSSZ, made a date no calendar has.
        start = (NOW - datetime.timedelta(days=1)).strftime("%y%m%d%H%M%SZ").encode()
        der[der.index(start):der.index(start) + len(start)] = b"261399999999Z"
        bad_date = b"".join((b"-----BEGIN CERTIFICATE-----\n",
                             base64.encodebytes(bytes(der)),
                             b"-----END CERTIFICATE-----\n"))
        # The code-signing usage's SEQUENCE of one OID made a SET: the bytes
        # are whole, their meaning is not.
        usage = bytes.fromhex("300a06082b06010505070303")
        der = bytearray(self.code_signer.public_bytes(serialization.Encoding.DER))
        der[der.index(usage)] = 0x31
        bad_usage = b"".join((b"-----BEGIN CERTIFICATE-----\n",
                              base64.encodebytes(bytes(der)),
                              b"-----END CERTIFICATE-----\n"))
        cases = {
            "no certificate at all": (b"not a certificate\n", r"^SIGN_CERTS=\S*case\.pem holds no "
                                      r"PEM certificate: give the signer's certificate, then "
                                      r"its intermediates$"),
            "a block that is no certificate": (
                b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n",
                r"^SIGN_CERTS=\S*case\.pem: certificate 1 cannot be read \(.+\)$"),
            # Read when the certificate is (Debian 13) or when its date is.
            "a date no calendar has": (bad_date, r"^(SIGN_CERTS=\S*case\.pem: certificate 1 "
                                                 r"cannot be read|the certificate \"CN = Signer, "
                                                 r"O = Dunmarro developers\" has a validity that "
                                                 r"cannot be read) \(.+\)$"),
            # Read when the certificate is or when its extensions are.
            "a usage that cannot be read": (bad_usage, r"^(SIGN_CERTS=\S*case\.pem: certificate 1 "
                                                      r"cannot be read|the certificate \"CN = "
                                                      r"Signer, O = Dunmarro developers\" has "
                                                      r"extensions that cannot be read) \(.+\)$"),
        }
        for case, (data, message) in cases.items():
            with self.subTest(case):
                path = self.file("case.pem", data)
                with self.assertRaisesRegex(Refused, message):
                    for cert in certificates.read_chain(path, "SIGN_CERTS"):
                        certificates.check_dates(cert, NOW)
                        certificates.check_code_signing(cert)

    def test_dates_hold_now_or_the_certificate_is_refused(self):
        certificates.check_dates(self.signer, NOW)
        for case, (start, end, message) in {
                "expired": (-3, -1, "has expired: it was valid until"),
                "not valid yet": (1, 3, "is not valid yet: it is valid from"),
                "ends this very second": (-3, 0, "has expired: it was valid until")}.items():
            with self.subTest(case):
                cert, _ = issue("Signer", start=NOW + datetime.timedelta(days=start),
                                end=NOW + datetime.timedelta(days=end))
                with self.assertRaisesRegex(Refused, r'^the certificate "CN = Signer, O = '
                                                     rf'Dunmarro developers" {message} '
                                                     r"\w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} GMT$"):
                    certificates.check_dates(cert, NOW)

    def test_a_wrong_passphrase_is_told_apart_from_a_file_that_is_not_pkcs12(self):
        p12 = self.file("signer.p12", pkcs12.serialize_key_and_certificates(
            b"signer", self.signer_key, self.signer, [self.root],
            serialization.BestAvailableEncryption(b"right")))
        right, wrong = self.file("right", b"right\n"), self.file("wrong", b"wrong\n")
        cert, others = certificates.read_pkcs12(p12, right)
        self.assertEqual((cert, others), (self.signer, [self.root]))
        with self.assertRaisesRegex(Refused, r"^wrong passphrase: SIGN_PASSWORD_FILE=\S*wrong "):
            certificates.read_pkcs12(p12, wrong)
        not_p12 = self.file("root.pem", pem(self.root))
        with self.assertRaisesRegex(Refused, r"^SIGN_PKCS12=\S*root\.pem is not a PKCS#12 file "
                                             r"with a certificate and its key \(.+\)$"):
            certificates.read_pkcs12(not_p12, right)

    def test_a_pkcs12_file_without_its_key_or_its_certificate_is_refused(self):
        right = self.file("right", b"right\n")
        locked = serialization.BestAvailableEncryption(b"right")
        for case, (key, cert, others, missing) in {
                "a key and no certificate": (self.signer_key, None, None,
                                             "certificate for its key"),
                "certificates and no key": (None, self.signer, [self.root], "key"),
        }.items():
            with self.subTest(case):
                p12 = self.file("case.p12", pkcs12.serialize_key_and_certificates(
                    b"signer", key, cert, others, locked))
                with self.assertRaisesRegex(Refused, rf"^SIGN_PKCS12=\S*case\.p12 is not a PKCS#12 "
                                                     rf"file with a certificate and its key \(it "
                                                     rf"holds no {missing}\)$"):
                    certificates.read_pkcs12(p12, right)

    def test_a_certificate_not_for_code_signing_is_refused_by_its_usages(self):
        for case, usages, has in (
                ("for a server", [ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH],
                 "TLS Web Server Authentication, TLS Web Client Authentication"),
                ("of no usage at all", None, "none"),
                ("of a usage without a name", [x509.ObjectIdentifier("1.2.3.4")], "1.2.3.4"),
                ("for code signing", [ExtendedKeyUsageOID.CODE_SIGNING], None)):
            with self.subTest(case):
                builder = (x509.CertificateBuilder().subject_name(name("Signer"))
                           .issuer_name(name("Root")).public_key(self.signer_key.public_key())
                           .serial_number(1).not_valid_before(NOW).not_valid_after(NOW))
                if usages:
                    builder = builder.add_extension(x509.ExtendedKeyUsage(usages), False)
                cert = builder.sign(self.root_key, hashes.SHA256())
                if has is None:
                    certificates.check_code_signing(cert)
                    continue
                with self.assertRaises(Refused) as raised:
                    certificates.check_code_signing(cert)
                self.assertEqual(str(raised.exception),
                                 'the certificate "CN = Signer, O = Dunmarro developers" is not '
                                 "for code signing: its extended key usage does not include "
                                 f"Code Signing (it has: {has})")

    def test_the_fingerprint_is_the_sha256_of_the_certificate(self):
        digest = hashlib.sha256(self.signer.public_bytes(serialization.Encoding.DER)).hexdigest()
        self.assertEqual(certificates.fingerprint(self.signer).replace(":", "").lower(), digest)
        self.assertEqual(certificates.subject(self.signer), "CN = Signer, O = Dunmarro developers")


if __name__ == "__main__":
    unittest.main()
