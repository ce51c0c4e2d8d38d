"""Whether this machine's osslsigncode does what a release asks of it: sign
with a key in a PKCS#12 file and with a key on a token (reached the way
release.signing reaches one), each signature the image plus a signature
and nothing else, one that the release's own verifier (release.signing's
verify, as a release checks its signed file) accepts. Setup runs it
(`python3 -m release.signer_check [STAMP]`), so that a version that cannot
is found before a maintainer's release is, whatever file it has installed;
STAMP records the tools that passed, and the check runs again only when
one of them changes.

It signs a Windows image of a few hundred bytes, made here, with a
throwaway key: in a PKCS#12 file, and imported into a SoftHSM token of its
own in a private work directory, both gone at the end.
"""

import datetime
import os
import pathlib
import shutil
import struct
import sys

import pefile

from supervise import process

from . import image, limits, signing, workdir
from .errors import Refused

SOFTHSM = pathlib.Path("/usr/lib/softhsm/libsofthsm2.so")
_LABEL = "signer check"
_PIN = "check-pin"
_SO_PIN = "check-so-pin"


def tiny_image():
    """A 32-bit Windows image of one section whose code is a `ret`."""
    headers, section = 0x200, 0x1000
    dos = b"MZ" + bytes(58) + struct.pack("<I", 0x40)
    coff = struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 0xE0, 0x0102)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 0, 0, 0x200, 0, 0, section,
                           section, section, 0x400000, section, 0x200, 4, 0, 0, 0, 4, 0, 0,
                           2 * section, headers, 0, 3, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0,
                           16) + bytes(16 * 8)
    table = struct.pack("<8sIIIIIIHHI", b".text", 1, section, 0x200, headers, 0, 0, 0, 0,
                        0x60000020)
    head = dos + b"PE\0\0" + coff + optional + table
    data = bytearray(head + bytes(headers - len(head)) + b"\xc3" + bytes(0x1FF))
    # The checksum a signer sets: what the image would have had built.
    pe = pefile.PE(data=bytes(data), fast_load=True)
    struct.pack_into("<I", data, pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum"),
                     pe.generate_checksum())
    return bytes(data)


def throwaway_identity(common_name, key_size=2048):
    """A throwaway RSA key and a self-signed code-signing certificate for
    it, valid from a day ago for two days."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = rsa.generate_private_key(public_exponent=65537, key_size=key_size)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CODE_SIGNING]), False)
            .sign(key, hashes.SHA256()))
    return key, cert


def _identity(work):
    """A throwaway key, a code-signing certificate for it, and the
    PKCS#12 file of both."""
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.serialization import pkcs12

    key, cert = throwaway_identity("Dunmarro signer check")
    (work / "cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (work / "pass").write_text("check\n")
    (work / "key.p12").write_bytes(pkcs12.serialize_key_and_certificates(
        b"check", key, cert, None, serialization.BestAvailableEncryption(b"check")))
    return key


def _token(work, key):
    """A SoftHSM token in `work` holding `key` as id 01: the environment
    that reaches it."""
    (work / "tokens").mkdir()
    conf = work / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {work / 'tokens'}\nobjectstore.backend = file\n"
                    "log.level = ERROR\n")
    env = dict(os.environ, SOFTHSM2_CONF=str(conf))
    (work / "pin").write_text(_PIN + "\n")
    previous = os.environ.get("SOFTHSM2_CONF")
    os.environ["SOFTHSM2_CONF"] = str(conf)  # read by the library as it loads, here
    try:
        _fill(work, key)
    finally:
        if previous is None:
            del os.environ["SOFTHSM2_CONF"]
        else:
            os.environ["SOFTHSM2_CONF"] = previous
    return env


