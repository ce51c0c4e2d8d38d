"""The key on a hardware token, looked at through its PKCS#11 library with
PyKCS11, without logging in.

A wrong PIN brings a real token closer to locking, so nothing here logs
in: the PIN is presented once, by the signing. What a token shows without
a login (its library's and slot's names, its label, serial, manufacturer,
model and flags; its public objects) is enough to choose the token the URI
names, to check every attribute the URI gives of the library, the slot and
the token, to see that the token is neither locked nor one wrong PIN from
it, and, when it shows the key's public half, to compare the key with the
signer's certificate. Most tokens hide their private keys until a login
(SoftHSM's keys are private by default, a PIV module's and most HSMs'
are): what cannot be seen before it is left to the signer, handed every
attribute the URI gives of the key, and to the check of the signature it
made (release.signing.check_signed), before anything is released.

The library is loaded in a Python of its own (`python3 -m release.token
MODULE`), which lists what it sees as JSON and ends: its wait is bounded
like any program's, Ctrl+C reaches it, and the library is finalized, its
process gone, before the signer opens it in turn.

A URI names one key pair: the private key by its label (`object=`) and/or
id (`id=`), and its certificate or public key by the same CKA_ID, whatever
their labels (a PIV token labels the three differently). A URI that fits
more than one token or key the token shows is refused, naming each, before
anything else is tried.
"""

import dataclasses
import json
import os
import pathlib
import signal
import sys
import warnings

from supervise import process

from . import uri as uris
from .errors import Refused

# PKCS#11's numbers, as PyKCS11 has them; repeated here so that the parent
# reads the listing without loading the library.
CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY = 1, 2, 3
CKF_TOKEN_INITIALIZED = 0x400
CKF_USER_PIN_COUNT_LOW = 0x10000
CKF_USER_PIN_FINAL_TRY = 0x20000
CKF_USER_PIN_LOCKED = 0x40000

_KINDS = {CKO_CERTIFICATE: "certificate", CKO_PUBLIC_KEY: "public key",
          CKO_PRIVATE_KEY: "private key"}


@dataclasses.dataclass(frozen=True)
class Object:
    kind: int
    label: bytes
    id: bytes
    spki: bytes = None  # the public key, DER, when the object shows it


@dataclasses.dataclass(frozen=True)
class Library:
    """What a PKCS#11 library says of itself (C_GetInfo)."""

    manufacturer: bytes
    description: bytes
    version: tuple  # (major, minor)


@dataclasses.dataclass(frozen=True)
class Token:
    slot: int
    token: bytes
    manufacturer: bytes
    model: bytes
    serial: bytes
    flags: int
    objects: tuple
    slot_manufacturer: bytes = b""
    slot_description: bytes = b""

    @property
    def name(self):
        return f"\"{_text(self.token)}\""

    def described(self):
        return f"\"{_text(self.token)}\" (serial {_text(self.serial) or 'none'})"


@dataclasses.dataclass(frozen=True)
class Choice:
    """The token and key a URI names: the token's label, the URI the
    signer is to use (the chosen token's label and serial, and the key by
    its id), the key's public half when the token shows it (DER), and
    notes for the maintainer."""

    token: Token
    key_name: str
    signing_uri: str
    spki: bytes
    notes: tuple


def _text(value):
    return value.decode(errors="replace")


def _quoted(values):
    seen = []
    for value in values:
        if value not in seen:
            seen.append(value)
    return ", ".join(f"\"{_text(v)}\"" for v in seen)


def _object_name(obj):
    return f"\"{_text(obj.label)}\" ({uris.show('id', obj.id)})"


def _token_value(token, name):
    """A token's value of a URI's token or slot attribute, as bytes."""
    if name == "slot-id":
        return str(token.slot).encode()
    return getattr(token, name.replace("-", "_"))


def _fits_token(token, name, value):
    if name == "slot-id":
        return int(value) == token.slot
    return _token_value(token, name) == value


def _version(value):
    major, _, minor = value.decode().partition(".")
    # A version without its minor number is that major version's .0.
    return int(major), int(minor or 0)


