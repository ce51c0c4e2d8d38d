"""Dunmarro.exe read with pefile: the header settings that decide how Windows
starts the program, its imports, and every byte of its two resources.

The expected resources are written out here: the manifest as a literal
document, the version block as a tree built by the version-resource
format's own layout rules from the values in version_block (which the
other readers of the block take theirs from too). Neither is taken from
packaging/ or from the resource compiler, so a fault in either shows up as
a difference.
"""

import re
import struct
import unittest

import pefile

import built_image
import version_block
from harness import timeouts

CTEST_LABELS = ("packaging",)
# It reads files and starts no program: it waits on nothing but its own start.
CTEST_TIMEOUT = timeouts.outer()

# Windows applies this document when it creates the process: sixteen lines,
# CR LF between them, no line break after the last one.
EXPECTED_MANIFEST = (
    b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
    b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\r\n'
    b'<assemblyIdentity\r\n'
    b'    version="1.0.0.0"\r\n'
    b'    processorArchitecture="X86"\r\n'
    b'    name="DunmarrowTool.exe.manifest"\r\n'
    b'    type="win32"\r\n'
    b'/>\r\n'
    b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">\r\n'
    b'    <security>\r\n'
    b'        <requestedPrivileges>\r\n'
    b'            <requestedExecutionLevel level="requireAdministrator" uiAccess="false"/>\r\n'
    b'        </requestedPrivileges>\r\n'
    b'    </security>\r\n'
    b'</trustInfo>\r\n'
    b'</assembly>'
)

# Every function the image imports, by DLL. The header admits Windows 4.0,
# and each of these is a long-standing export of its DLL; a function that an
# older Windows may lack must come onto these lists as a deliberate change,
# not slip in with a code or toolchain change.
#
# The tool's own calls: the file, timing and console functions, whatever
# compiles it.
OWN_IMPORTS = {
    "kernel32.dll": {
        "CloseHandle", "CreateFileA", "DeleteFileA", "FindClose", "FindFirstFileA",
        "GetConsoleMode", "GetWindowsDirectoryA", "ReadConsoleInputA", "SetConsoleMode", "Sleep",
    },
    "msvcrt.dll": {"printf"},
}
# The rest is the MinGW-w64 runtime's start-up and exit, which each
# toolchain builds its own way. Known by the compiler that the image names
# in its "GCC: (GNU) N..." marks (the newest among them: the runtime's own
# objects may come from an older one); an image made by a compiler not
# listed here fails until its start-up's imports are looked at and added.
_MINGW_12_STARTUP = {  # MinGW-w64 12 with GCC 14 (Debian 13)
    "kernel32.dll": {
        "DeleteCriticalSection", "EnterCriticalSection", "FreeLibrary", "GetLastError",
        "GetModuleHandleA", "GetProcAddress", "InitializeCriticalSection",
        "LeaveCriticalSection", "LoadLibraryA", "SetUnhandledExceptionFilter", "TlsGetValue",
        "VirtualProtect", "VirtualQuery",
    },
    "msvcrt.dll": {
        "__getmainargs", "__initenv", "__p__commode", "__p__fmode", "__set_app_type",
        "__setusermatherr", "_amsg_exit", "_cexit", "_initterm", "_iob", "_onexit", "abort",
        "calloc", "exit", "fprintf", "free", "fwrite", "malloc", "memchr", "memcpy", "signal",
        "strlen", "strncmp", "vfprintf",
    },
}
STARTUP_IMPORTS = {
    # MinGW-w64 10 with GCC 12 (Debian 12): its start-up also reads the
    # startup info and the command line through these two.
    12: {"kernel32.dll": _MINGW_12_STARTUP["kernel32.dll"] | {"GetStartupInfoA"},
         "msvcrt.dll": _MINGW_12_STARTUP["msvcrt.dll"] | {"__p__acmdln"}},
    14: _MINGW_12_STARTUP,
}


def compiler_of(data):
    """The major version of the newest GCC whose mark the image carries."""
    versions = {int(v) for v in re.findall(rb"GCC: \(GNU\) (\d+)", data)}
    return max(versions) if versions else None


