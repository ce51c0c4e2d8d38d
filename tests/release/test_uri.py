"""A key's pkcs11: URI read as bytes, every attribute of it a condition,
and the token and key it chooses among what a token shows without login:
no library, no token, only the release program's own reading and
choosing, over tables of cases."""

import unittest

from release import token, uri
from release.errors import Refused

CTEST_LABELS = ("release",)

PIV_URI = ("pkcs11:token=YubiKey%20PIV%20%2312345678;"
           "object=Private%20key%20for%20Digital%20Signature")

# Each URI and the attributes it gives, as bytes.
READ = {
    "the README's PIV key": (PIV_URI, {"token": b"YubiKey PIV #12345678",
                                       "object": b"Private key for Digital Signature"}),
    "an id with a zero byte": ("pkcs11:token=T;id=%00%02", {"token": b"T", "id": b"\x00\x02"}),
    "a label with an apostrophe and a semicolon": (
        "pkcs11:object=it%27s%3Bmine;type=private", {"object": b"it's;mine", "type": b"private"}),
    "a label with a zero byte and a star": ("pkcs11:object=a%00*", {"object": b"a\x00*"}),
    "a serial and a query the URI may hold": (
        "pkcs11:serial=0042;id=%01?module-name=softhsm2", {"serial": b"0042", "id": b"\x01"}),
    "the library's and the slot's attributes": (
        "pkcs11:library-manufacturer=SoftHSM;library-description=Implementation%20of%20PKCS11;"
        "library-version=2.6;slot-manufacturer=SoftHSM%20project;slot-description=Slot%201;"
        "slot-id=17;id=%01",
        {"library-manufacturer": b"SoftHSM", "library-description": b"Implementation of PKCS11",
         "library-version": b"2.6", "slot-manufacturer": b"SoftHSM project",
         "slot-description": b"Slot 1", "slot-id": b"17", "id": b"\x01"}),
}

# Each URI that is refused, and what the refusal says.
REFUSED = {
    "no pkcs11: scheme": ("token=T;object=K", "is not a pkcs11: URI"),
    "a PIN value in the query": ("pkcs11:object=K?pin-value=1234", r"holds a PIN \(pin-value=\)"),
    "a PIN source in the path": ("pkcs11:object=K;pin-source=file:/p", r"\(pin-source=\)"),
    "a PIN value in capitals": ("pkcs11:object=K?PIN-VALUE=1234", r"\(pin-value=\)"),
    "an attribute given twice": ("pkcs11:id=%01;id=%02", "gives id= twice"),
    "a % without two hex digits": ("pkcs11:id=%0", r"id=%0 has a % that is not followed by two"),
    "an attribute it does not know": ("pkcs11:colour=red", "has no attribute 'colour'"),
    "a vendor's attribute, which nothing here checks": (
        "pkcs11:object=K;x-colour=red", r"x-colour= is a vendor's attribute, which this program "
                                        r"cannot check: refused rather than passed over"),
    "a vendor's attribute in the query": ("pkcs11:object=K?x-slot=2", r"x-slot= is a vendor's"),
    "a slot id that is not a number": ("pkcs11:slot-id=0x1;id=%01",
                                       r"slot-id=0x1 is not a number \(decimal digits\)"),
    "a library version of three numbers": (
        "pkcs11:library-version=2.6.1;id=%01",
        r"library-version=2\.6\.1 is not a number \(M or M\.N\)"),
    "a certificate, not a private key": ("pkcs11:object=K;type=cert",
                                         r"names a cert object: the signing needs the private key"),
    "an authority after the scheme": ("pkcs11://token=T;object=K",
                                      r"=pkcs11://token=T;object=K is not a pkcs11: URI \(no // "
                                      r"after pkcs11:\)$"),
    "a type that is no object class": ("pkcs11:object=K;type=key",
                                       r"type=key is no object class \(one of private, public, "
                                       r"cert, secret-key, data\)$"),
    "a word without a value": ("pkcs11:object", "'object' in the URI's path is not NAME=VALUE"),
}


