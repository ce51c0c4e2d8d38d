"""check-release's verifier, rule by rule, on signed files made by hand
(crafted.py): each row a file that is good or wrong in one way, and the
verdict's status and whole line for it. Then every structure of a good
signature cut short, given a wrong tag or a length past its end: each
gets a verdict, never a traceback, and none passes.

In this process, on one PKI made once: a row is about a rule, not about
the command line (test_check_release runs that as a user types it)."""

import datetime
import os
import pathlib
import re
import shutil
import struct
import tempfile
import unittest
import warnings

import pefile
from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.x509.oid import ExtendedKeyUsageOID

from harness import paths
from release import check as checking, image, signature, trust
from release.errors import Refused

import crafted
import signing_fixture as fixture

CTEST_LABELS = ("release",)

# SHA-256's AlgorithmIdentifier, its parameters NULL.
SHA256_NULL = bytes.fromhex("300d06096086480165030402010500")

ROOT = '"CN = Crafted Root, O = Crafted"'
SIGNER = '"CN = Crafted Signer, O = Crafted"'
STAMPED = crafted.SIGNED_AT.strftime("%Y-%m-%d %H:%M:%S UTC")


def scratch(cls):
    """A directory of the class's own, gone after its tests."""
    directory = tempfile.TemporaryDirectory(prefix="dunmarro-verifier-")
    cls.addClassCleanup(directory.cleanup)
    return pathlib.Path(directory.name)


def verified(signer=SIGNER, stamped=f"timestamped {STAMPED}", root=ROOT,
             revocation="revocation not checked (no SIGN_CRL_FILE)"):
    return (f", signed by {signer} ({stamped}), verified against {root} (SIGN_CA_FILE), among "
            f"the project's release signers (SIGNERS); {revocation}")


def not_of_it(reason, signer=SIGNER):
    return f" with its signature taken off, but the signature by {signer} is not of this file: " \
           + reason


def fails(reason, signer=SIGNER, roots=ROOT):
    return (f" with its signature taken off, but the signature by {signer} does not verify "
            f"against {roots} (SIGN_CA_FILE) ({reason})")


def unread(reason):
    return " with its signature taken off, but " + reason


