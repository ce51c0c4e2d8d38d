"""What the image's version block must hold, stated once for every one of
its readers: the byte-level tree in test_image, pefile's reading in
test_version, and Windows' own functions under Wine in test_versioninfo.

The values are what the file's Properties show (README, "File
properties"), written here by hand rather than read from packaging/, so
that a slip in the resource script shows up as a difference (the
copyright line too: one read from the script would pass whatever it
said).
"""

import struct

# The version, in every form the image states it.
VERSION = (1, 0, 0, 0)
# As the string table writes it.
VERSION_TEXT = ", ".join(str(number) for number in VERSION)

# The block's one translation, which is also the language of both
# resources: Chinese (Traditional, Taiwan), in UTF-16.
LANGUAGE = 0x0404
CODE_PAGE = 1200
# The string table is named after the translation, in hex.
TABLE = f"{LANGUAGE:04x}{CODE_PAGE:04x}"


def _words(high, low):
    return high << 16 | low


# The fixed part (VS_FIXEDFILEINFO), field by field in the structure's order.
FIXED = {
    "dwSignature": 0xFEEF04BD,
    "dwStrucVersion": 0x00010000,             # structure version 1.0
    "dwFileVersionMS": _words(*VERSION[:2]),
    "dwFileVersionLS": _words(*VERSION[2:]),
    "dwProductVersionMS": _words(*VERSION[:2]),
    "dwProductVersionLS": _words(*VERSION[2:]),
    "dwFileFlagsMask": 0x17,                  # flags that may be set: debug, prerelease,
                                              # patched, info inferred
    "dwFileFlags": 0,                         # no flag set
    "dwFileOS": 0x4,                          # VOS__WINDOWS32
    "dwFileType": 0x1,                        # VFT_APP
    "dwFileSubtype": 0,
    "dwFileDateMS": 0,                        # no file date
    "dwFileDateLS": 0,
}


def fixed_part():
    """The fixed part as the block holds it: each field a little-endian
    DWORD."""
    return struct.pack(f"<{len(FIXED)}I", *FIXED.values())


# The copyright line, as the Properties show it.
LEGAL_COPYRIGHT = "Copyright (C) 2026 The Dunmarro developers"


def strings():
    """The string table, key by key in the order the block holds it. (It
    has no CompanyName.)"""
    return {
        "Comments": "This program is used to fix USB-ADSL modem setup issue.",
        "FileDescription": "Dunmarrow Application",
        "FileVersion": VERSION_TEXT,
        "InternalName": "Dunmarro",
        "LegalCopyright": LEGAL_COPYRIGHT,
        "OriginalFilename": "Dunmarro.exe",
        "ProductName": " Dunmarro Application",
        "ProductVersion": VERSION_TEXT,
    }
