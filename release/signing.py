"""Signing the executable: Authenticode, SHA-256, the program's name in the
signature (the elevation prompt shows it), the signer's certificate and
every intermediate given (so that a verifier holding only the root accepts
it), and, when timestamp servers are given, an RFC 3161 timestamp, so the
signature outlives the certificate.

    lines = signing.sign(exe, out, settings, work)   # what to print
    verdict = signing.verify(path, ca_file, limit, log_dir)

osslsigncode does only what it alone does here: the signing, adding the
timestamp and verifying. Everything it is handed is checked first, without
a login (see release.token and release.certificates), because the signing
is the one use of the key and so the one time a token's PIN is presented.
The passphrase and the PIN travel only as the names of their files
(`-readpass`): never on a command line, which every user of the machine
can read, nor in a program's environment.

The signer reaches a token through OpenSSL's pkcs11 engine, which it loads
by its name from OpenSSL's engine directory: given the engine's path
instead, osslsigncode 2.5 (Debian 12's) fails to load it.

`out` is written only once the signed file is complete and proven to be
`exe` plus a signature; any failure raises Refused and leaves it as it was.
"""

import dataclasses
import os
import pathlib
import re
import shutil
import socket
import sys
import sysconfig
import urllib.parse

from harness import process

from . import certificates, image, settings as settings_module
from .errors import Refused

PROGRAM_NAME = "Dunmarro"
# The roots a timestamp authority may chain to besides SIGN_CA_FILE.
SYSTEM_ROOTS = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")


def note(text):
    print(f"sign: {text}", file=sys.stderr, flush=True)


def engine_path():
    """Where OpenSSL looks for its pkcs11 engine by name."""
    directory = os.environ.get("OPENSSL_ENGINES") or \
        f"/usr/lib/{sysconfig.get_config_var('MULTIARCH')}/engines-3"
    return pathlib.Path(directory) / "pkcs11.so"


def _first_error(log):
    """The reason an OpenSSL error line gives, or None."""
    for line in _lines(log):
        parts = line.split(":")
        if ":error:" in line and len(parts) > 5:
            return parts[5]
    return None


def _lines(log):
    try:
        return pathlib.Path(log).read_text(errors="replace").splitlines()
    except FileNotFoundError:
        return []


def _osslsigncode(args, log, limit):
    """osslsigncode ARGS in the caller's group, bounded: its status, or None
    when it did not end within the limit."""
    try:
        return process.run(["osslsigncode", *args], limit=limit, log=log, check=False,
                           own_group=False).returncode
    except process.Hung:
        return None


@dataclasses.dataclass(frozen=True)
class _Key:
    """What the signing is handed: osslsigncode's options for the key and
    certificates, the signer's certificate, and the token's label."""

    options: list
    cert: object
    token: str = None


def _pkcs12(key):
    cert, others = certificates.read_pkcs12(key.pkcs12, key.password_file)
    options = ["-pkcs12", key.pkcs12, "-readpass", key.password_file]
    if key.certs:
        extra = certificates.read_chain(key.certs, "SIGN_CERTS")
        certificates.check_order(extra, "SIGN_CERTS", key.certs)
        # Intermediates the file lacks; its own CA certificates go in by
        # themselves.
        options += ["-ac", key.certs]
    return _Key(options, cert)


def _token(key, limit, work):
    from . import token
    chain = certificates.read_chain(key.certs, "SIGN_CERTS")
    certificates.check_order(chain, "SIGN_CERTS", key.certs)
    engine = engine_path()
    if not engine.is_file():
        raise Refused(f"OpenSSL's pkcs11 engine is not installed ({engine}): make setup "
                      "installs it")
    choice = token.inspect(key.module, key.uri, limit, work)
    for text in choice.notes:
        note(text)
    if choice.spki is not None and choice.spki != certificates.spki(chain[0]):
        raise Refused(f"the first certificate of SIGN_CERTS={key.certs}, "
                      f"\"{certificates.subject(chain[0])}\", is not for the key "
                      f"{choice.key_name} on the token {choice.token.name}: put the signer's "
                      "certificate first")
    options = ["-pkcs11module", key.module, "-certs", key.certs, "-key", choice.signing_uri,
               "-readpass", key.pin_file]
    return _Key(options, chain[0], choice.token.name)


