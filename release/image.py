"""The executable as a Windows image, read with pefile: its certificate
table (where an Authenticode signature lives), the image as it was before
it was signed, and where two images part.

Signing only appends: the signer pads the file to an 8-byte boundary, puts
the certificate table after it, points the security directory entry at it
and sets the checksum in the optional header anew. Undoing those steps
gives back the build byte for byte, which is how a release is proved to be
this source's build.
"""

import functools
import struct

import pefile

from .errors import Refused

_SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
# A WIN_CERTIFICATE's header: its length (itself included), revision, type.
_ENTRY = struct.Struct("<IHH")
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
# The boundary a certificate table, and each entry in it, starts on.
_ALIGN = 8


class NotAnImage(Refused):
    """The bytes are no Windows image at all."""


def _parse(data, name="the file"):
    try:
        return _pe(bytes(data))
    except pefile.PEFormatError as error:
        raise NotAnImage(f"{name} is not a Windows image ({error})") from None


@functools.lru_cache(maxsize=2)
def _pe(data):
    # Read once for the check's several questions about the same bytes:
    # the headers' reading is most of what each costs.
    return pefile.PE(data=data, fast_load=True)


def _security_entry(pe):
    entries = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(entries) <= _SECURITY:
        return None
    return entries[_SECURITY]


def _table_bounds(pe, data, name):
    """The certificate table's offset and size, checked; None when the
    image has none."""
    entry = _security_entry(pe)
    if entry is None or (entry.VirtualAddress == 0 and entry.Size == 0):
        return None
    offset, size = entry.VirtualAddress, entry.Size
    if offset == 0 or size == 0:
        raise Refused(f"{name}'s certificate table entry is half empty "
                      f"(offset {offset}, size {size})")
    if offset % _ALIGN:
        raise Refused(f"{name}'s certificate table starts at byte {offset}, "
                      f"not on an {_ALIGN}-byte boundary")
    if offset + size != len(data):
        raise Refused(f"{name}'s certificate table (bytes {offset} to {offset + size}) "
                      f"does not end the file ({len(data)} bytes)")
    if offset < pe.OPTIONAL_HEADER.SizeOfHeaders:
        raise Refused(f"{name}'s certificate table starts at byte {offset}, "
                      "inside the image's headers")
    return offset, size


def _entries(data, offset, size, name):
    """Each WIN_CERTIFICATE in the table: (revision, type, its content)."""
    found = []
    at, end = offset, offset + size
    while at < end:
        if end - at < _ENTRY.size:
            raise Refused(f"{name}'s certificate table ends in a partial entry at byte {at}")
        length, revision, kind = _ENTRY.unpack_from(data, at)
        if length < _ENTRY.size or at + length > end:
            raise Refused(f"{name}'s certificate entry at byte {at} claims {length} bytes, "
                          f"of the {end - at} left in the table")
        # The padding after an entry is its own: the next starts after it.
        padded = min(end, at + length + (-length % _ALIGN))
        found.append((revision, kind, data[at + _ENTRY.size:padded]))
        at = padded
    # Never empty: the table's bounds give it at least one byte, and the
    # loop reads an entry or refuses.
    return found


def has_signature(data):
    """Whether the image has a certificate table."""
    return _table_bounds(_parse(data), data, "the file") is not None


def certificate_table(data, name="the file"):
    """The signatures in the image's certificate table: each entry's
    content (a DER PKCS#7 SignedData, and the zeros that pad it), in
    order. Refused when the image has none, or holds anything else."""
    pe = _parse(data, name)
    bounds = _table_bounds(pe, data, name)
    if bounds is None:
        raise Refused(f"{name} has no signature")
    blobs = []
    for revision, kind, content in _entries(data, *bounds, name):
        if (revision, kind) != (WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA):
            raise Refused(f"{name}'s certificate table holds an entry of revision "
                          f"{revision:#06x}, type {kind}: not an Authenticode signature")
        blobs.append(content)
    return blobs


def signature(data, name="the file"):
    """The one signature of the image: the DER SignedData of its
    certificate table's one entry. Refused for a table of more entries,
    and for an entry that holds anything after the signature but the
    zeros up to the next 8-byte boundary: bytes the signature does not
    cover ride along with a file whose signature verifies, and Windows'
    own verifier refuses them too."""
    blobs = certificate_table(data, name)
    if len(blobs) != 1:
        raise Refused(f"{name}'s certificate table holds {len(blobs)} entries: a signed file "
                      "has one signature")
    content = blobs[0]
    length = _der_length(content, name)
    rest = content[length:]
    if len(rest) >= _ALIGN or any(rest):
        raise Refused(f"{name}'s signature is followed by {len(rest)} bytes in its certificate "
                      f"entry{' that are not all zeros' if any(rest) else ''}: only the zeros "
                      f"up to the next {_ALIGN}-byte boundary may follow it")
    return content[:length]