class Verifier(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch(cls)
        cls.logs = fixture.Logs.of(cls)
        cls.this = fixture.source_pattern(cls.logs)
        cls.build_path = paths.tool()
        cls.build = cls.build_path.read_bytes()
        cls.pki = p = crafted.Pki()
        cls.other = crafted.Pki("Other Root")
        # The signer's key, its certificate expired since, but valid when
        # its signature was timestamped.
        cls.outlived = p.issued("Crafted Signer", p.signer_key,
                                start=crafted.NOW - 30 * crafted.DAY,
                                end=crafted.NOW - datetime.timedelta(minutes=30))
        cls.roots = cls.file("root.pem", crafted.pem(p.root))
        cls.signers = cls.file("signers.txt", "".join(
            f"{fixture_fingerprint(c)}  # {c.subject.rfc4514_string()}\n"
            for c in (p.signer, p.rsa_signer, cls.both_certificate(), cls.outlived)).encode())

    @classmethod
    def file(cls, file_name, data):
        path = cls.tmp / file_name
        path.write_bytes(data)
        return path

    @classmethod
    def both_certificate(cls):
        """The signer's key, certified for code signing and time stamping
        both: a signer that could timestamp its own signature."""
        if not hasattr(cls, "_both"):
            cls._both = cls.pki.issued("Crafted Both", cls.pki.signer_key, usages=(
                ExtendedKeyUsageOID.CODE_SIGNING, ExtendedKeyUsageOID.TIME_STAMPING),
                usages_critical=True)
        return cls._both

    def check(self, data, ca=True, crl=None, roots=None):
        """check-release of `data` as Dunmarro.exe, as make check-release
        asks it: (status, line after "Dunmarro.exe is THIS")."""
        directory = pathlib.Path(tempfile.mkdtemp(dir=self.tmp))
        file = directory / "Dunmarro.exe"
        file.write_bytes(data)
        environ = fixture.clean_env(self.tmp)
        environ["SIGNERS_FILE"] = str(self.signers)
        if ca:
            environ["SIGN_CA_FILE"] = str(roots or self.roots)
        if crl is not None:
            environ["SIGN_CRL_FILE"] = str(self.file(f"crl-{id(crl)}.pem", crl))
        with warnings.catch_warnings():
            # Debian 13's python3-cryptography deprecates what Debian 12's
            # has alone: the verifier uses the newer where it is there.
            warnings.simplefilter("error", DeprecationWarning)
            status, line = checking.check(file, self.build_path, environ)
        shutil.rmtree(directory)
        return status, line

    def assert_verdict(self, found, status, words):
        """`found` is (`status`, the line "Dunmarro.exe is [NOT] THIS" then
        `words`, where <any> stands for any text and SIGNERS for the
        list's path)."""
        got_status, line = found
        prefix = rf"^Dunmarro\.exe is (NOT )?{self.this}"
        self.assertRegex(line, prefix)
        rest = re.sub(r"\(\S*signers\.txt\)", "(SIGNERS)", re.sub(prefix, "", line))
        pattern = re.escape(words).replace(re.escape("<any>"), ".+")
        self.assertEqual(got_status, status, line)
        self.assertRegex(rest, f"^{pattern}$")

    def test_each_rule_is_a_verdict_in_its_own_words(self):
        p, build = self.pki, self.build
        other_root_key = ec.generate_private_key(ec.SECP256R1())
        other_root = crafted.issue("Another Root", other_root_key, ca=True)
        # The intermediate of old, under the same name and key, expired;
        # a certificate of a kind not checked here with that name too.
        expired_intermediate = crafted.issue(
            "Crafted Intermediate", p.intermediate_key, p.root, p.root_key, ca=True,
            start=crafted.NOW - 90 * crafted.DAY, end=crafted.NOW - 60 * crafted.DAY)
        # The intermediate's name and key, certified by another root too: a
        # path that goes on from there, and ends nowhere.
        cross_signed = crafted.issue("Crafted Intermediate", p.intermediate_key, self.other.root,
                                     self.other.root_key, ca=True, path_length=0)
        ed_key = ed25519.Ed25519PrivateKey.generate()
        ed_intermediate = crafted.issue("Crafted Intermediate", ed_key, ca=True,
                                        issuer_name=p.root.subject, issuer_key=ed_key)
        both = self.both_certificate()
        loose_tsa = p.issued("Crafted Authority", p.tsa_key,
                             usages=(ExtendedKeyUsageOID.TIME_STAMPING,), usages_critical=False)
        root_tsa = crafted.issue("Crafted Root Authority", p.tsa_key, p.root, p.root_key,
                                 usages=(ExtendedKeyUsageOID.TIME_STAMPING,),
                                 usages_critical=True)
        outlived = self.outlived
        another_key = ec.generate_private_key(ec.SECP256R1())
        pss_sha384 = {"algorithm": "rsassa_pss", "parameters": {
            "hash_algorithm": {"algorithm": "sha384"},
            "mask_gen_algorithm": {"algorithm": "mgf1", "parameters": {"algorithm": "sha384"}},
            "salt_length": 32, "trailer_field": "trailer_field_bc"}}
        good = crafted.signed_data(build, p)
        counter = cms.SignerInfo({
            "version": "v1", "sid": crafted.signer_id(p.tsa),
            "digest_algorithm": {"algorithm": "sha256"},
            "signed_attrs": [crafted.signed_attribute("signing_time", cms.Time({
                "utc_time": crafted.SIGNED_AT.replace(tzinfo=datetime.timezone.utc)}))],
            "signature_algorithm": {"algorithm": "sha256_ecdsa"}, "signature": b"\x30\x00"})
        token = crafted.token(b"value", p)
        current = crafted.crl(p.intermediate, p.intermediate_key)
        revoked_tsa = crafted.crl(p.intermediate, p.intermediate_key, [p.tsa])
        revoked_signer = crafted.crl(p.intermediate, p.intermediate_key, [p.signer])
        stale = crafted.crl(p.intermediate, p.intermediate_key,
                            next_update=crafted.NOW - crafted.DAY)
        both_roots = self.file("roots.pem", crafted.pem(other_root, p.root))
        rsa_signer = '"CN = Crafted RSA Signer, O = Crafted"'
        rows = {
            "an ECDSA signer, timestamped": (crafted.sign(build, p), {}, 0, verified()),
            "an RSA signer, PKCS #1 v1.5": (
                crafted.sign(build, p, key=p.rsa_key, cert=p.rsa_signer), {}, 0,
                verified(rsa_signer)),
            "an RSA signer, PSS": (
                crafted.sign(build, p, key=p.rsa_key, cert=p.rsa_signer, pss=True), {}, 0,
                verified(rsa_signer)),
            "RSA-PSS of another digest than the signer's": (
                crafted.sign(build, p, key=p.rsa_key, cert=p.rsa_signer, algorithm=pss_sha384),
                {}, 1, not_of_it("its RSA-PSS parameters (sha384, mgf1 with sha384) are not "
                                 "checked here", rsa_signer)),
            "a token naming its authority by SHA-1 (ESS version 1)": (
                crafted.sign(build, p, token_options={"ess": "v1"}), {}, 0, verified()),
            "no timestamp": (crafted.sign(build, p, stamp=False), {}, 0,
                             verified(stamped="no timestamp")),
            "a signer expired since, timestamped within its validity": (
                crafted.sign(build, p, cert=outlived, certs=[outlived, p.intermediate]), {}, 0,
                verified()),
            "a signer expired, not timestamped": (
                crafted.sign(build, p, cert=outlived, certs=[outlived, p.intermediate],
                             stamp=False), {}, 1,
                fails(f'the certificate {SIGNER} was not valid at <any>')),
            "several roots, the chain reaching the second": (
                crafted.sign(build, p), {"roots": both_roots}, 0, verified()),
            "several roots, the chain reaching neither": (
                crafted.sign(build, self.other, stamp=False), {"roots": both_roots}, 1,
                fails('"CN = Crafted Intermediate, O = Crafted" is issued by "CN = Other Root, '
                      'O = Crafted", which is neither a root given nor among the certificates '
                      "the signature carries",
                      roots=f'any of the 2 roots "CN = Another Root, O = Crafted", {ROOT}')),
            "an expired copy of the intermediate before the renewed one": (
                crafted.sign(build, p, certs=[p.signer, expired_intermediate, p.intermediate]),
                {}, 0, verified()),
            "the intermediate under a root not given, before it under the root": (
                crafted.sign(build, p, certs=[p.signer, cross_signed, p.intermediate]), {}, 0,
                verified()),
            "an Ed25519 certificate with the intermediate's name before it": (
                crafted.sign(build, p, certs=[p.signer, ed_intermediate, p.intermediate]), {}, 0,
                verified()),
            "only the expired intermediate": (
                crafted.sign(build, p, certs=[p.signer, expired_intermediate]), {}, 1,
                fails('the certificate "CN = Crafted Intermediate, O = Crafted" was not valid at '
                      '<any>')),
            "a certificate that cannot be read in the signature's bag": (
                crafted.sign(build, p, certs=[p.signer, crafted.unreadable(p.root),
                                              p.intermediate]), {}, 0, verified()),
            "a certificate that cannot be read in the token's bag": (
                crafted.sign(build, p, token_options={"certs": [
                    p.tsa, crafted.unreadable(p.root), p.intermediate]}), {}, 0, verified()),
            "a signer's certificate that cannot be read": (
                crafted.sign(build, p, certs=[crafted.unreadable(p.signer), p.intermediate]),
                {}, 1, unread("Dunmarro.exe's signature's signer certificate cannot be read "
                              r"(<any>)")),
            "no signer's certificate": (
                crafted.sign(build, p, certs=[p.intermediate]), {}, 1,
                unread("Dunmarro.exe's signature does not hold its signer's certificate")),
            "another image's digest": (
                crafted.sign(build, p, image_hash=build[:-512]), {}, 1,
                not_of_it("the image's digest is not the one it signed")),
            "signed attributes of other content": (
                crafted.sign(build, p, message_digest=bytes(32)), {}, 1,
                not_of_it("its signed attributes are not of the content it carries")),
            "a signature another key made": (
                crafted.sign(build, p, key=another_key), {}, 1,
                not_of_it("its signer's key did not make it")),
            "1,100 bytes of anyone's after the signature in its entry": (
                crafted.with_table(build, crafted.entry(good + b"\xff" * 1100)), {}, 1,
                unread(f"Dunmarro.exe's signature is followed by "
                       f"{1100 + (-(len(good) + 1100) % 8)} bytes in its certificate "
                       "entry that are not all zeros: only the zeros up to the next 8-byte "
                       "boundary may follow it")),
            "eight zeros after the signature in its entry": (
                crafted.with_table(build, crafted.entry(good + bytes(8))),
                {}, 1, unread(f"Dunmarro.exe's signature is followed by "
                              f"{8 + (-len(good) % 8)} bytes in its "
                              "certificate entry: only the zeros up to the next 8-byte boundary "
                              "may follow it")),
            "a second WIN_CERTIFICATE of other bytes": (
                crafted.with_table(build, crafted.entry(good) + crafted.entry(os.urandom(100))),
                {}, 1, unread("Dunmarro.exe's certificate table holds 2 entries: a signed file "
                              "has one signature")),
            "an entry of revision 1.0": (
                crafted.with_table(build, crafted.entry(good, revision=0x0100)), {}, 1,
                unread("Dunmarro.exe's certificate table holds an entry of revision 0x0100, "
                       "type 2: not an Authenticode signature")),
            "an entry that is no DER": (
                crafted.with_table(build, crafted.entry(b"\x04\x02no")), {}, 1,
                unread("Dunmarro.exe's certificate entry holds no DER signature (it starts with "
                       "04026e6f)")),
            "a signature longer than its entry": (
                crafted.with_table(build, crafted.entry(good[:-40])), {}, 1,
                unread(f"Dunmarro.exe's signature claims {len(good)} bytes, of the "
                       f"{len(good) - 40 + (-(len(good) - 32) % 8)} in its certificate entry")),
            "MD5 named as SignedData's digest algorithm": (
                crafted.sign(build, p, digest_algorithms=["md5"]), {}, 1,
                not_of_it("it names the digest algorithms md5, and its signer uses sha256")),
            "MD5 named beside the signer's digest": (
                crafted.sign(build, p, digest_algorithms=["sha256", "md5"]), {}, 1,
                # A SET: in DER, its elements in the order of their bytes.
                not_of_it("it names the digest algorithms md5, sha256, and its signer uses "
                          "sha256")),
            "an RSA signature algorithm for an ECDSA key": (
                crafted.sign(build, p, algorithm="sha256_rsa"), {}, 1,
                not_of_it("its signature algorithm (sha256_rsa) does not fit its key (EC)")),
            "a signature algorithm of another digest": (
                crafted.sign(build, p, algorithm="sha384_ecdsa"), {}, 1,
                not_of_it("its signature algorithm (sha384_ecdsa) names another digest than its "
                          "signer's (sha256)")),
            "a signer for code signing and time stamping that timestamps itself": (
                crafted.sign(build, p, cert=both, certs=[both, p.intermediate], token_options={
                    "key": p.signer_key, "cert": both,
                    "at": crafted.NOW - 40 * crafted.DAY}), {}, 1,
                fails('its timestamp does not verify: the certificate "CN = Crafted Both, O = '
                      "Crafted\" is no timestamp authority's: its extended key usage must be "
                      "Time Stamping alone, marked critical (it has: Code Signing, Time "
                      "Stamping)", '"CN = Crafted Both, O = Crafted"')),
            "an authority whose usage is not critical": (
                crafted.sign(build, p, token_options={"cert": loose_tsa}), {}, 1,
                fails('its timestamp does not verify: the certificate "CN = Crafted Authority, '
                      "O = Crafted\" is no timestamp authority's: its extended key usage must be "
                      "Time Stamping alone, marked critical (it has: Time Stamping, not "
                      "critical)")),
            "a token without the signing-certificate attribute": (
                crafted.sign(build, p, token_options={"ess": None}), {}, 1,
                fails("its timestamp does not verify: it names no signing certificate (the "
                      "signing-certificate attribute RFC 3161 asks for)")),
            "a token naming another certificate": (
                crafted.sign(build, p, token_options={"ess": "other"}), {}, 1,
                fails("its timestamp does not verify: it names another signing certificate "
                      "than the one that signed it")),
            "a timestamp of other data": (
                crafted.sign(build, p, token_options={"imprint": bytes(32)}), {}, 1,
                fails("its timestamp does not verify: it is a timestamp of other data: its "
                      "imprint is not the digest of this signature")),
            "an authority of another root": (
                crafted.sign(build, p, token_options={
                    "key": self.other.tsa_key, "cert": self.other.tsa,
                    "certs": [self.other.tsa, self.other.intermediate]}), {}, 1,
                fails('its timestamp does not verify: "CN = Crafted Intermediate, O = Crafted" '
                      'is issued by "CN = Other Root, O = Crafted", which is neither a root '
                      "given nor among the certificates the signature carries")),
            "a timestamp attribute that holds no token": (
                crafted.sign(build, p, unsigned=[crafted.attribute(crafted.RFC3161_TIMESTAMP,
                                                                   b"\x02\x01\x05")]), {}, 1,
                unread("Dunmarro.exe's signature cannot be read (its timestamp attribute "
                       "holds no token that can be read (<any>))")),
            "a timestamp attribute of two tokens": (
                crafted.sign(build, p, unsigned=[crafted.attribute(
                    crafted.RFC3161_TIMESTAMP, token, token)]), {}, 1,
                unread("Dunmarro.exe's signature cannot be read (its timestamp attribute "
                       "holds 2 values, not one token)")),
            "an older countersignature": (
                crafted.sign(build, p, unsigned=[crafted.attribute("1.2.840.113549.1.9.6",
                                                                   counter)]), {}, 1,
                fails("its timestamp does not verify: its timestamp is a countersignature of "
                      "the older kind, which is not checked here")),
            "a revocation list of the intermediate, nothing revoked": (
                crafted.sign(build, p), {"crl": current}, 0, verified(
                    revocation="revocation checked against SIGN_CRL_FILE (the signer's "
                               "certificate and the timestamp authority's)")),
            "a list of the intermediate, the authority under the root": (
                crafted.sign(build, p, token_options={"cert": root_tsa, "certs": [root_tsa]}),
                {"crl": current}, 0, verified(
                    revocation="revocation checked against SIGN_CRL_FILE (the signer's "
                               "certificate; not the timestamp authority's: no list given is "
                               "of its issuer)")),
            "a list, no timestamp": (
                crafted.sign(build, p, stamp=False), {"crl": current}, 0, verified(
                    stamped="no timestamp",
                    revocation="revocation checked against SIGN_CRL_FILE (the signer's "
                               "certificate)")),
            "the timestamp authority revoked": (
                crafted.sign(build, p), {"crl": revoked_tsa}, 1,
                fails('its timestamp does not verify: the certificate "CN = Crafted Authority, '
                      'O = Crafted" is revoked (since <any>, by the revocation list of "CN = '
                      'Crafted Intermediate, O = Crafted")')),
            "the signer revoked": (
                crafted.sign(build, p, stamp=False), {"crl": revoked_signer}, 1,
                fails(f"the certificate {SIGNER} is revoked (since <any>, by the revocation list "
                      'of "CN = Crafted Intermediate, O = Crafted")')),
            "a list out of date": (
                crafted.sign(build, p, stamp=False), {"crl": stale}, 1,
                fails('the revocation list of "CN = Crafted Intermediate, O = Crafted" given '
                      "(SIGN_CRL_FILE) is out of date: its next update was due <any>")),
            "no root, a timestamp of other data by an unknown authority": (
                crafted.sign(build, p, token_options={
                    "imprint": bytes(32), "key": self.other.tsa_key, "cert": self.other.tsa,
                    "at": datetime.datetime(2001, 1, 1)}), {"ca": False}, 3,
                f", signed in the name of {SIGNER} (SHA-256 fingerprint "
                f"{fixture_fingerprint(p.signer)}; its timestamp, not checked, claims "
                "2001-01-01 00:00:00 UTC); its chain was not verified: give SIGN_CA_FILE=FILE, "
                "the root the signer's certificate chains to"),
            "no root, a revocation list": (
                crafted.sign(build, p, stamp=False), {"ca": False, "crl": revoked_signer}, 3,
                f", signed in the name of {SIGNER} (SHA-256 fingerprint "
                f"{fixture_fingerprint(p.signer)}, no timestamp); its chain was not verified: "
                "give SIGN_CA_FILE=FILE, the root the signer's certificate chains to; "
                "SIGN_CRL_FILE was not used: revocation is checked along the chain to a root"),
        }
        for name, (data, settings, status, words) in rows.items():
            with self.subTest(name):
                self.assert_verdict(self.check(data, **settings), status, words)

    def test_a_file_much_larger_than_the_build_is_not_read(self):
        data = crafted.sign(self.build, self.pki)
        path = self.tmp / "large" / "Dunmarro.exe"
        path.parent.mkdir()
        size = len(self.build) + checking.LARGEST_SIGNATURE + 1
        with open(path, "wb") as out:
            out.write(data)
            out.truncate(size)  # sparse: nothing of it is in memory or on disk
        environ = dict(fixture.clean_env(self.tmp), SIGN_CA_FILE=str(self.roots),
                       SIGNERS_FILE=str(self.signers))
        status, line = checking.check(path, self.build_path, environ)
        self.assertEqual(status, checking.NOT_THIS_BUILD)
        self.assertRegex(line, rf"^Dunmarro\.exe is NOT {self.this}: it is {size} bytes, more "
                               rf"than the build \({len(self.build)} bytes\) and the largest "
                               rf"signature \({checking.LARGEST_SIGNATURE} bytes\) together, "
                               r"and was not read$")
        # One byte less is read, and is not this build either.
        with open(path, "r+b") as out:
            out.truncate(size - 1)
        status, line = checking.check(path, self.build_path, environ)
        self.assertEqual(status, checking.NOT_THIS_BUILD)
        self.assertNotIn("was not read", line)

    def test_every_structure_made_wrong_gets_a_verdict(self):
        # Each TLV of a good signature (and of the token inside it): its
        # tag changed, its length one past the end it has, the signature
        # cut short just after its header. None passes, none raises.
        p = self.pki
        blob = crafted.signed_data(self.build, p)
        roots = [p.root], '"CN = Crafted Root, O = Crafted"'
        wanted = {fixture_fingerprint(p.signer)}, "the project's"
        seen = set()
        for at, header, length, constructed in crafted.tlvs(blob):
            tag = blob[at]
            variants = {
                "tag": blob[:at] + bytes([tag ^ (0x01 if tag != 0x05 else 0x02)]) + blob[at + 1:],
                "cut": blob[:at + header],
            }
            if header == 2 and length < 0x7F:
                variants["length"] = blob[:at + 1] + bytes([length + 1]) + blob[at + 2:]
            for kind, wrong in variants.items():
                data = crafted.with_table(self.build, crafted.entry(wrong), checksum=False)
                with self.subTest(at=at, kind=kind):
                    status, line = checking.signed_verdict(data, "Dunmarro.exe", "THIS", roots,
                                                           wanted, [])
                    self.assertEqual(status, checking.NOT_THIS_BUILD, line)
                    self.assertEqual(len(line.splitlines()), 1, line)
                    seen.add(line.split(" with its signature taken off, but ", 1)[-1])
        self.assertGreater(len(crafted.tlvs(blob)), 100, "the walk went through the signature")
        # Each says what is wrong in the verifier's own words: a reason
        # reworded, or one that lost its words, is not one of these.
        unsaid = sorted(reason for reason in seen
                        if not any(re.fullmatch(form, reason) for form in BROKEN_SIGNATURE_SAYS))
        self.assertEqual(unsaid, [], "reasons in none of the verifier's words")


# What the verifier says of a signature made wrong at one of its
# structures, after "..., but ".
_SIGNER = r'the signature by "[^"]+"'
BROKEN_SIGNATURE_SAYS = (
    r"Dunmarro\.exe's certificate entry holds no DER signature \(it starts with [0-9a-f]+\)",
    r"Dunmarro\.exe's signature cannot be read \(.+\)",
    r"Dunmarro\.exe's signature claims \d+ bytes, of the \d+ in its certificate entry",
    r"Dunmarro\.exe's signature does not hold its signer's certificate",
    r"Dunmarro\.exe's signature's signer certificate cannot be read \(.+\)",
    r"Dunmarro\.exe's signature's signer holds \d+ bytes that are none of its fields",
    _SIGNER + r' does not verify against "[^"]+" \(SIGN_CA_FILE\) \(.+\)',
    _SIGNER + r" is not of this file: it cannot be read \(.+\)",
    _SIGNER + r" is not of this file: its signed attributes are not of the content it carries",
)


def fixture_fingerprint(cert):
    from release import certificates
    return certificates.fingerprint(cert)


class TheCheckAskedWrongly(unittest.TestCase):
    """What check-release refuses before it looks at a signature: status
    2, one line naming the setting or the file."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch(cls)
        cls.pki = crafted.Pki()
        cls.signed = cls.tmp / "Dunmarro.exe"
        cls.signed.write_bytes(crafted.sign(paths.tool().read_bytes(), cls.pki))

    def test_each_wrong_setting_is_refused_by_name(self):
        t = self.tmp
        garbage = t / "garbage.pem"
        garbage.write_bytes(b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n"
                            b"-----END CERTIFICATE-----\n")
        not_crl = t / "not-a-crl.pem"
        not_crl.write_bytes(b"no list here\n")
        for name, built, settings, message in (
                ("without the build it compares with", t / "nowhere" / "Dunmarro.exe", {},
                 f"the build of this source is missing: {t / 'nowhere' / 'Dunmarro.exe'}"),
                ("a revocation list file that cannot be read", paths.tool(),
                 {"SIGN_CRL_FILE": str(t)},
                 f"revocation list file not readable: SIGN_CRL_FILE={t} (Is a directory)"),
                ("a revocation list file that holds none", paths.tool(),
                 {"SIGN_CRL_FILE": str(not_crl)},
                 f"SIGN_CRL_FILE={not_crl} holds no revocation list that can be read (PEM or "
                 "DER)"),
                ("a root file whose certificate cannot be read", paths.tool(),
                 {"SIGN_CA_FILE": str(garbage)},
                 f"SIGN_CA_FILE={garbage}: certificate 1 cannot be read (<any>)"),
        ):
            with self.subTest(name):
                environ = dict(fixture.clean_env(t), **settings)
                with self.assertRaises(checking.Usage) as raised:
                    checking.check(self.signed, built, environ)
                pattern = re.escape(message).replace(re.escape("<any>"), ".+")
                self.assertRegex(str(raised.exception), f"^{pattern}$")


class TheProjectsSigners(unittest.TestCase):
    """The list of release signers and CHECK_SIGNER, each refusal in its
    words."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = scratch(cls)
        cls.pki = crafted.Pki()

    def test_a_list_or_a_fingerprint_that_is_none_is_refused(self):
        listed = self.tmp / "signers.txt"
        listed.write_text(f"# ours\n{fixture_fingerprint(self.pki.signer)}  # the signer\n"
                          "not a fingerprint  # a line a hand got wrong\n")
        for name, environ, words in (
                ("a list that cannot be read", {"SIGNERS_FILE": str(self.tmp)},
                 f"the list of release signers cannot be read: SIGNERS_FILE={self.tmp} (Is a "
                 "directory)"),
                ("a line that is no fingerprint", {"SIGNERS_FILE": str(listed)},
                 f"{listed}:3 is not a SHA-256 fingerprint: not a fingerprint"),
        ):
            with self.subTest(name):
                with self.assertRaises(Refused) as raised:
                    trust.listed(environ)
                self.assertEqual(str(raised.exception), words)
        with self.assertRaises(Refused) as raised:
            trust.asked_signer({"CHECK_SIGNER": "AB:CD"})
        self.assertEqual(str(raised.exception), "CHECK_SIGNER=AB:CD is not a SHA-256 fingerprint "
                                                "(64 hex digits, colons allowed)")
        digits = fixture_fingerprint(self.pki.signer).replace(":", "").lower()
        self.assertEqual(trust.asked_signer({"CHECK_SIGNER": digits}),
                         fixture_fingerprint(self.pki.signer))

    def test_make_dist_refuses_a_signer_the_list_does_not_name(self):
        listed = self.tmp / "listed.txt"
        listed.write_text(f"{fixture_fingerprint(self.pki.signer)}\n")
        notes = []
        trust.check_listed(self.pki.signer, {"SIGNERS_FILE": str(listed)}, notes.append)
        self.assertEqual(notes, [])
        other = fixture_fingerprint(self.pki.rsa_signer)
        with self.assertRaises(Refused) as raised:
            trust.check_listed(self.pki.rsa_signer, {"SIGNERS_FILE": str(listed)}, notes.append)
        self.assertEqual(str(raised.exception), (
            f'the certificate "CN = Crafted RSA Signer, O = Crafted" (SHA-256 fingerprint '
            f"{other}) is not among the project's release signers ({listed}): a release it "
            "signed would fail every check-release. If it is the project's new certificate, add "
            f"its line to that list first: {other}  # CN = Crafted RSA Signer, O = Crafted"))
        empty = self.tmp / "empty.txt"
        empty.write_text("# none yet\n")
        trust.check_listed(self.pki.rsa_signer, {"SIGNERS_FILE": str(empty)}, notes.append)
        self.assertEqual(notes, [
            f"{empty} lists no release signer yet: check-release passes the project's releases "
            "only once it does; add this certificate's line to it and commit it before "
            f"publishing: {other}  # CN = Crafted RSA Signer, O = Crafted"])

class TheVerifiersParts(unittest.TestCase):
    """What the verifier's parts refuse that no file in the table above
    reaches by itself."""

    @classmethod
    def setUpClass(cls):
        cls.pki = crafted.Pki()
        cls.build = paths.tool().read_bytes()

    def test_an_unsigned_image_has_no_signature_to_read(self):
        with self.assertRaisesRegex(Refused, r"^the file has no signature$"):
            signature.read(self.build)
        with self.assertRaisesRegex(Refused, r"^Dunmarro\.exe has no signature$"):
            image.signature(self.build, "Dunmarro.exe")

    def test_an_ecdsa_signature_is_of_its_image_and_of_no_other(self):
        # The image check's ECDSA branch, beside the RSA one the signed
        # release takes: verified, then refused with one byte changed in
        # the code or in the signature's value.
        for name, key, cert in (("ECDSA", self.pki.signer_key, self.pki.signer),
                                ("RSA", self.pki.rsa_key, self.pki.rsa_signer)):
            with self.subTest(name):
                data = crafted.sign(self.build, self.pki, key=key, cert=cert, stamp=False)
                self.assertIsNone(signature.intact(data))
                code = len(self.build) // 2
                changed = bytearray(data)
                changed[code] ^= 1
                self.assertEqual(signature.intact(bytes(changed)),
                                 "the image's digest is not the one it signed")
                value = cms.ContentInfo.load(image.signature(data))["content"][
                    "signer_infos"][0]["signature"].native
                self.assertEqual(data.count(value), 1)
                at = data.index(value) + len(value) - 3
                forged = bytearray(data)
                forged[at] ^= 1
                self.assertEqual(signature.intact(bytes(forged)),
                                 "its signer's key did not make it")

    def edited(self, change, **options):
        """A signed build whose SignedData `change` (a function of the
        asn1crypto ContentInfo) altered after the signing."""
        info = cms.ContentInfo.load(crafted.signed_data(self.build, self.pki, **options))
        change(info["content"], info["content"]["signer_infos"][0])
        return crafted.with_table(self.build, crafted.entry(info.dump()),
                                  checksum=False)

    def test_each_part_of_a_signature_refuses_in_its_words(self):
        p = self.pki
        ed_key = ed25519.Ed25519PrivateKey.generate()
        ed_signer = p.issued("Crafted Ed Signer", ed_key)
        sha224_signed = crafted.issue("Crafted Signer", p.signer_key, p.intermediate,
                                      p.intermediate_key, hash_name="sha224")

        def set_(*path_value):
            *path, value = path_value

            def change(signed, signer):
                target = {"signed": signed, "signer": signer}[path[0]]
                for key in path[1:-1]:
                    target = target[key]
                target[path[-1]] = value
            return change

        def attributes(keep):
            def change(signed, signer):
                signer["signed_attrs"] = cms.CMSAttributes(
                    [a for a in signer["signed_attrs"] if keep(a)])
            return change

        good = crafted.signed_data(self.build, p, stamp=False)
        # The SignedData's own digest algorithm comes first, the image's
        # digest's (in the content it signs) second.
        first = good.index(SHA256_NULL)
        second = good.index(SHA256_NULL, first + 1)
        image_sha224 = good[:second + 12] + b"\x04" + good[second + 13:]

        stamped = crafted.signed_data(self.build, p)
        loaded = cms.ContentInfo.load(stamped)["content"]["signer_infos"][0]
        unsigned, signer_der = loaded["unsigned_attrs"].dump(), loaded.dump()

        def two_signers(signed, signer):
            signed["signer_infos"] = [signer, signer]

        rows = {
            "content of another kind than signed data": (
                lambda s, i: None, "Dunmarro.exe's signature holds data, not signed data",
                {"raw": cms.ContentInfo({"content_type": "data",
                                         "content": b"x"}).dump()}),
            "two signers": (two_signers, "Dunmarro.exe's signature has 2 signers, not one", {}),
            "a signer of version 2": (set_("signer", "version", "v2"),
                                      "Dunmarro.exe's signature's signer is of version v2, "
                                      "not 1 or 3", {}),
            "digest parameters": (
                None, "Dunmarro.exe's signature cannot be read (Error parsing asn1crypto.core.Null "
                      "- tag should have been 5, but 4 was found)",
                {"raw": good.replace(SHA256_NULL, SHA256_NULL[:-2] + b"\x04\x00", 1)}),
            "content that is no image's": (
                set_("signed", "encap_content_info", cms.ContentInfo({
                    "content_type": "data", "content": b"x"})), "it signs no image", {}),
            "an image digest of an unknown kind": (
                None, "its digest is of an unknown kind (sha224)", {"raw": image_sha224}),
            "a signer's digest of an unknown kind": (
                lambda s, i: (i.__setitem__("digest_algorithm", {"algorithm": "md5"}),
                              s.__setitem__("digest_algorithms", [{"algorithm": "md5"}])),
                "its signer's digest is of an unknown kind (md5)", {}),
            "no signed attributes": (attributes(lambda a: False),
                                     "it has no signed attributes", {}),
            "signed attributes without the content's kind": (
                attributes(lambda a: a["type"].native != "content_type"),
                "its signed attributes give another kind of content than the one it carries",
                {}),
            "an Ed25519 signer": (
                lambda s, i: None, "its key is of a kind not checked here (Ed25519)",
                {"cert": ed_signer, "certs": [ed_signer]}),
            "an ECDSA signature algorithm for an RSA key": (
                lambda s, i: None,
                "its signature algorithm (sha256_ecdsa) does not fit its key (RSA)",
                {"key": p.rsa_key, "cert": p.rsa_signer, "algorithm": "sha256_ecdsa"}),
            "a signer of more fields than a signer has": (
                None, f"Dunmarro.exe's signature's signer holds {len(unsigned)} bytes that are "
                      "none of its fields",
                {"raw": stamped.replace(unsigned, b"\xa0" + unsigned[1:])}),
            "a signer that cannot be read": (
                None, "Dunmarro.exe's signature cannot be read (Error parsing "
                      "asn1crypto.cms.SignerInfo - tag should have been 16, but 17 was found)",
                {"raw": stamped.replace(signer_der, b"\x31" + signer_der[1:])}),
        }
        for name, (change, reason, options) in rows.items():
            with self.subTest(name):
                raw = options.pop("raw", None)
                data = (crafted.with_table(self.build, crafted.entry(raw), checksum=False)
                        if raw else self.edited(change, **options))
                try:
                    found = signature.intact(data, "Dunmarro.exe")
                except Refused as error:
                    found = str(error)
                self.assertEqual(found, reason)
        # A chain through a certificate signed with a digest not checked
        # here: the reason its one path failed.
        data = crafted.sign(self.build, p, cert=sha224_signed,
                            certs=[sha224_signed, p.intermediate], stamp=False)
        self.assertEqual(signature.verify(data, [p.root]).reason,
                         'the certificate "CN = Crafted Signer, O = Crafted" is signed in a way '
                         "not checked here")

    def test_each_rule_of_a_chain_refuses_in_its_words(self):
        from release import chain, certificates
        p = self.pki
        key = ec.generate_private_key(ec.SECP256R1())

        def under(issuer, issuer_key, **options):
            return crafted.issue("Crafted Leaf", key, issuer, issuer_key, **options)

        not_ca = crafted.issue("Not A CA", key, p.root, p.root_key, ca=False, usages=())
        no_sign = p.issued("No Signing CA", key)
        deep = crafted.issue("Deep CA", key, p.intermediate, p.intermediate_key, ca=True)
        foreign_root_key = ec.generate_private_key(ec.SECP256R1())
        foreign_root = crafted.issue("Foreign Root", foreign_root_key, ca=True)
        for name, leaf, pool, reason in (
                ("an issuer that is no CA", under(not_ca, key), [not_ca],
                 '"CN = Not A CA, O = Crafted" issued a certificate of the chain, but is no CA'),
                ("a CA past its path length", under(deep, key), [deep, p.intermediate],
                 '"CN = Crafted Intermediate, O = Crafted" may have 0 CA certificates under '
                 "it, and the chain has 1"),
                ("a chain that ends in another root", under(foreign_root, foreign_root_key),
                 [foreign_root],
                 'the chain ends in "CN = Foreign Root, O = Crafted", a root that is not the '
                 "one given"),
                ("a leaf not for code signing", p.tsa, [p.intermediate],
                 'the certificate "CN = Crafted Authority, O = Crafted" is not for code '
                 "signing: its extended key usage does not include Code Signing (it has: Time "
                 "Stamping)"),
        ):
            with self.subTest(name):
                with self.assertRaises(Refused) as raised:
                    chain.build(leaf, pool, [p.root], None, certificates.CODE_SIGNING)
                self.assertEqual(str(raised.exception), reason)
        # A CA whose key usage does not allow signing certificates.
        usage_ca = crafted.issue("Usage CA", key, p.root, p.root_key, ca=False,
                                 usages=())
        del usage_ca, no_sign
        no_cert_sign = (x509.CertificateBuilder().subject_name(crafted.name("No Cert Sign CA"))
                        .issuer_name(p.root.subject).public_key(key.public_key())
                        .serial_number(x509.random_serial_number())
                        .not_valid_before(crafted.NOW - crafted.DAY)
                        .not_valid_after(crafted.NOW + crafted.DAY)
                        .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
                        .add_extension(x509.KeyUsage(True, False, False, False, False, False,
                                                     False, False, False), True)
                        .sign(p.root_key, hashes.SHA256()))
        with self.assertRaises(Refused) as raised:
            chain.build(under(no_cert_sign, key), [no_cert_sign], [p.root], None,
                        certificates.CODE_SIGNING)
        self.assertEqual(str(raised.exception), '"CN = No Cert Sign CA, O = Crafted" issued a '
                         "certificate of the chain, but its key usage does not allow it")
        # With lists given, the signer's issuer must have one.
        path = chain.build(p.signer, [p.intermediate], [p.root], None, certificates.CODE_SIGNING)
        root_list = x509.load_pem_x509_crl(crafted.crl(p.root, p.root_key))
        with self.assertRaises(Refused) as raised:
            chain.revocation(path, [root_list], required=True)
        self.assertEqual(str(raised.exception), 'no revocation list of "CN = Crafted '
                         'Intermediate, O = Crafted", the issuer of "CN = Crafted Signer, O = '
                         'Crafted", among those given (SIGN_CRL_FILE)')
        self.assertFalse(chain.revocation(path, [root_list], required=False))

    def test_each_rule_of_a_token_refuses_in_its_words(self):
        from release import timestamp_token
        p = self.pki
        value = b"the signature's value"

        def token(change=None, **options):
            made = crafted.token(value, p, **options)
            if change:
                change(made)
            return cms.ContentInfo.load(made.dump())

        def signer_of(made):
            return made["content"]["signer_infos"][0]

        def other_key(made):
            signer_of(made)["signature"] = p.signer_key.sign(
                b"other", ec.ECDSA(hashes.SHA256()))

        def ess_of_unknown_kind(made):
            attributes = signer_of(made)["signed_attrs"]
            for attribute in attributes:
                if attribute["type"].native == "signing_certificate_v2":
                    attribute["values"][0]["certs"][0]["hash_algorithm"] = {"algorithm": "md5"}

        good = token()
        info = good["content"]["encap_content_info"]["content"].contents
        retagged_info = cms.ContentInfo.load(good.dump().replace(info, b"\x31" + info[1:]))
        stamp = timestamp_token.check(good, value, [p.root], nonce=None)
        self.assertEqual((stamp.moment.replace(tzinfo=None), stamp.root), (crafted.SIGNED_AT,
                                                                           p.root))
        for name, made, nonce, reason in (
                ("a nonce that is not the one asked for", token(), 7,
                 "its nonce is not the one asked for"),
                ("a token of other content than a TSTInfo", token(
                    lambda made: made["content"].__setitem__("encap_content_info", {
                        "content_type": "data", "content": b"x"})), None,
                 "it holds data, not a timestamp"),
                ("an imprint of an unknown kind", token(imprint_hash="md5", imprint=bytes(16)),
                 None, "its imprint is of an unknown kind (md5)"),
                ("a TSTInfo that cannot be read", retagged_info, None,
                 "it cannot be read (Error parsing asn1crypto.tsp.TSTInfo - tag should have "
                 "been 16, but 17 was found)"),
                ("a token another key signed", token(other_key), None,
                 '"CN = Crafted Authority, O = Crafted"\'s key did not sign it'),
                ("a token of data", cms.ContentInfo({"content_type": "data", "content": b"x"}),
                 None, "it holds data, not a signed token"),
                ("a signing-certificate attribute of an unknown kind", token(ess_of_unknown_kind),
                 None, "its signing-certificate attribute is of an unknown kind (md5)"),
        ):
            with self.subTest(name):
                with self.assertRaises(Refused) as raised:
                    timestamp_token.check(made, value, [p.root], nonce=nonce)
                self.assertEqual(str(raised.exception), reason)

    def test_a_certificate_table_it_cannot_trust_is_refused_in_its_words(self):
        build = self.build
        good = crafted.signed_data(build, self.pki, stamp=False)
        table = crafted.entry(good)
        signed = crafted.with_table(build, table, checksum=False)
        pe = pefile.PE(data=signed, fast_load=True)
        entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].get_file_offset()
        at = len(crafted.padded(build))

        def pointing(offset, size, data=signed):
            changed = bytearray(data)
            struct.pack_into("<II", changed, entry, offset, size)
            return bytes(changed)

        longer = bytearray(signed)
        struct.pack_into("<I", longer, at, len(table) + 8)
        partial = crafted.with_table(build, table + bytes(4), checksum=False)
        for name, data, words in (
                ("no image at all", b"notes\n", "Dunmarro.exe is not a Windows image (<any>)"),
                ("an offset and no size", pointing(at, 0),
                 f"Dunmarro.exe's certificate table entry is half empty (offset {at}, size 0)"),
                ("a table off its boundary", pointing(at - 4, len(table) + 4, signed),
                 f"Dunmarro.exe's certificate table starts at byte {at - 4}, not on an 8-byte "
                 "boundary"),
                ("a table that does not end the file", signed + bytes(8),
                 f"Dunmarro.exe's certificate table (bytes {at} to {at + len(table)}) does not "
                 f"end the file ({len(signed) + 8} bytes)"),
                ("a table inside the headers", pointing(8, len(signed) - 8),
                 "Dunmarro.exe's certificate table starts at byte 8, inside the image's headers"),
                ("a partial entry at the end", partial,
                 f"Dunmarro.exe's certificate table ends in a partial entry at byte "
                 f"{at + len(table)}"),
                ("an entry longer than the table", bytes(longer),
                 f"Dunmarro.exe's certificate entry at byte {at} claims {len(table) + 8} bytes, "
                 f"of the {len(table)} left in the table"),
                ("a DER length of five bytes",
                 crafted.with_table(build, crafted.entry(b"\x30\x85" + bytes(16)), checksum=False),
                 "Dunmarro.exe's certificate entry holds no DER signature (a length of 5 bytes)"),
        ):
            with self.subTest(name):
                with self.assertRaises(Refused) as raised:
                    image.signature(data, "Dunmarro.exe")
                pattern = re.escape(words).replace(re.escape("<any>"), ".+")
                self.assertRegex(str(raised.exception), f"^{pattern}$")

    def test_a_chain_longer_than_the_longest_is_refused(self):
        from release import chain, certificates
        p = self.pki
        key = ec.generate_private_key(ec.SECP256R1())
        cas, issuer, issuer_key = [], p.root, p.root_key
        for number in range(chain.LONGEST + 1):
            cert = crafted.issue(f"CA {number}", key, issuer, issuer_key, ca=True)
            cas.append(cert)
            issuer, issuer_key = cert, key
        leaf = crafted.issue("Leaf", key, issuer, key)
        with self.assertRaisesRegex(Refused, rf"^its chain is longer than {chain.LONGEST} "
                                             "certificates$"):
            chain.build(leaf, cas, [p.root], None, certificates.CODE_SIGNING)


if __name__ == "__main__":
    unittest.main()