class ReadingTheUri(unittest.TestCase):

    def test_each_uri_gives_its_attributes_as_bytes(self):
        for name, (text, attributes) in READ.items():
            with self.subTest(name):
                parsed = uri.parse(text)
                self.assertEqual(parsed.path, attributes)

    def test_each_bad_uri_is_refused_naming_sign_key(self):
        for name, (text, message) in REFUSED.items():
            with self.subTest(name):
                with self.assertRaises(Refused) as raised:
                    uri.parse(text)
                self.assertRegex(str(raised.exception), "SIGN_KEY")
                self.assertRegex(str(raised.exception), message)

    def test_a_built_uri_reads_back_byte_for_byte(self):
        attributes = [("token", b"A;B C%"), ("serial", b"0123"), ("id", b"\x00\x02\xff"),
                      ("type", b"private")]
        self.assertEqual(uri.parse(uri.build(attributes)).path, dict(attributes))


# Public keys, as a token shows them (their bytes only have to differ).
KEY_A, KEY_B = b"spki of key A", b"spki of key B"
INITIALIZED = token.CKF_TOKEN_INITIALIZED


def obj(kind, label, key_id, spki=None):
    return token.Object(kind, label.encode(), key_id, spki)


def a_token(label="T", serial="S1", flags=INITIALIZED, objects=(), slot=0):
    return token.Token(slot, label.encode(), b"maker", b"model", serial.encode(), flags,
                       tuple(objects), b"slot maker", f"Slot {slot}".encode())


# What the library says of itself.
LIBRARY = token.Library(b"SoftHSM", b"Implementation of PKCS11", (2, 6))


PIV_OBJECTS = (obj(token.CKO_PRIVATE_KEY, "Private key for Digital Signature", b"\x02"),
               obj(token.CKO_PUBLIC_KEY, "Public key for Digital Signature", b"\x02", KEY_A),
               obj(token.CKO_CERTIFICATE, "X.509 Certificate for Digital Signature", b"\x02",
                   KEY_A),
               obj(token.CKO_CERTIFICATE, "X.509 Certificate for PIV Attestation", b"\x19",
                   KEY_B))
# Private keys hidden until a login, as SoftHSM keeps them.
HIDDEN = (obj(token.CKO_PUBLIC_KEY, "zero-two", b"\x00\x02", KEY_A),
          obj(token.CKO_PUBLIC_KEY, "two", b"\x02", KEY_B))
# A PIV module's objects before a login: the private key hidden.
PIV_HIDDEN = PIV_OBJECTS[1:]

