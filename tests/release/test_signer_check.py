"""Setup's check of osslsigncode by what it does: it signs and verifies a
tiny image with a key in a PKCS#12 file and with one on a token, on the
version installed here; a token path that cannot sign fails it, naming
that path; and a stamp of the tools that passed spares the next run."""

import os
import pathlib
import shutil
import sys
import tempfile
import unittest
from unittest import mock

from harness import paths
from release import signer_check
from release.errors import Refused

import signing_fixture as fixture
import token_fixture

CTEST_LABELS = ("release", "token")


# A stand-in for osslsigncode, first on PATH: the real one signs, then the
# signed file is changed as the row says (a signer that got it wrong); or,
# `hangs`, it never ends.
_STAND_IN = """#!/bin/sh
[ {fault} = hangs ] && exec sleep infinity
previous=
for word in "$@"; do
  [ "$previous" = -out ] && out=$word
  previous=$word
done
{real} "$@" || exit $?
PYTHONPATH={source} exec {python} -B {tamper} {fault} "$out"
"""

# Changes a signed image: `code` flips a byte the signature covers (the
# first code byte of a tiny image, in the DOS stub's words of any), 
# `signature` the last byte of its signature's value, `trailing` puts
# bytes after the signature in its entry, `fails` ends with status 1.
_TAMPER = """
import pathlib, sys
from asn1crypto import cms
from release import image
fault, path = sys.argv[1], pathlib.Path(sys.argv[2])
data = bytearray(path.read_bytes())
if fault == "fails":
    print("stand-in: it failed", file=sys.stderr)
    sys.exit(1)
if fault == "code":
    data[0x4E] ^= 1
elif fault == "trailing":
    # Bytes after the signature inside its own entry, which it does not
    # cover: the table (the file's end) and the entry grown by them.
    import pefile, struct
    entry = pefile.PE(data=bytes(data), fast_load=True).OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    at, size = entry.VirtualAddress, entry.Size
    assert at + size == len(data), "the table is not the file's end"
    data += b"\\x01" * 8
    struct.pack_into("<I", data, at, struct.unpack_from("<I", data, at)[0] + 8)
    struct.pack_into("<I", data, entry.get_file_offset() + 4, size + 8)
else:
    blob = image.certificate_table(bytes(data))[0]
    value = cms.ContentInfo.load(blob)["content"]["signer_infos"][0]["signature"].native
    at = bytes(data).index(value) + len(value) - 1
    data[at] ^= 1
path.write_bytes(bytes(data))
"""

# Each way osslsigncode can get a PKCS#12 signing wrong, and the check's words.
SIGNED_WRONG = {
    "fails": r"^osslsigncode cannot sign with a PKCS#12 file: .*stand-in: it failed",
    "code": r"^osslsigncode's signature with a PKCS#12 file is not the image plus a signature$",
    "signature": r"^what osslsigncode signed with a PKCS#12 file does not verify: \S.*",
}


def stand_in_signer(directory, fault):
    """A directory to put first on PATH, holding an osslsigncode that
    signs with the real one and then does `fault` (SIGNED_WRONG, or
    `hangs`)."""
    directory.mkdir(exist_ok=True)
    tamper = directory / "tamper.py"
    tamper.write_text(_TAMPER)
    stand_in = directory / "osslsigncode"
    stand_in.write_text(_STAND_IN.format(real=shutil.which("osslsigncode"),
                                         python=sys.executable, source=paths.SOURCE_DIR,
                                         tamper=tamper, fault=fault))
    stand_in.chmod(0o755)
    return directory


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

    def test_a_signature_that_is_not_the_image_plus_one_that_verifies_fails_the_check(self):
        for fault, message in SIGNED_WRONG.items():
            with self.subTest(fault), fixture.scratch("signer-check") as tmp:
                path = f"{stand_in_signer(tmp, fault)}{os.pathsep}{os.environ['PATH']}"
                with mock.patch.dict(os.environ, PATH=path), \
                        self.assertRaisesRegex(Refused, message):
                    signer_check.check()

    def test_without_the_engine_the_check_says_where_it_looked(self):
        with fixture.scratch("no-engine") as tmp, \
                mock.patch.dict(os.environ, OPENSSL_ENGINES=str(tmp)), \
                self.assertRaisesRegex(Refused, rf"^OpenSSL's pkcs11 engine is not at "
                                                rf"{tmp}/pkcs11\.so$"):
            signer_check.check()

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