def check_library(key_uri, library, module):
    """Every attribute the URI gives of the library: its file (module-name,
    module-path) against SIGN_PKCS11_MODULE, and what it says of itself;
    Refused, naming what it is, for one that does not hold."""
    path = pathlib.Path(module)
    name = key_uri.query.get("module-name")
    if name is not None:
        stem = path.name.split(".so")[0]
        if name.decode(errors="replace") not in (path.name, stem, stem.removeprefix("lib")):
            raise Refused(f"SIGN_KEY={key_uri.text} asks for the library module-name="
                          f"{uris.encode(name)}, and SIGN_PKCS11_MODULE={module} is another: "
                          "nothing was logged in to")
    where = key_uri.query.get("module-path")
    if where is not None:
        asked = pathlib.Path(where.decode(errors="replace"))
        # The library's file or its directory, before or after its links.
        if asked.resolve() not in (path.resolve(), path.absolute().parent.resolve(),
                                   path.resolve().parent):
            raise Refused(f"SIGN_KEY={key_uri.text} asks for the library module-path="
                          f"{uris.encode(where)}, and SIGN_PKCS11_MODULE={module} is not there: "
                          "nothing was logged in to")
    asked = [n for n in uris.LIBRARY_ATTRIBUTES if key_uri.get(n) is not None]
    if asked and library is None:
        raise Refused(f"SIGN_KEY={key_uri.text} gives {', '.join(asked)}, which cannot be "
                      f"checked: SIGN_PKCS11_MODULE={module} said nothing of itself")
    for attribute in asked:
        value = key_uri.get(attribute)
        if attribute == "library-version":
            found = library.version
            holds = _version(value) == found
            shown = f"{found[0]}.{found[1]}"
        else:
            found = getattr(library, attribute.removeprefix("library-"))
            holds = value == found
            shown = f"\"{_text(found)}\""
        if not holds:
            raise Refused(f"SIGN_KEY={key_uri.text} asks for {uris.show(attribute, value)}, and "
                          f"SIGN_PKCS11_MODULE={module} is {attribute} {shown}: nothing was "
                          "logged in to")


# -- The parent: choosing ------------------------------------------------------

