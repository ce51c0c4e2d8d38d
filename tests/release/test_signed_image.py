"""The signed release is still the tool: every reader of the packaging
tests passes on it as on the built executable, and the signature is the
only thing added, in the place Windows looks for it."""

import atexit
import contextlib
import functools
import struct
import sys
import unittest

import pefile

from harness import build

import signing_fixture as fixture

sys.path.insert(0, str(build.SOURCE_DIR / "tests" / "packaging"))
import built_image  # noqa: E402
import test_image  # noqa: E402
import test_version  # noqa: E402

CTEST_LABELS = ("release", "packaging")

_scratch = contextlib.ExitStack()
atexit.register(_scratch.close)


@functools.cache
def signed_image():
    """The tool as `make dist` signs and timestamps it, once per process."""
    tmp = _scratch.enter_context(fixture.scratch("signed-image"))
    pki = fixture.TestPKI(tmp / "pki")
    with fixture.timestamp_server(pki) as (_, url):
        result = fixture.run_dist(build.tool(), tmp / "dist", fixture.dist_env(
            tmp, SIGN_PKCS12=pki.signer(), SIGN_PASSWORD_FILE=pki.password_file,
            SIGN_TIMESTAMP_URL=url))
    if result.returncode != 0:
        raise AssertionError(f"signing failed: {result.stderr}")
    return tmp / "dist" / "Dunmarro.exe"


class SignedImageHeader(test_image.ImageHeader):
    @classmethod
    def setUpClass(cls):
        cls.image = signed_image()
        super().setUpClass()


class SignedImageResources(test_image.Resources):
    @classmethod
    def setUpClass(cls):
        cls.image = signed_image()
        super().setUpClass()


class SignedImageVersionAgreement(test_version.VersionAgreement):
    @classmethod
    def setUpClass(cls):
        cls.pe = built_image.load(signed_image())
        cls.image = signed_image().read_bytes()


WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class SignatureIsOnlyAppended(unittest.TestCase):
    """Read with pefile, byte by byte, apart from osslsigncode: the signed
    file is the built one, then its certificate table at the end, and the
    header changed only where a signature must change it."""

    @classmethod
    def setUpClass(cls):
        cls.unsigned = build.tool().read_bytes()
        cls.signed = signed_image().read_bytes()
        cls.pe = pefile.PE(data=cls.signed)

    def security_directory(self):
        entry = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
        return self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[entry]

    def test_certificate_table_fills_the_end_of_the_file(self):
        table = self.security_directory()
        # Its address is a file offset, on an 8-byte boundary after the image.
        self.assertEqual(table.VirtualAddress, len(self.unsigned) + (-len(self.unsigned) % 8))
        self.assertEqual(table.VirtualAddress + table.Size, len(self.signed))
        length, revision, kind = struct.unpack_from("<IHH", self.signed, table.VirtualAddress)
        self.assertEqual(length + (-length % 8), table.Size)
        self.assertEqual((revision, kind), (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA))

    def test_only_the_checksum_and_the_security_entry_changed(self):
        table = self.security_directory()
        changed = {
            self.pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum"): 4,
            table.get_file_offset(): 8,
        }
        before = bytearray(self.signed[:len(self.unsigned)])
        expected = bytearray(self.unsigned)
        for offset, size in changed.items():
            before[offset:offset + size] = expected[offset:offset + size] = b"\0" * size
        self.assertEqual(bytes(before), bytes(expected),
                         built_image.first_difference(bytes(before), bytes(expected)))
        padding = self.signed[len(self.unsigned):table.VirtualAddress]
        self.assertEqual(padding, b"\0" * len(padding))

    def test_checksum_is_the_signed_files_own(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.CheckSum, self.pe.generate_checksum())


if __name__ == "__main__":
    unittest.main()
