"""The version is stated four times in Dunmarro.exe, each in its own form,
and nothing ties them together at run time: the banner is fixed text and the
program never reads its resources. A version change that misses one of them
must fail here."""

import re
import unittest
import xml.etree.ElementTree as ET

import built_image
import version_block
from harness import timeouts

CTEST_LABELS = ("packaging",)
# It reads files and starts no program: it waits on nothing but its own start.
CTEST_TIMEOUT = timeouts.outer()

DOTTED = r"(\d+)\.(\d+)\.(\d+)\.(\d+)"
COMMAS = r"(\d+), (\d+), (\d+), (\d+)"


def _numbers(pattern, text):
    match = re.fullmatch(pattern, text)
    if match is None:
        raise AssertionError(f"{text!r} is not a version of the form {pattern}")
    return tuple(int(n) for n in match.groups())


def _split(ms, ls):
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


class VersionAgreement(unittest.TestCase):
    """The versions that `image` states: the built executable, or (in a
    subclass) any file that must still be it, named as for
    test_image.ImageHeader."""

    image = None  # a path; by default, the built executable's

    @classmethod
    def setUpClass(cls):
        built_image.read(cls)

    def forms(self):
        """Every stated version, as four numbers, by where it was found."""
        forms = {}

        # The banner, as the program's data holds it (a C string).
        banners = re.findall(rb"Application version is ([^\n\0]*)\n\n\0",
                             built_image.contents(self.pe))
        self.assertEqual(len(banners), 1, "the banner's version line, once in the image")
        forms["banner"] = _numbers(DOTTED, banners[0].decode("ascii"))

        # The version block, as pefile parses it (a reader of its own,
        # independent of the byte-level construction in test_image).
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        forms["fixed file version"] = _split(fixed.FileVersionMS, fixed.FileVersionLS)
        forms["fixed product version"] = _split(fixed.ProductVersionMS, fixed.ProductVersionLS)
        strings = built_image.string_table(self.pe)
        for key in (b"FileVersion", b"ProductVersion"):
            self.assertIn(key, strings)
            forms[key.decode()] = _numbers(COMMAS, strings[key].decode("ascii"))

        manifest = ET.fromstring(built_image.resource(self.pe, built_image.RT_MANIFEST))
        identity = manifest.find("{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
        self.assertIsNotNone(identity, "the manifest has no assemblyIdentity")
        forms["manifest identity"] = _numbers(DOTTED, identity.get("version", ""))
        return forms

    def test_all_forms_state_the_same_version(self):
        forms = self.forms()
        self.assertEqual(len(set(forms.values())), 1, f"the versions disagree: {forms}")

    def test_the_version_is_1_0_0_0(self):
        self.assertEqual(set(self.forms().values()), {version_block.VERSION})


if __name__ == "__main__":
    unittest.main()