def choose(key_uri, tokens, module, library=None):
    """The token and key `key_uri` names among `tokens` (a list of Token) of
    the library `library` (a Library, or None when it said nothing of
    itself); Refused when an attribute of the library does not hold, when
    no token or more than one fits, or when the token is locked or one
    wrong PIN from locking."""
    notes = []
    check_library(key_uri, library, module)
    if not tokens:
        raise Refused(f"no token in SIGN_PKCS11_MODULE={module}: is it plugged in?")
    wanted = {name: key_uri.get(name) for name in (*uris.TOKEN_ATTRIBUTES, *uris.SLOT_ATTRIBUTES)
              if key_uri.get(name) is not None}
    fitting = [t for t in tokens if all(_fits_token(t, name, value)
                                        for name, value in wanted.items())]
    if not fitting:
        what = " ".join(f"{name} \"{_text(value)}\"" for name, value in wanted.items())
        if list(wanted) == ["token"]:
            what = f"\"{_text(wanted['token'])}\""
            there = [t.described() if len(tokens) > 1 else t.name for t in tokens]
        else:
            # Each token with its own value of each attribute asked for.
            there = [f"{t.name} (" + ", ".join(f"{name} \"{_text(_token_value(t, name))}\""
                                               for name in wanted) + ")" for t in tokens]
        raise Refused(f"no token {what} in SIGN_PKCS11_MODULE={module}: the tokens there are "
                      + ", ".join(there))
    if len(fitting) > 1:
        listed = ", ".join(t.described() for t in fitting)
        if not wanted:
            raise Refused(f"SIGN_KEY names no token (token=LABEL) and SIGN_PKCS11_MODULE={module} "
                          f"has several: {listed}; name one (token=LABEL;serial=SERIAL)")
        raise Refused(f"SIGN_KEY={key_uri.text} fits {len(fitting)} tokens: {listed}; add the "
                      "serial of the one to sign with (serial=SERIAL): nothing was logged in to")
    token = fitting[0]
    if not token.flags & CKF_TOKEN_INITIALIZED:
        raise Refused(f"the token {token.name} is not initialized: it holds no key")
    if token.flags & CKF_USER_PIN_LOCKED:
        raise Refused(f"the token {token.name} reports its user PIN locked: not logging in "
                      "(unlock it with its own tools and the SO PIN, or its PUK, first)")
    if token.flags & CKF_USER_PIN_FINAL_TRY:
        raise Refused(f"the token {token.name} reports that one more wrong PIN locks it: not "
                      "logging in (make sure of SIGN_PIN_FILE, and log in once with the token's "
                      "own tools to reset the count)")
    if token.flags & CKF_USER_PIN_COUNT_LOW:
        notes.append(f"the token {token.name} reports wrong PINs since its last login (user PIN "
                     "count low): trying SIGN_PIN_FILE once")

    label, key_id = key_uri.get("object"), key_uri.get("id")
    key_name = (f"\"{_text(label)}\"" if label is not None else uris.show("id", key_id))

    def fits(obj):
        return ((label is None or obj.label == label) and (key_id is None or obj.id == key_id))

    private = [o for o in token.objects if o.kind == CKO_PRIVATE_KEY and fits(o)]
    halves = [o for o in token.objects if o.kind in (CKO_PUBLIC_KEY, CKO_CERTIFICATE)]
    if private:
        # A private key the token shows: every attribute of it is seen.
        if len(private) > 1:
            raise Refused(f"SIGN_KEY={key_uri.text} fits {len(private)} keys on the token "
                          f"{token.name}: {', '.join(_object_name(o) for o in private)}; name "
                          "one by its id (id=%XX): nothing was logged in to")
        key = private[0]
        pair = [key, *(o for o in halves if o.id == key.id)] if key.id else [key]
        # The signer finds the key by its label, when the URI gave one, and
        # by its id: the very key the checks looked at.
        signing = [("object", label)] if label is not None else []
        signing += [("id", key.id)] if key.id else []
    else:
        # No private key the token shows fits: it is hidden until the
        # login, or not there, which only a login could tell, and the
        # login is the signing's. So nothing is refused for not being
        # seen. What is seen is checked before the login:
        # - a key named by its id: the public key or certificate of that id
        #   is its pair's, and its public key is compared with the signer's
        #   certificate;
        # - a key named by its label alone, which a public key or a
        #   certificate bears (a token that labels a pair's objects
        #   alike): that object's id names the pair, as above; two ids of
        #   that label are two keys, refused;
        # - a label nothing shown bears (a PIV module labels its private
        #   key apart): nothing to compare.
        # The signer is handed every attribute the URI gives of the key
        # (with the pair's id when it was found), and requires each; once
        # it has signed, the signature is checked against the signer's
        # certificate before anything is released (signing.check_signed).
        if key_id is not None:
            pair = [o for o in halves if o.id == key_id]
            pair_id = key_id
        else:
            public = [o for o in halves if o.label == label]
            ids = []
            for obj in public:
                if obj.id not in ids:
                    ids.append(obj.id)
            if len(ids) > 1:
                raise Refused(f"SIGN_KEY={key_uri.text} fits {len(ids)} keys on the token "
                              f"{token.name}: {', '.join(_object_name(o) for o in public)}; name "
                              "one by its id (id=%XX): nothing was logged in to")
            pair_id = ids[0] if ids and ids[0] else None
            pair = [o for o in halves if o.id == pair_id] if pair_id else public
        signing = [("object", label)] if label is not None else []
        signing += [("id", pair_id)] if pair_id else []
        if not pair:
            shown = _quoted(o.label for o in token.objects)
            notes.append(f"the token {token.name} shows nothing of the key {key_name} before "
                         f"login ({f'it shows {shown}' if shown else 'it shows no object'}): the "
                         "signer looks for it once logged in, and the signature it makes is "
                         "checked against the first certificate of SIGN_CERTS before anything "
                         "is released")
            return Choice(token, key_name, _signing_uri(token, signing), None, tuple(notes))
    spki = next((o.spki for o in sorted(pair, key=lambda o: -o.kind) if o.spki), None)
    if spki is None:
        notes.append(f"the token {token.name} shows no public half of the key {key_name}: "
                     "the signature it makes is checked against the first certificate of "
                     "SIGN_CERTS before anything is released")
    return Choice(token, key_name, _signing_uri(token, signing), spki, tuple(notes))


