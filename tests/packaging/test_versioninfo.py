"""Dunmarro.exe's version information as Windows' own readers see it: a small
Windows program asks GetFileVersionInfoA and VerQueryValueA, under Wine, what
the file's properties would show."""

import unittest

import built_image
from harness import build, wine as winelib

CTEST_LABELS = ("packaging", "wine")
CTEST_TIMEOUT = 600
ON_WINE = True

TABLE = "\\StringFileInfo\\040404b0\\"
TRANSLATION = "\\VarFileInfo\\Translation"

STRINGS = {
    "Comments": "This program is used to fix USB-ADSL modem setup issue.",
    "FileDescription": "Dunmarrow Application",
    "FileVersion": "1, 0, 0, 0",
    "InternalName": "Dunmarro",
    "OriginalFilename": "Dunmarro.exe",
    "ProductName": " Dunmarro Application",
    "ProductVersion": "1, 0, 0, 0",
}

FIXED = {
    "dwSignature": 0xFEEF04BD,
    "dwStrucVersion": 0x00010000,
    "dwFileVersionMS": 0x00010000,   # 1.0
    "dwFileVersionLS": 0x00000000,   # .0.0
    "dwProductVersionMS": 0x00010000,
    "dwProductVersionLS": 0x00000000,
    "dwFileFlagsMask": 0x17,
    "dwFileFlags": 0,
    "dwFileOS": 0x4,                 # VOS__WINDOWS32
    "dwFileType": 0x1,               # VFT_APP
    "dwFileSubtype": 0,
    "dwFileDateMS": 0,
    "dwFileDateLS": 0,
}

# Keys a reader may ask for that the table must not answer.
ABSENT_KEYS = ["CompanyName", "LegalTrademarks", "PrivateBuild", "SpecialBuild"]


def parse(text):
    """The probe's records: {query: (length or None, [payload lines])}, and
    the block's size under "size"."""
    records, current = {}, None
    for line in text.splitlines():
        kind, *rest = line.split("\t")
        if kind == "size":
            records[kind] = int(rest[0])
        elif kind == "found":
            current = records[rest[0]] = (int(rest[1]), [])
        elif kind == "missing":
            records[rest[0]] = (None, [])
            current = None
        elif kind in ("field", "pair", "text"):
            current[1].append(rest)
    return records


class VersionInformationUnderWine(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        queries = (["\\", TRANSLATION]
                   + [TABLE + key for key in list(STRINGS) + ["LegalCopyright"] + ABSENT_KEYS])
        with winelib.WinePrefix(cls) as wine:
            run = wine.run(build.program("versioninfo_probe"),
                           [winelib.windows_path(built_image.exe())] + queries)
            cls.status, cls.output = run.status, run.stdout.read_bytes().decode("ascii")
        cls.records = parse(cls.output)

    def record(self, query):
        self.assertIn(query, self.records, "the probe did not get to this query:\n" + self.output)
        return self.records[query]

    def test_version_information_can_be_read(self):
        self.assertEqual(self.status, 0, self.output)
        self.assertGreater(self.records.get("size", 0), 0)

    def test_fixed_part(self):
        length, fields = self.record("\\")
        self.assertEqual(length, 52)
        self.assertEqual({name: int(value, 16) for name, value in fields}, FIXED)

    def test_exactly_one_translation(self):
        length, pairs = self.record(TRANSLATION)
        self.assertEqual(length, 4)
        self.assertEqual([(int(lang, 16), int(cp, 16)) for lang, cp in pairs], [(0x0404, 1200)])

    def test_string_table_answers_each_key_with_its_value(self):
        for key, value in STRINGS.items():
            with self.subTest(key):
                length, lines = self.record(TABLE + key)
                self.assertEqual(lines, [[value]])
                # In characters, the terminating NUL included.
                self.assertEqual(length, len(value) + 1)

    def test_legal_copyright_is_the_scripts_line(self):
        value = built_image.legal_copyright()
        self.assertEqual(self.record(TABLE + "LegalCopyright"), (len(value) + 1, [[value]]))

    def test_keys_the_table_does_not_hold(self):
        for key in ABSENT_KEYS:
            with self.subTest(key):
                self.assertEqual(self.record(TABLE + key), (None, []))


if __name__ == "__main__":
    unittest.main()