# Each case: the URI, the tokens shown, and what is chosen: the key's public
# half and the attributes of the URI the signer is handed.
CHOSEN = {
    "a PIV key by its private key's label": (
        PIV_URI, [a_token("YubiKey PIV #12345678", objects=PIV_OBJECTS)],
        KEY_A, {"token": b"YubiKey PIV #12345678", "serial": b"S1",
                "object": b"Private key for Digital Signature", "id": b"\x02"}),
    "a PIV key by its id alone": (
        "pkcs11:id=%02", [a_token(objects=PIV_OBJECTS)], KEY_A,
        {"token": b"T", "serial": b"S1", "id": b"\x02"}),
    "the two-byte id, not the key of id 02": (
        "pkcs11:id=%00%02", [a_token(objects=HIDDEN)], KEY_A,
        {"token": b"T", "serial": b"S1", "id": b"\x00\x02"}),
    "the one-byte id, not the key of id 00 02": (
        "pkcs11:id=%02", [a_token(objects=HIDDEN)], KEY_B,
        {"token": b"T", "serial": b"S1", "id": b"\x02"}),
    "a hidden private key by its public key's label": (
        "pkcs11:token=T;object=two;type=private", [a_token(objects=HIDDEN)], KEY_B,
        {"token": b"T", "serial": b"S1", "object": b"two", "id": b"\x02"}),
    "a hidden PIV key by its private key's label, which nothing shown bears": (
        PIV_URI, [a_token("YubiKey PIV #12345678", objects=PIV_HIDDEN)], None,
        {"token": b"YubiKey PIV #12345678", "serial": b"S1",
         "object": b"Private key for Digital Signature"}),
    "a hidden PIV key by its label and id: the pair's public key compared": (
        PIV_URI + ";id=%02", [a_token("YubiKey PIV #12345678", objects=PIV_HIDDEN)], KEY_A,
        {"token": b"YubiKey PIV #12345678", "serial": b"S1",
         "object": b"Private key for Digital Signature", "id": b"\x02"}),
    "a hidden key by an id nothing shown bears: the signer looks": (
        "pkcs11:id=%00", [a_token(objects=HIDDEN)], None, {"token": b"T", "serial": b"S1",
                                                          "id": b"\x00"}),
    "a hidden key by a label nothing shown bears: the signer looks": (
        "pkcs11:object=other", [a_token(objects=HIDDEN)], None,
        {"token": b"T", "serial": b"S1", "object": b"other"}),
    "a token by its slot, of two of one label": (
        "pkcs11:token=T;slot-id=7;slot-description=Slot%207;slot-manufacturer=slot%20maker;id=%02",
        [a_token(objects=HIDDEN), a_token(serial="S2", objects=HIDDEN[1:], slot=7)], KEY_B,
        {"token": b"T", "serial": b"S2", "id": b"\x02"}),
    "every attribute of the library, the token and the key, each holding": (
        "pkcs11:library-manufacturer=SoftHSM;library-description=Implementation%20of%20PKCS11;"
        "library-version=2.6;token=T;manufacturer=maker;model=model;serial=S1;id=%02;"
        "object=two;type=private", [a_token(objects=HIDDEN)], KEY_B,
        {"token": b"T", "serial": b"S1", "object": b"two", "id": b"\x02"}),

    "one of two tokens of a label, by its serial": (
        "pkcs11:token=T;serial=S2;id=%02",
        [a_token(objects=HIDDEN), a_token(serial="S2", objects=HIDDEN[1:])], KEY_B,
        {"token": b"T", "serial": b"S2", "id": b"\x02"}),
    "a token that shows nothing before a login": (
        "pkcs11:token=T;object=K", [a_token()], None,
        {"token": b"T", "serial": b"S1", "object": b"K"}),
}