def _signing_failed(log, key, pin_file):
    """The refusal for a signing that failed, from what its log says."""
    text = "\n".join(_lines(log))
    if key.token:
        if "PIN incorrect" in text:
            return (f"wrong PIN: the token {key.token} refused the PIN of SIGN_PIN_FILE="
                    f"{pin_file} (CKR_PIN_INCORRECT). It was tried once and will not be again in "
                    "this run: each wrong try brings a token closer to locking")
        if "PIN locked" in text:
            return (f"the token {key.token} is locked (CKR_PIN_LOCKED): unlock it with its own "
                    "tools first")
    reason = _first_error(log)
    said = " ".join(line for line in _lines(log)
                    if line and ":error:" not in line and line not in ("Failed",)
                    and not line.startswith(("Engine ", "Connecting to")))
    return f"osslsigncode could not sign{f' ({reason})' if reason else ''}: {said}"


def _timestamp(signed, urls, limit, work):
    """Adds a timestamp from the first of `urls` that gives one: its url,
    or None without urls. Refused when none does."""
    failures = []
    for number, url in enumerate(urls):
        stamped = work / "stamped.exe"
        log = work / f"timestamp-{number + 1}.log"
        status = _osslsigncode(["add", "-ts", url, "-in", signed, "-out", stamped], log, limit)
        if status == 0:
            os.replace(stamped, signed)
            return url
        stamped.unlink(missing_ok=True)
        if status is None:
            failure = f"the timestamp server {url} did not answer within {limit:g} seconds"
        else:
            failure = (f"the timestamp server {url} gave no timestamp "
                       f"({_why_no_timestamp(url, log, limit)})")
        failures.append(failure)
        if number + 1 < len(urls):
            note(f"{failure}; trying the next one, {urls[number + 1]}")
    if not failures:
        return None
    if len(failures) == 1:
        raise Refused(failures[0])
    raise Refused(f"none of the {len(failures)} timestamp servers gave a timestamp; the last "
                  f"one: {failures[-1]}")


def _why_no_timestamp(url, log, limit):
    """Why a server gave no timestamp: whether it can be reached at all
    (asked here, as each osslsigncode version words it otherwise), else
    what osslsigncode said of its answer."""
    parts = urllib.parse.urlsplit(url)
    try:
        port = parts.port or (443 if parts.scheme == "https" else 80)
    except ValueError:
        return "its port is not a number"
    if parts.scheme not in ("http", "https") or not parts.hostname:
        return "not an http:// or https:// URL"
    try:
        with socket.create_connection((parts.hostname, port), timeout=limit):
            pass
    except OSError as error:
        return error.strerror or str(error)
    said = [line for line in _lines(log) if line.startswith(("HTTP failure", "CURL failure"))]
    return said[0] if said else (_first_error(log) or "its answer held none")


@dataclasses.dataclass(frozen=True)
class Verdict:
    """Whether a signed file verified against a root, with its timestamp;
    when not, the reason in one line."""

    verified: bool
    reason: str = None

    def __bool__(self):
        return self.verified