def _fill(work, key):
    from .token import pykcs11
    PyKCS11 = pykcs11()
    lib = PyKCS11.PyKCS11Lib()
    lib.load(str(SOFTHSM))
    lib.initToken(lib.getSlotList(tokenPresent=True)[0], _SO_PIN, _LABEL.ljust(32))
    del lib
    lib = PyKCS11.PyKCS11Lib()
    lib.load(str(SOFTHSM))
    slot = next(s for s in lib.getSlotList(tokenPresent=True)
                if lib.getTokenInfo(s).label.strip() == _LABEL)
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(_SO_PIN, user_type=PyKCS11.CKU_SO)
    session.initPin(_PIN)
    session.logout()
    session.login(_PIN)
    numbers = key.private_numbers()

    def big(value):
        return tuple(value.to_bytes((value.bit_length() + 7) // 8, "big"))

    session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
        (PyKCS11.CKA_ID, (1,)), (PyKCS11.CKA_LABEL, "check"),
        (PyKCS11.CKA_MODULUS, big(numbers.public_numbers.n)),
        (PyKCS11.CKA_PUBLIC_EXPONENT, big(numbers.public_numbers.e)),
        (PyKCS11.CKA_PRIVATE_EXPONENT, big(numbers.d)), (PyKCS11.CKA_PRIME_1, big(numbers.p)),
        (PyKCS11.CKA_PRIME_2, big(numbers.q)), (PyKCS11.CKA_EXPONENT_1, big(numbers.dmp1)),
        (PyKCS11.CKA_EXPONENT_2, big(numbers.dmq1)),
        (PyKCS11.CKA_COEFFICIENT, big(numbers.iqmp))])
    session.logout()
    session.closeSession()


def _signs(what, options, work, unsigned, env=None):
    """Signs the tiny image with `options`, then checks that the signed
    file is the image plus a signature and that its signature verifies;
    Refused, naming `what`, when any of it fails."""
    out = work / f"{what.replace(' ', '-')}.exe"
    log = work / f"{what.replace(' ', '-')}.log"
    status = process.run(["osslsigncode", "sign", *options, "-h", "sha256", "-in", unsigned,
                          "-out", out], limit=limits.COMMAND, log=log, check=False,
                         own_group=False, env=env).returncode
    if status != 0:
        raise Refused(f"osslsigncode cannot sign with {what}: "
                      f"{' '.join(process.tail(log).splitlines()[-3:])}")
    if image.without_signature(out.read_bytes()) != unsigned.read_bytes():
        raise Refused(f"osslsigncode's signature with {what} is not the image plus a signature")
    verdict = signing.verify(out, work / "cert.pem")
    if not verdict:
        raise Refused(f"what osslsigncode signed with {what} does not verify: "
                      f"{verdict.reason}")


def check():
    engine = signing.engine_path()
    if not engine.is_file():
        raise Refused(f"OpenSSL's pkcs11 engine is not at {engine}")
    with workdir.private("signer-check") as work:
        unsigned = work / "tiny.exe"
        unsigned.write_bytes(tiny_image())
        key = _identity(work)
        _signs("a PKCS#12 file", ["-pkcs12", work / "key.p12", "-readpass", work / "pass"],
               work, unsigned)
        env = _token(work, key)
        _signs("a key on a token", ["-pkcs11module", SOFTHSM, "-certs", work / "cert.pem",
                                    "-key", f"pkcs11:token={_LABEL.replace(' ', '%20')};id=%01;"
                                            "type=private", "-readpass", work / "pin"],
               work, unsigned, env)


def _identity_of_tools():
    """What the check's answer depends on: osslsigncode, the engine and
    the token's library, each by its device, inode, size and time."""
    found = []
    for path in (shutil.which("osslsigncode"), signing.engine_path(), SOFTHSM):
        try:
            st = os.stat(path)
        except (TypeError, OSError):
            return None
        found.append(f"{path} {st.st_dev} {st.st_ino} {st.st_size} {st.st_mtime_ns}")
    return "\n".join(found) + "\n"


def main(argv):
    """Checks, unless the file argv[0] says these very tools passed it."""
    stamp = pathlib.Path(argv[0]) if argv else None
    tools = _identity_of_tools()
    if stamp and tools and stamp.is_file() and stamp.read_text() == tools:
        return 0
    try:
        check()
    except Refused as error:
        print(f"setup: {error}", file=sys.stderr)
        return 1
    if stamp and tools:
        stamp.parent.mkdir(parents=True, exist_ok=True)
        stamp.write_text(tools)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
