"""The signed release is still the tool: every reader of the packaging
tests passes on it as on the built executable, and the signature is the
only thing added, in the place Windows looks for it."""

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
# The release made once per suite run, which every class here reads.
CTEST_FIXTURES = ("release.signed",)


class SignedReader:
    """Makes a packaging reader class read the signed release: its `image`
    is the signed file's path."""

    @classmethod
    def setUpClass(cls):
        cls.image = fixture.SignedRelease.read().exe
        super().setUpClass()
        if bytes(cls.pe.__data__) != cls.image.read_bytes():
            raise AssertionError(f"{cls.__name__} read another file than {cls.image}")


class SignedImageHeader(SignedReader, test_image.ImageHeader):
    pass


class SignedImageResources(SignedReader, test_image.Resources):
    pass


class SignedImageVersionAgreement(SignedReader, test_version.VersionAgreement):
    pass


WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class SignatureIsOnlyAppended(unittest.TestCase):
    """Read with pefile, byte by byte, apart from osslsigncode: the signed
    file is the built one, then its certificate table at the end, and the
    header changed only where a signature must change it."""

    @classmethod
    def setUpClass(cls):
        cls.unsigned = build.tool().read_bytes()
        cls.signed = fixture.SignedRelease.read().exe.read_bytes()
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