def verify(path, ca_file, limit, log_dir):
    """Verifies the signature of `path` and its chain against the root file
    `ca_file` alone, as a verifier that holds nothing else sees it, and its
    timestamp, whose authority may chain to that root or to one of the
    system's. A Verdict; it never raises for a signature that fails."""
    log_dir = pathlib.Path(log_dir)
    roots = log_dir / "timestamp-roots.pem"
    roots.write_bytes(pathlib.Path(ca_file).read_bytes() + (
        SYSTEM_ROOTS.read_bytes() if os.access(SYSTEM_ROOTS, os.R_OK) else b""))
    log = log_dir / "verify.log"
    status = _osslsigncode(["verify", "-CAfile", ca_file, "-TSA-CAfile", roots, "-in", path],
                           log, limit)
    if status is None:
        return Verdict(False, f"the verification did not finish within {limit:g} seconds")
    if status == 0:
        from . import signature
        found = signature.read(pathlib.Path(path).read_bytes(), pathlib.Path(path).name)
        # A timestamp the verifier could not check is a timestamp a
        # Windows machine would not take either.
        if found.timestamp and not any(
                line.startswith("Timestamp Server Signature verification: ok")
                for line in _lines(log)):
            return Verdict(False, "its timestamp does not verify")
        return Verdict(True)
    for line in _lines(log):
        if re.search(r"Verify error|verification: failed|error:", line):
            line = re.sub(r"^.*Verify error: *", "", line)
            line = re.sub(r"^[0-9A-F]*:error:[^:]*:", "", line)
            return Verdict(False, line.strip())
    return Verdict(False, f"osslsigncode verify exited with {status}")


def sign(exe, out, settings, work):
    """Signs `exe` into `out` as `settings` say, in the private directory
    `work`: the lines to print. Refused, `out` untouched, on any failure."""
    exe, out = pathlib.Path(exe), pathlib.Path(out)
    key_settings = settings.key()
    work = pathlib.Path(work) / "signing"
    work.mkdir(mode=0o700)
    if isinstance(key_settings, settings_module.TokenKey):
        key = _token(key_settings, settings.limit, work)
    else:
        key = _pkcs12(key_settings)
    name = certificates.subject(key.cert)
    until = certificates.check_dates(key.cert)
    certificates.check_code_signing(key.cert)

    # The signing: the one use of the key. No timestamp yet: a server that
    # is down must not make us sign, and log in, again.
    signed = work / "signed.exe"
    log = work / "osslsigncode.log"
    status = _osslsigncode(["sign", *key.options, "-h", "sha256", "-n", PROGRAM_NAME,
                            "-in", exe, "-out", signed], log, settings.limit)
    if status != 0:
        signed.unlink(missing_ok=True)
        if status is None:
            raise Refused(f"osslsigncode did not finish within {settings.limit:g} seconds")
        raise Refused(_signing_failed(log, key, getattr(key_settings, "pin_file", None)))

    stamped_by = _timestamp(signed, settings.timestamp_urls, settings.limit, work)

    # The signed file must be the tested file plus a signature and nothing
    # else: taking the signature off again gives back every byte.
    data = signed.read_bytes()
    if len(image.certificate_table(data, "the signed file")) != 1:
        raise Refused("the signed file holds more than one signature")
    if image.without_signature(data, "the signed file") != exe.read_bytes():
        raise Refused(f"the signed file is not {exe} plus a signature")

    verified = None
    if settings.ca_file:
        verdict = verify(signed, settings.ca_file, settings.limit, work)
        if not verdict:
            raise Refused(f"the signed file does not verify against SIGN_CA_FILE="
                          f"{settings.ca_file}: not released ({verdict.reason})")
        roots = certificates.read_chain(settings.ca_file, "SIGN_CA_FILE")
        verified = certificates.subject(roots[0])

    # Into place in one rename, beside `out`: a failure before it leaves
    # `out` as it was.
    partial = out.with_name(f".{out.name}.partial")
    shutil.copyfile(signed, partial)
    shutil.copymode(exe, partial)
    os.replace(partial, out)

    line = f"sign: signed by \"{name}\" (valid until {until})"
    if key.token:
        line += f", with the key on the token {key.token}"
    if stamped_by:
        line += f", timestamped by {stamped_by}"
    lines = [line]
    if verified:
        lines.append(f"sign: the signature and its chain verify against \"{verified}\" "
                     "(SIGN_CA_FILE)")
    else:
        lines.append("sign: the chain was not verified: SIGN_CA_FILE=FILE, the root of the "
                     "signer's chain, checks it before the release")
    return lines