def pinned_imports(compiler):
    """The tool's own imports and those of `compiler`'s start-up, by DLL."""
    startup = STARTUP_IMPORTS[compiler]
    return {dll: OWN_IMPORTS.get(dll, set()) | startup.get(dll, set())
            for dll in OWN_IMPORTS.keys() | startup.keys()}


# Resource-reading functions: the program never reads its own resources.
RESOURCE_FUNCTIONS = {b"FindResourceA", b"FindResourceW", b"FindResourceExA",
                      b"FindResourceExW", b"LoadResource", b"LockResource",
                      b"SizeofResource"}


# --- The version-resource format, built up from its rules -----------------
#
# Every node is: WORD wLength, WORD wValueLength, WORD wType, the key in
# UTF-16 with its NUL, zero bytes up to the next 32-bit boundary, the value,
# then each child starting on a 32-bit boundary. wLength covers the node up
# to the end of its last value or child byte, never the padding after it.
# wValueLength counts UTF-16 units (NUL included) for text (wType 1) and
# bytes for binary values (wType 0).

def _utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def _pad4(data):
    return data + b"\0" * (-len(data) % 4)


def _node(key, wtype, value=b"", value_length=0, children=()):
    body = _pad4(struct.pack("<HHH", 0, value_length, wtype) + _utf16z(key))
    body += value
    for child in children:
        body = _pad4(body) + child
    return struct.pack("<H", len(body)) + body[2:]


def _text(key, value):
    return _node(key, 1, _utf16z(value), len(value) + 1)


def _binary(key, value):
    return _node(key, 0, value, len(value))


def expected_version_block():
    """The block that version_block's values make, laid out by the rules
    above."""
    fixed = version_block.fixed_part()
    table = _node(version_block.TABLE, 1,
                  children=[_text(k, v) for k, v in version_block.strings().items()])
    string_info = _node("StringFileInfo", 1, children=[table])
    translation = _binary("Translation",
                          struct.pack("<HH", version_block.LANGUAGE, version_block.CODE_PAGE))
    var_info = _node("VarFileInfo", 1, children=[translation])
    return _node("VS_VERSION_INFO", 0, fixed, len(fixed), [string_info, var_info])


def _nodes(data, start=0, end=None, path=""):
    """(offset, path, wLength, wValueLength, wType) of every node, for a
    failure message that names the node where two blocks part ways."""
    end = len(data) if end is None else end
    found, offset = [], start
    while offset + 6 <= end:
        length, value_length, wtype = struct.unpack_from("<HHH", data, offset)
        key = data[offset + 6:offset + length].decode("utf-16-le", "replace").split("\0")[0]
        found.append((offset, path + "\\" + key, length, value_length, wtype))
        if length < 6:
            break
        inner = offset + 6 + 2 * (len(key) + 1)
        inner += -inner % 4
        inner += value_length * (2 if wtype == 1 else 1)
        inner += -inner % 4
        found += _nodes(data, inner, min(offset + length, end), path + "\\" + key)
        offset += length + (-length % 4)
    return found


def _first_node_difference(actual, expected):
    image, wanted = _nodes(actual), _nodes(expected)
    image_keys, wanted_keys = [n[1] for n in image], [n[1] for n in wanted]
    if image_keys != wanted_keys:
        return (f"\n  nodes only in the image: {sorted(set(image_keys) - set(wanted_keys))}"
                f"\n  nodes only expected: {sorted(set(wanted_keys) - set(image_keys))}"
                f"\n  image's order: {image_keys}")
    # Leaves first: a leaf's fault changes every length above it and every
    # offset after it.
    parents = {key.rpartition("\\")[0] for key in wanted_keys}
    pairs = list(zip(image, wanted))
    for a, e in [p for p in pairs if p[1][1] not in parents] + pairs:
        if a[1:] != e[1:]:
            return (f"\n  differing node (offset, key, wLength, wValueLength, wType):"
                    f"\n  image:    {a}\n  expected: {e}")
    return ""