# Each case the choice refuses: the URI, the tokens shown, the refusal.
NOT_CHOSEN = {
    "no token at all": ("pkcs11:id=%01", [], "no token in SIGN_PKCS11_MODULE=LIB"),
    "two tokens of the label": (
        "pkcs11:token=T;id=%02", [a_token(objects=HIDDEN), a_token(serial="S2", objects=HIDDEN)],
        r'fits 2 tokens: "T" \(serial S1\), "T" \(serial S2\)'),
    "two tokens and no label": (
        "pkcs11:id=%02", [a_token(), a_token("U", "S2")],
        r'names no token \(token=LABEL\) and SIGN_PKCS11_MODULE=LIB has several: '
        r'"T" \(serial S1\), "U" \(serial S2\)'),
    "no token of the label": ("pkcs11:token=X;id=%02", [a_token()],
                              r'no token "X" in SIGN_PKCS11_MODULE=LIB: the tokens there are "T"'),
    "two keys of one label": (
        "pkcs11:object=k", [a_token(objects=(obj(token.CKO_PRIVATE_KEY, "k", b"\x01"),
                                             obj(token.CKO_PRIVATE_KEY, "k", b"\x00\x01")))],
        r'fits 2 keys on the token "T": "k" \(id=%01\), "k" \(id=%00%01\); name one by its id'),
    "two keys of ids that read as text, each shown byte by byte": (
        "pkcs11:object=k", [a_token(objects=(obj(token.CKO_PRIVATE_KEY, "k", b"k1"),
                                             obj(token.CKO_PRIVATE_KEY, "k", b"k2")))],
        r'fits 2 keys on the token "T": "k" \(id=%6B%31\), "k" \(id=%6B%32\); name one'),
    "two hidden keys of one label": (
        "pkcs11:object=k", [a_token(objects=(obj(token.CKO_PUBLIC_KEY, "k", b"\x01", KEY_A),
                                             obj(token.CKO_PUBLIC_KEY, "k", b"\x02", KEY_B)))],
        r'fits 2 keys on the token "T": "k" \(id=%01\), "k" \(id=%02\)'),
    "a library of another manufacturer": (
        "pkcs11:library-manufacturer=Nobody;id=%02", [a_token(objects=HIDDEN)],
        r'asks for library-manufacturer=Nobody, and SIGN_PKCS11_MODULE=LIB is '
        r'library-manufacturer "SoftHSM": nothing was logged in to'),
    "a library of another description": (
        "pkcs11:library-description=Other;id=%02", [a_token(objects=HIDDEN)],
        r'is library-description "Implementation of PKCS11"'),
    "a library of another version": (
        "pkcs11:library-version=2.5;id=%02", [a_token(objects=HIDDEN)],
        r'asks for library-version=2\.5, and SIGN_PKCS11_MODULE=LIB is library-version 2\.6'),
    "a library version of its major number alone, which is its .0": (
        "pkcs11:library-version=2;id=%02", [a_token(objects=HIDDEN)],
        r'asks for library-version=2, and SIGN_PKCS11_MODULE=LIB is library-version 2\.6'),
    "a slot id no token has": (
        "pkcs11:slot-id=424242;id=%02", [a_token(objects=HIDDEN)],
        r'no token slot-id "424242" in SIGN_PKCS11_MODULE=LIB: the tokens there are '
        r'"T" \(slot-id "0"\)$'),
    "a slot description no slot has": (
        "pkcs11:token=T;slot-description=Reader%202;id=%02",
        [a_token(objects=HIDDEN), a_token("U", slot=3)],
        r'no token token "T" slot-description "Reader 2" in SIGN_PKCS11_MODULE=LIB: the tokens '
        r'there are "T" \(token "T", slot-description "Slot 0"\), "U" \(token "U", '
        r'slot-description "Slot 3"\)$'),
    "a slot manufacturer no slot has": (
        "pkcs11:slot-manufacturer=Nobody;id=%02", [a_token(objects=HIDDEN)],
        r'no token slot-manufacturer "Nobody" .*"T" \(slot-manufacturer "slot maker"\)'),
    "a token of another model": (
        "pkcs11:token=T;model=PIV;id=%02", [a_token(objects=HIDDEN)],
        r'no token token "T" model "PIV" in SIGN_PKCS11_MODULE=LIB'),
    "a locked token": ("pkcs11:id=%02", [a_token(flags=INITIALIZED | token.CKF_USER_PIN_LOCKED,
                                                 objects=HIDDEN)],
                       r'"T" reports its user PIN locked: not logging in'),
    "a token one wrong PIN from locking": (
        "pkcs11:id=%02", [a_token(flags=INITIALIZED | token.CKF_USER_PIN_FINAL_TRY,
                                  objects=HIDDEN)],
        r'"T" reports that one more wrong PIN locks it: not logging in'),
    "a token not initialized": ("pkcs11:id=%02", [a_token(flags=0)], r'"T" is not initialized'),
}


# The library's file, by the URI's query: each one and whether it holds of
# SIGN_PKCS11_MODULE=MODULE.
MODULE = "/usr/lib/softhsm/libsofthsm2.so"
MODULE_QUERIES = {
    "its name": ("module-name=softhsm2", None),
    "its file's name": ("module-name=libsofthsm2.so", None),
    "its path": (f"module-path={MODULE}", None),
    "its directory": ("module-path=/usr/lib/softhsm", None),
    "another name": ("module-name=opensc-pkcs11",
                     r"asks for the library module-name=opensc-pkcs11, and SIGN_PKCS11_MODULE="
                     r"\S+libsofthsm2\.so is another: nothing was logged in to"),
    "another directory": ("module-path=/usr/lib/pkcs11",
                          r"asks for the library module-path=%2Fusr%2Flib%2Fpkcs11, and "
                          r"SIGN_PKCS11_MODULE=\S+ is not there"),
}


