"""The built executable as an independent reader sees it: pefile parses the
headers and walks the resource directory; nothing here comes from our own
build tools."""

import pathlib

import pefile

from harness import paths

RT_VERSION = 16
RT_MANIFEST = 24


def load(path):
    """pefile's reading of the image at `path`."""
    return pefile.PE(str(path), fast_load=False)


def read(reader):
    """Sets up a reader class of the image: its `image` is the path of the
    file it reads (the built executable, unless the class or a subclass
    has named another before this), and `pe` that file as pefile reads it."""
    reader.image = pathlib.Path(reader.image or paths.tool())
    reader.pe = load(reader.image)


def contents(pe):
    """The bytes of the file that `pe` was read from, as they lie on disk."""
    return bytes(pe.__data__)


def resources(pe):
    """Every leaf of the resource tree, as dicts, in directory order.

    Named entries (strings instead of ids) are kept with their name, so a
    stray named resource shows up instead of being skipped.
    """
    found = []
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    if root is None:
        return found
    for type_entry in root.entries:
        for id_entry in type_entry.directory.entries:
            for lang_entry in id_entry.directory.entries:
                data = lang_entry.data.struct
                found.append({
                    "type": type_entry.id if type_entry.name is None else str(type_entry.name),
                    "id": id_entry.id if id_entry.name is None else str(id_entry.name),
                    "lang": lang_entry.id,
                    "codepage": data.CodePage,
                    "reserved": data.Reserved,
                    "bytes": pe.get_data(data.OffsetToData, data.Size),
                })
    return found


def string_table(pe):
    """The version block's strings as pefile reads them, key to value
    (bytes)."""
    strings = {}
    for info in pe.FileInfo[0]:
        for table in getattr(info, "StringTable", []):
            strings.update(table.entries)
    return strings


def resource(pe, rtype, rid=1):
    """The bytes of the one resource of that type and id."""
    matches = [r for r in resources(pe) if r["type"] == rtype and r["id"] == rid]
    if len(matches) != 1:
        raise AssertionError(f"{len(matches)} resources of type {rtype} id {rid}, not 1")
    return matches[0]["bytes"]


def first_difference(actual, expected):
    """Where two byte strings part, with the bytes around it, for a failure
    message."""
    for offset, (a, e) in enumerate(zip(actual, expected)):
        if a != e:
            break
    else:
        offset = min(len(actual), len(expected))
    start = max(0, offset - 16)
    return (f"first difference at byte {offset:#x} (sizes {len(actual):#x} and "
            f"{len(expected):#x})\n  image:    {actual[start:offset + 16].hex(' ')}"
            f"\n  expected: {expected[start:offset + 16].hex(' ')}")
