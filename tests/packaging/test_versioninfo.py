"""Dunmarro.exe's version information as Windows' own readers see it: a small
Windows program asks GetFileVersionInfoA and VerQueryValueA, under Wine, what
the file's properties would show."""

import unittest

import version_block
from harness import paths, timeouts, wine as winelib

CTEST_LABELS = ("packaging", "wine")
# What the test waits on, in turn: Wine's version (asked once, to check the
# base prefix), the clone of the base, the prefix's server started, the
# probe's run, and the server stopped.
CTEST_TIMEOUT = timeouts.outer(timeouts.COMMAND, timeouts.COMMAND, timeouts.COMMAND,
                               timeouts.RUN, timeouts.COMMAND)
ON_WINE = True

TABLE = f"\\StringFileInfo\\{version_block.TABLE}\\"
TRANSLATION = "\\VarFileInfo\\Translation"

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
        cls.strings = version_block.strings()
        queries = ["\\", TRANSLATION] + [TABLE + key for key in list(cls.strings) + ABSENT_KEYS]
        with winelib.WinePrefix(cls) as wine:
            run = wine.run(paths.program("versioninfo_probe"),
                           [winelib.windows_path(paths.tool())] + queries)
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
        self.assertEqual({name: int(value, 16) for name, value in fields}, version_block.FIXED)

    def test_exactly_one_translation(self):
        length, pairs = self.record(TRANSLATION)
        self.assertEqual(length, 4)
        self.assertEqual([(int(lang, 16), int(cp, 16)) for lang, cp in pairs],
                         [(version_block.LANGUAGE, version_block.CODE_PAGE)])

    def test_string_table_answers_each_key_with_its_value(self):
        for key, value in self.strings.items():
            with self.subTest(key):
                length, lines = self.record(TABLE + key)
                self.assertEqual(lines, [[value]])
                # In characters, the terminating NUL included.
                self.assertEqual(length, len(value) + 1)

    def test_legal_copyright_is_the_stated_line(self):
        value = version_block.LEGAL_COPYRIGHT
        self.assertEqual(self.record(TABLE + "LegalCopyright"), (len(value) + 1, [[value]]))

    def test_keys_the_table_does_not_hold(self):
        for key in ABSENT_KEYS:
            with self.subTest(key):
                self.assertEqual(self.record(TABLE + key), (None, []))


if __name__ == "__main__":
    unittest.main()