@functools.lru_cache(maxsize=2)
def digested(data):
    """What of the image an Authenticode digest leaves out: the offsets of
    its checksum and of its security directory entry, and where its
    certificate table starts (the digest ends there)."""
    pe = _parse(data)
    entry = _security_entry(pe)
    return (pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum"), entry.get_file_offset(),
            entry.VirtualAddress or len(data))


def _der_length(content, name):
    """The length of the DER SEQUENCE `content` starts with, its header
    included."""
    if len(content) < 2 or content[0] != 0x30:
        raise Refused(f"{name}'s certificate entry holds no DER signature (it starts with "
                      f"{content[:4].hex() or 'nothing'})")
    first = content[1]
    if first < 0x80:
        header, length = 2, first
    else:
        count = first & 0x7F
        if not 1 <= count <= 4 or len(content) < 2 + count:
            raise Refused(f"{name}'s certificate entry holds no DER signature (a length of "
                          f"{count} bytes)")
        header, length = 2 + count, int.from_bytes(content[2:2 + count], "big")
    if header + length > len(content):
        raise Refused(f"{name}'s signature claims {header + length} bytes, of the "
                      f"{len(content)} in its certificate entry")
    return header + length


def _content_end(pe):
    """Where the image's own bytes end: its last section's data, or the
    symbol and string tables after it."""
    end = pe.OPTIONAL_HEADER.SizeOfHeaders
    for section in pe.sections:
        if section.SizeOfRawData:
            end = max(end, section.PointerToRawData + section.SizeOfRawData)
    header = pe.FILE_HEADER
    if header.PointerToSymbolTable:
        strings = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
        data = pe.__data__
        if strings + 4 <= len(data):
            end = max(end, strings + struct.unpack_from("<I", data, strings)[0])
    return end


def without_signature(data, name="the file"):
    """The image as it was before it was signed: the certificate table and
    the padding before it taken off, the security directory entry emptied,
    the checksum the image's own again. An unsigned image comes back as it
    is. Refused when the table is malformed."""
    pe = _parse(data, name)
    bounds = _table_bounds(pe, data, name)
    if bounds is None:
        return bytes(data)
    offset, size = bounds
    _entries(data, offset, size, name)
    # The signer pads an image whose length is not a multiple of 8 with
    # zeros: take those off too, but only where the image's own bytes are
    # known to end, since a build may well end in zeros of its own.
    end = offset
    own = _content_end(pe)
    if offset - _ALIGN < own < offset and not any(data[own:offset]):
        end = own
    unsigned = bytearray(data[:end])
    entry = _security_entry(pe).get_file_offset()
    unsigned[entry:entry + 8] = bytes(8)
    image = pefile.PE(data=bytes(unsigned), fast_load=True)
    checksum = image.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    struct.pack_into("<I", unsigned, checksum, image.generate_checksum())
    return bytes(unsigned)


def _checksum_offset(data):
    try:
        pe = pefile.PE(data=data, fast_load=True)
    except pefile.PEFormatError:
        return None, None
    return pe, pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")


def _part(pe, offset):
    """The part of the image that holds the byte at `offset`."""
    if pe is None:
        return None
    if offset < pe.OPTIONAL_HEADER.SizeOfHeaders:
        return "the headers"
    for section in pe.sections:
        start, length = section.PointerToRawData, section.SizeOfRawData
        if length and start <= offset < start + length:
            return section.Name.rstrip(b"\0").decode(errors="replace")
    return None


def first_difference(data, built):
    """Where `data` first differs from `built` (the build of this source),
    in words; None when they are the same bytes.

    The checksum differs whenever anything else does, so it is passed over
    for the first byte that differs elsewhere, and named only when nothing
    else differs. When every byte that both have agrees, one is the start
    of the other: the difference is where the shorter ends."""
    if data == built:
        return None
    pe, checksum = _checksum_offset(built)
    offset = None
    common = min(len(data), len(built))
    for at in range(common):
        if data[at] != built[at] and not (checksum is not None and checksum <= at < checksum + 4):
            offset = at
            break
    if offset is None and len(data) == len(built):
        where = f"the image's checksum, byte {checksum}"
    else:
        if offset is None:
            offset = common
        part = _part(pe, offset)
        where = f"byte {offset} ({offset:#x}{', in ' + part if part else ''})"
    if len(data) != len(built):
        where += f"; it is {len(data)} bytes, the build {len(built)}"
    return where
