"""A key's `pkcs11:` URI (RFC 7512), read as data.

The path's attributes (`token=...;object=...`) and the query's
(`?module-name=...&...`) are split with urllib.parse and percent-decoded to
bytes, so that any byte of a label or an id comes through as it is, a zero
byte included: `id=%00%02` is the two-byte id 00 02. Each attribute may be
given once. A PIN in the URI (`pin-value`, `pin-source`) is refused: the URI
is printed in messages and handed to the signer on its command line.

Every attribute is a condition the key must meet (release.token checks
each before any login): one this program cannot check, a vendor's `x-`
attribute, is refused by its name rather than passed over, for a URI that
signs with a key it does not describe is a wrong release.
"""

import dataclasses
import re
import urllib.parse

from .errors import Refused

SETTING = "SIGN_KEY"

# What a path may name: the token, its slot and library, and the object.
TOKEN_ATTRIBUTES = ("token", "manufacturer", "model", "serial")
SLOT_ATTRIBUTES = ("slot-manufacturer", "slot-description", "slot-id")
LIBRARY_ATTRIBUTES = ("library-manufacturer", "library-description", "library-version")
_PATH_ATTRIBUTES = (*TOKEN_ATTRIBUTES, "object", "type", "id", *LIBRARY_ATTRIBUTES,
                    *SLOT_ATTRIBUTES)
# The library, by its file: checked against SIGN_PKCS11_MODULE.
MODULE_ATTRIBUTES = ("module-name", "module-path")
_QUERY_ATTRIBUTES = MODULE_ATTRIBUTES
# Numbers: a slot's id in decimal, a library's version as M or M.N.
_NUMBERS = {"slot-id": re.compile(rb"[0-9]+"),
            "library-version": re.compile(rb"[0-9]+(\.[0-9]+)?")}
_PIN_ATTRIBUTES = ("pin-value", "pin-source")
# The object classes a `type=` names; the signing needs a private key.
_TYPES = ("private", "public", "cert", "secret-key", "data")
_BAD_ESCAPE = re.compile(r"%(?![0-9A-Fa-f]{2})")


@dataclasses.dataclass(frozen=True)
class KeyUri:
    """A parsed URI: its text, and each attribute's bytes (None when the
    URI leaves it out)."""

    text: str
    path: dict
    query: dict

    def get(self, name):
        return self.path.get(name)

    @property
    def names_a_key(self):
        return self.get("object") is not None or self.get("id") is not None


def _attributes(part, separator, known, where):
    found = {}
    if not part:
        return found
    for item in part.split(separator):
        name, equals, value = item.partition("=")
        if name.lower() in _PIN_ATTRIBUTES:
            raise Refused(f"{SETTING}=pkcs11:... holds a PIN ({name.lower()}=): refused, for a URI "
                          "is printed and put on command lines; the PIN belongs in SIGN_PIN_FILE")
        if not equals or not name:
            raise Refused(f"{SETTING}: {item!r} in the URI's {where} is not NAME=VALUE")
        if name.startswith("x-"):
            raise Refused(f"{SETTING}: {name}= is a vendor's attribute, which this program "
                          "cannot check: refused rather than passed over, for every attribute of "
                          "the URI must hold of the key; take it out")
        if name not in known:
            raise Refused(f"{SETTING}: the URI's {where} has no attribute {name!r} (it knows "
                          f"{', '.join(known)})")
        if name in found:
            raise Refused(f"{SETTING}: the URI gives {name}= twice")
        if _BAD_ESCAPE.search(value):
            raise Refused(f"{SETTING}: {name}={value} has a % that is not followed by two hex "
                          "digits (a byte is %XX)")
        found[name] = urllib.parse.unquote_to_bytes(value)
        if name in _NUMBERS and not _NUMBERS[name].fullmatch(found[name]):
            raise Refused(f"{SETTING}: {name}={value} is not a number "
                          f"({'M or M.N' if name == 'library-version' else 'decimal digits'})")
    return found


def parse(text):
    """The URI `text` as a KeyUri; Refused, naming SIGN_KEY, when it is not
    one."""
    if not text.lower().startswith("pkcs11:"):
        raise Refused(f"{SETTING}={text} is not a pkcs11: URI")
    parts = urllib.parse.urlsplit(text, allow_fragments=False)
    if parts.netloc:
        raise Refused(f"{SETTING}={text} is not a pkcs11: URI (no // after pkcs11:)")
    # The query first: a PIN there is refused before anything else is said.
    query = _attributes(parts.query, "&", (*_QUERY_ATTRIBUTES, *_PIN_ATTRIBUTES), "query")
    path = _attributes(parts.path, ";", _PATH_ATTRIBUTES, "path")
    kind = path.get("type")
    if kind is not None and kind.decode(errors="replace") not in _TYPES:
        raise Refused(f"{SETTING}: type={kind.decode(errors='replace')} is no object class "
                      f"(one of {', '.join(_TYPES)})")
    if kind is not None and kind != b"private":
        raise Refused(f"{SETTING} names a {kind.decode()} object: the signing needs the "
                      "private key (type=private)")
    return KeyUri(text, path, query)


def encode(value):
    """`value` (bytes) as a URI attribute's value: every byte that is not
    unreserved percent-encoded."""
    return urllib.parse.quote_from_bytes(value, safe="")


def show(name, value):
    """An attribute as a user would write it in a URI: an id byte by byte
    (id=%00%02), a label with only what a URI must escape escaped."""
    if name == "id":
        return "id=" + "".join(f"%{byte:02X}" for byte in value)
    return f"{name}={encode(value)}"


def build(attributes):
    """A URI of these (name, bytes) attributes, in their order."""
    return "pkcs11:" + ";".join(show(name, value) for name, value in attributes)