class ChoosingTheKey(unittest.TestCase):

    def test_each_uri_chooses_its_key_and_hands_the_signer_that_key(self):
        for name, (text, tokens, spki, signing) in CHOSEN.items():
            with self.subTest(name):
                choice = token.choose(uri.parse(text), tokens, "LIB", LIBRARY)
                self.assertEqual(choice.spki, spki)
                self.assertEqual(uri.parse(choice.signing_uri).path,
                                 dict(signing, type=b"private"))

    def test_a_key_the_token_does_not_show_is_left_to_the_signer_and_said(self):
        choice = token.choose(uri.parse("pkcs11:object=other"), [a_token(objects=HIDDEN)],
                              "LIB", LIBRARY)
        self.assertRegex(" ".join(choice.notes),
                         r'^the token "T" shows nothing of the key "other" before login \(it '
                         r'shows "zero-two", "two"\): the signer looks for it once logged in, and '
                         r"the signature it makes is checked against the first certificate of "
                         r"SIGN_CERTS")

    def test_each_refusal_names_what_it_found(self):
        for name, (text, tokens, message) in NOT_CHOSEN.items():
            with self.subTest(name):
                with self.assertRaises(Refused) as raised:
                    token.choose(uri.parse(text), tokens, "LIB", LIBRARY)
                self.assertRegex(str(raised.exception), message)

    def test_the_librarys_file_is_a_condition_too(self):
        for name, (query, message) in MODULE_QUERIES.items():
            with self.subTest(name):
                key_uri = uri.parse(f"pkcs11:id=%02?{query}")
                if message is None:
                    token.choose(key_uri, [a_token(objects=HIDDEN)], MODULE, LIBRARY)
                    continue
                with self.assertRaisesRegex(Refused, message):
                    token.choose(key_uri, [a_token(objects=HIDDEN)], MODULE, LIBRARY)

    def test_a_library_version_holds_of_that_version_alone(self):
        # A version without its minor number is that major version's .0.
        for asked, version, holds in (("2", (2, 0), True), ("2", (2, 1), False),
                                      ("2.0", (2, 0), True), ("2.1", (2, 1), True),
                                      ("2.1", (2, 10), False), ("3", (2, 0), False)):
            with self.subTest(asked=asked, library=version):
                key_uri = uri.parse(f"pkcs11:library-version={asked};id=%02")
                library = token.Library(b"SoftHSM", b"Implementation of PKCS11", version)
                if holds:
                    token.choose(key_uri, [a_token(objects=HIDDEN)], "LIB", library)
                    continue
                with self.assertRaisesRegex(
                        Refused, rf"^SIGN_KEY=\S+ asks for library-version={asked}, and "
                                 rf"SIGN_PKCS11_MODULE=LIB is library-version "
                                 rf"{version[0]}\.{version[1]}: nothing was logged in to$"):
                    token.choose(key_uri, [a_token(objects=HIDDEN)], "LIB", library)

    def test_a_library_that_said_nothing_of_itself_is_no_library_of_the_uris(self):
        with self.assertRaisesRegex(Refused, r"gives library-manufacturer, which cannot be "
                                             r"checked: SIGN_PKCS11_MODULE=LIB said nothing"):
            token.choose(uri.parse("pkcs11:library-manufacturer=SoftHSM;id=%02"),
                         [a_token(objects=HIDDEN)], "LIB", None)

    def test_wrong_pins_since_the_last_login_are_said_and_the_pin_tried_once(self):
        choice = token.choose(uri.parse("pkcs11:id=%02"), [a_token(
            flags=INITIALIZED | token.CKF_USER_PIN_COUNT_LOW, objects=HIDDEN)], "LIB", LIBRARY)
        self.assertEqual(choice.spki, KEY_B)
        self.assertRegex(" ".join(choice.notes), "user PIN count low.*trying SIGN_PIN_FILE once")


if __name__ == "__main__":
    unittest.main()
