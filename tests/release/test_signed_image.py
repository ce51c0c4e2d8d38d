"""The signed release is still the tool: every reader of the packaging
tests passes on it as on the built executable, and the signature is the
only thing added, in the place Windows looks for it."""

import struct
import sys
import unittest

import pefile

from harness import paths
from release import image
from release.errors import Refused

import signing_fixture as fixture

sys.path.insert(0, str(paths.SOURCE_DIR / "tests" / "packaging"))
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
        cls.unsigned = paths.tool().read_bytes()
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


class TheReleaseProgramsReading(unittest.TestCase):
    """release.image, which the release check and the signing prove a
    release with: the signature taken off gives back the build, as
    osslsigncode's own removal does; a table it cannot trust is refused,
    not guessed at; two images part where their first byte does."""

    @classmethod
    def setUpClass(cls):
        cls.unsigned = paths.tool().read_bytes()
        cls.signed = fixture.SignedRelease.read().exe.read_bytes()
        pe = pefile.PE(data=cls.signed, fast_load=True)
        security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        cls.entry, cls.table, cls.size = (security.get_file_offset(), security.VirtualAddress,
                                          security.Size)
        cls.checksum = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")

    def test_the_signature_taken_off_gives_back_the_build(self):
        logs = fixture.Logs.of(self)
        theirs = fixture.remove_signature(fixture.SignedRelease.read().exe,
                                          logs.dir / "removed.exe", logs).read_bytes()
        ours = image.without_signature(self.signed)
        self.assertEqual(ours, self.unsigned, built_image.first_difference(ours, self.unsigned))
        self.assertEqual(ours, theirs)
        self.assertEqual(image.without_signature(self.unsigned), self.unsigned)
        self.assertTrue(image.has_signature(self.signed))
        self.assertFalse(image.has_signature(self.unsigned))
        blobs = image.certificate_table(self.signed)
        self.assertEqual(len(blobs), 1)
        self.assertEqual(blobs[0][0], 0x30, "a signature is a DER SEQUENCE")

    def changed(self, at, fmt, value, data=None):
        data = bytearray(self.signed if data is None else data)
        struct.pack_into(fmt, data, at, value)
        return bytes(data)

    def test_a_table_it_cannot_trust_is_refused(self):
        entry, table, size = self.entry, self.table, self.size
        for name, data, message in (
                ("an entry with a size but no offset", self.changed(entry, "<I", 0),
                 "half empty"),
                ("a table off its 8-byte boundary", self.changed(entry, "<I", table - 4),
                 "not on an 8-byte boundary"),
                ("a table that does not end the file", self.signed + bytes(8),
                 "does not end the file"),
                ("a table short of the file's end", self.changed(entry + 4, "<I", size - 8),
                 "does not end the file"),
                ("a certificate longer than the table", self.changed(table, "<I", size + 8),
                 "claims"),
                ("a certificate shorter than its own header", self.changed(table, "<I", 4),
                 "claims 4 bytes"),
        ):
            with self.subTest(name):
                with self.assertRaisesRegex(Refused, message):
                    image.without_signature(data)
        wrong_type = self.changed(table + 6, "<H", 1)
        with self.assertRaisesRegex(Refused, "type 1: not an Authenticode signature"):
            image.certificate_table(wrong_type)
        with self.assertRaisesRegex(Refused, "has no signature"):
            image.certificate_table(self.unsigned)

    def test_two_images_part_where_their_first_byte_does(self):
        code = next(s for s in pefile.PE(data=self.unsigned).sections
                    if s.Name.rstrip(b"\0") == b".text").PointerToRawData + 16
        size = len(self.unsigned)
        flipped = self.changed(code, "<B", self.unsigned[code] ^ 1, self.unsigned)
        both = self.changed(self.checksum, "<I", 0, flipped)
        for name, data, words in (
                ("the same bytes", self.unsigned, None),
                ("a code byte", flipped, f"byte {code} ({code:#x}, in .text)"),
                ("a code byte and the checksum", both, f"byte {code} ({code:#x}, in .text)"),
                ("only the checksum", self.changed(self.checksum, "<I", 0, self.unsigned),
                 f"the image's checksum, byte {self.checksum}"),
                ("a header byte", self.changed(2, "<B", 0xFF, self.unsigned),
                 "byte 2 (0x2, in the headers)"),
                ("the build cut short", self.unsigned[:-512],
                 f"byte {size - 512} ({size - 512:#x}, in "),
                ("the build and more", self.unsigned + b"more",
                 f"byte {size} ({size:#x}); it is {size + 4} bytes, the build {size}"),
        ):
            with self.subTest(name):
                found = image.first_difference(data, self.unsigned)
                if words is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertTrue(found.startswith(words), found)


if __name__ == "__main__":
    unittest.main()