def _signing_uri(token, key_attributes):
    attributes = [("token", token.token)]
    if token.serial:
        attributes.append(("serial", token.serial))
    return uris.build([*attributes, *key_attributes, ("type", b"private")])


def _child_env():
    """This environment (the token's library may be configured by it), with
    this package importable wherever the release runs from."""
    env = dict(os.environ)
    here = str(pathlib.Path(__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [here, env.get("PYTHONPATH")]))
    return env


def inspect(module, key_uri, limit, work):
    """Looks at the tokens of `module` without logging in and chooses the
    one and the key `key_uri` names: a Choice."""
    listing = work / "token.json"
    log = work / "token.log"
    try:
        done = process.run([sys.executable, "-B", "-m", "release.token",
                            pathlib.Path(module).absolute(), listing],
                           limit=limit, log=log, check=False, own_group=False, env=_child_env())
    except process.Hung:
        raise Refused(f"the PKCS#11 library SIGN_PKCS11_MODULE={module} did not answer within "
                      f"{limit:g} seconds") from None
    found = json.loads(listing.read_text()) if listing.exists() else None
    if done.returncode != 0 or found is None:
        # A library that crashed says nothing of it: its signal does.
        ended = (f"killed by {signal.Signals(-done.returncode).name}" if done.returncode < 0
                 else f"status {done.returncode}")
        raise Refused(f"could not look at the tokens of SIGN_PKCS11_MODULE={module} ({ended}): "
                      f"{process.tail(log).splitlines()[-1]}")
    if "error" in found:
        raise Refused(f"SIGN_PKCS11_MODULE={module} {found['error']}")
    tokens = [Token(t["slot"], *(bytes.fromhex(t[k]) for k in
                                 ("token", "manufacturer", "model", "serial")),
                    t["flags"],
                    tuple(Object(o["kind"], bytes.fromhex(o["label"]), bytes.fromhex(o["id"]),
                                 bytes.fromhex(o["spki"]) if o["spki"] else None)
                          for o in t["objects"]),
                    bytes.fromhex(t["slot_manufacturer"]), bytes.fromhex(t["slot_description"]))
              for t in found["tokens"]]
    said = found.get("library")
    library = said and Library(bytes.fromhex(said["manufacturer"]),
                               bytes.fromhex(said["description"]), tuple(said["version"]))
    return choose(key_uri, tokens, module, library)


def pykcs11():
    """PyKCS11, imported without the DeprecationWarnings its SWIG bindings
    raise on Python 3.12 and later ("builtin type SwigPyObject has no
    __module__ attribute"): nothing of ours, nothing a maintainer can act
    on, and shown by every test that imports it."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", r"builtin type (SwigPy\w+|swigvarlink) has no "
                                "__module__ attribute", DeprecationWarning)
        import PyKCS11
    return PyKCS11


# -- The child: listing ----------------------------------------------------------

def _public_key_info(session, obj, kind):
    """The object's public key as DER SubjectPublicKeyInfo, or None."""
    PyKCS11 = pykcs11()
    from cryptography import x509
    from cryptography.hazmat.primitives.asymmetric import rsa

    from .certificates import spki

    def value(attribute):
        try:
            found = session.getAttributeValue(obj, [attribute], allAsBinary=True)[0]
        except PyKCS11.PyKCS11Error:
            return None
        return bytes(found) if found else None

    if kind == CKO_CERTIFICATE:
        der = value(PyKCS11.CKA_VALUE)
        try:
            return spki(x509.load_der_x509_certificate(der)) if der else None
        except ValueError:
            return None
    info = value(PyKCS11.CKA_PUBLIC_KEY_INFO)
    if info:
        return info
    modulus, exponent = value(PyKCS11.CKA_MODULUS), value(PyKCS11.CKA_PUBLIC_EXPONENT)
    if modulus and exponent:
        numbers = rsa.RSAPublicNumbers(int.from_bytes(exponent, "big"),
                                       int.from_bytes(modulus, "big"))
        return spki(numbers.public_key())
    params, point = value(PyKCS11.CKA_EC_PARAMS), value(PyKCS11.CKA_EC_POINT)
    if params and point:
        from asn1crypto import core, keys
        try:
            raw = core.OctetString.load(point).native
        except ValueError:
            raw = point
        return keys.PublicKeyInfo({
            "algorithm": {"algorithm": "ec",
                          "parameters": keys.ECDomainParameters.load(params)},
            "public_key": raw}).dump()
    return None