class ImageHeader(unittest.TestCase):
    """The header of `image`: the built executable, or (in a subclass) any
    file that must still be it, such as the signed release. A subclass
    names that file's path in `image`, as a class attribute or in its
    setUpClass before it calls this one's."""

    image = None  # a path; by default, the built executable's

    @classmethod
    def setUpClass(cls):
        built_image.read(cls)

    def test_settings_that_decide_how_windows_starts_it(self):
        fh, oh = self.pe.FILE_HEADER, self.pe.OPTIONAL_HEADER
        cases = [
            ("Machine", fh.Machine, pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]),
            ("optional header magic (PE32)", oh.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE),
            ("Subsystem", oh.Subsystem, pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]),
            ("MajorOperatingSystemVersion", oh.MajorOperatingSystemVersion, 4),
            ("MinorOperatingSystemVersion", oh.MinorOperatingSystemVersion, 0),
            ("MajorSubsystemVersion", oh.MajorSubsystemVersion, 4),
            ("MinorSubsystemVersion", oh.MinorSubsystemVersion, 0),
            ("MajorImageVersion", oh.MajorImageVersion, 0),
            ("MinorImageVersion", oh.MinorImageVersion, 0),
            ("TERMINAL_SERVER_AWARE",
             bool(oh.DllCharacteristics
                  & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE"]),
             False),
            # A build time in the header would make every build differ.
            ("TimeDateStamp", fh.TimeDateStamp, 0),
        ]
        for name, actual, expected in cases:
            with self.subTest(name):
                self.assertEqual(actual, expected)

    def test_imports_exactly_the_pinned_functions(self):
        compiler = compiler_of(built_image.contents(self.pe))
        self.assertIn(compiler, STARTUP_IMPORTS,
                      f"made by GCC {compiler}, whose start-up's imports are not pinned")
        pinned = pinned_imports(compiler)
        imports = getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])
        actual = {}
        for entry in imports:
            names = actual.setdefault(entry.dll.decode("ascii").lower(), set())
            # An import by ordinal has no name, and no place on the list.
            names.update(i.name.decode("ascii") if i.name else f"#{i.ordinal}"
                         for i in entry.imports)
        self.assertEqual(sorted(actual), sorted(pinned), "imported DLLs")
        for dll, expected in pinned.items():
            with self.subTest(dll):
                got = actual[dll]
                self.assertEqual(got, expected,
                                 f"made by GCC {compiler}: added: {sorted(got - expected)}; "
                                 f"no longer imported: {sorted(expected - got)}")
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_DELAY_IMPORT"),
                         "the image loads DLLs on demand")
        self.assertFalse(hasattr(self.pe, "DIRECTORY_ENTRY_BOUND_IMPORT"))

    def test_pinned_list_leaves_out_the_resource_functions(self):
        # The program never reads its own resources; the pinned list must not
        # let that in either.
        pinned = set().union(*(names for compiler in STARTUP_IMPORTS
                               for names in pinned_imports(compiler).values()))
        self.assertFalse({n.decode() for n in RESOURCE_FUNCTIONS} & pinned)


class Resources(unittest.TestCase):
    """The resources of `image`, as for ImageHeader."""

    image = None  # a path; by default, the built executable's

    @classmethod
    def setUpClass(cls):
        built_image.read(cls)
        cls.resources = built_image.resources(cls.pe)

    def test_exactly_the_version_block_and_the_manifest(self):
        self.assertEqual(
            [(r["type"], r["id"], r["lang"], r["codepage"], r["reserved"]) for r in self.resources],
            [(built_image.RT_VERSION, 1, version_block.LANGUAGE, 0, 0),
             (built_image.RT_MANIFEST, 1, version_block.LANGUAGE, 0, 0)])

    def test_manifest_is_the_document_byte_for_byte(self):
        manifest = built_image.resource(self.pe, built_image.RT_MANIFEST)
        self.assertEqual(manifest, EXPECTED_MANIFEST,
                         built_image.first_difference(manifest, EXPECTED_MANIFEST))

    def test_version_block_is_the_tree_byte_for_byte(self):
        block = built_image.resource(self.pe, built_image.RT_VERSION)
        expected = expected_version_block()
        self.assertEqual(block, expected, built_image.first_difference(block, expected)
                         + _first_node_difference(block, expected))

    def test_legal_copyright_is_a_plain_line_of_text(self):
        strings = built_image.string_table(self.pe)
        self.assertIn(b"LegalCopyright", strings)
        text = strings[b"LegalCopyright"].decode("ascii", "replace")
        self.assertRegex(text, r"^[ -~]+$")
        self.assertIn("Copyright", text)


if __name__ == "__main__":
    unittest.main()