def _load_error(module, error):
    """Why the library did not load, in words."""
    import ctypes
    try:
        library = ctypes.CDLL(str(module))
    except OSError as reason:
        return f"is not a PKCS#11 library that loads ({reason})"
    if not hasattr(library, "C_GetFunctionList"):
        return ("is not a PKCS#11 library that loads (it has no C_GetFunctionList: a library, "
                "but not a PKCS#11 module)")
    return f"is not a PKCS#11 library that loads ({error})"


def _listing(module):
    PyKCS11 = pykcs11()
    lib = PyKCS11.PyKCS11Lib()
    try:
        lib.load(str(module))
    except PyKCS11.PyKCS11Error as error:
        return {"error": _load_error(module, error)}
    tokens = []
    try:
        said = lib.getInfo()
        library = {"manufacturer": _field(said.manufacturerID),
                   "description": _field(said.libraryDescription),
                   "version": list(_pair(said.libraryVersion))}
        for slot in lib.getSlotList(tokenPresent=True):
            slot_info = lib.getSlotInfo(slot)
            info = lib.getTokenInfo(slot)
            entry = {"slot": slot, "flags": info.flags, "objects": [],
                     "slot_manufacturer": _field(slot_info.manufacturerID),
                     "slot_description": _field(slot_info.slotDescription)}
            for name, field in (("token", "label"), ("manufacturer", "manufacturerID"),
                                ("model", "model"), ("serial", "serialNumber")):
                entry[name] = _field(getattr(info, field))
            tokens.append(entry)
            if not info.flags & CKF_TOKEN_INITIALIZED:
                continue
            session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
            try:
                for obj in session.findObjects([]):
                    kind = session.getAttributeValue(obj, [PyKCS11.CKA_CLASS])[0]
                    if kind not in _KINDS:
                        continue
                    label, key_id = session.getAttributeValue(
                        obj, [PyKCS11.CKA_LABEL, PyKCS11.CKA_ID], allAsBinary=True)
                    public = _public_key_info(session, obj, kind)
                    entry["objects"].append({
                        "kind": kind, "label": bytes(label or b"").hex(),
                        "id": bytes(key_id or b"").hex(),
                        "spki": public.hex() if public else None})
            finally:
                session.closeSession()
    except PyKCS11.PyKCS11Error as error:
        return {"error": f"could not be asked for its tokens ({error})"}
    return {"library": library, "tokens": tokens}


def _field(text):
    """A blank-padded CK_INFO, CK_SLOT_INFO or CK_TOKEN_INFO string, as hex."""
    return text.rstrip(" \0").encode().hex()


def _pair(version):
    """A CK_VERSION as PyKCS11 gives it ("2.6", or a (major, minor) pair)."""
    if isinstance(version, str):
        major, _, minor = version.partition(".")
        return int(major), int(minor or 0)
    return tuple(int(part) for part in version)


def _listing_finalized(module):
    """The listing, the library finalized (C_Finalize, as PyKCS11 lets it go)
    before the listing is written: the signer opens it after."""
    found = _listing(module)
    import gc
    gc.collect()
    return found


if __name__ == "__main__":
    out = pathlib.Path(sys.argv[2])
    out.write_text(json.dumps(_listing_finalized(sys.argv[1])))
