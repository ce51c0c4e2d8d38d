"""Signing the executable: Authenticode, SHA-256, the program's name in the
signature (the elevation prompt shows it), the signer's certificate and
every intermediate given (so that a verifier holding only the root accepts
it), and, when timestamp servers are given, an RFC 3161 timestamp, so the
signature outlives the certificate.

    lines = signing.sign(exe, out, settings, work)   # what to print
    verdict = signing.verify(path, ca_file)
    lines = signing.dry_run(settings, work)          # checks all, signs nothing

osslsigncode does only what it alone does here: the signing, once, with
no timestamp (a server that is down or wrong must not cost a second
login). The timestamp is asked for, checked and attached by
release.timestamps, and the signed file verified by release.signature,
which reaches no network. Everything it is handed is checked first, without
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
import shutil
import sys
import sysconfig

from supervise import process

from . import certificates, chain as chains, image, settings as settings_module, signature
from . import secrets, timestamps, trust
from .errors import Refused, Untrusted

PROGRAM_NAME = "Dunmarro"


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
    certificates, the signer's certificate, the token's label, and the
    other certificates given, which its chain goes through."""

    options: list
    cert: object
    token: str = None
    pool: tuple = ()


def _pkcs12(key):
    cert, others = certificates.read_pkcs12(key.pkcs12, key.password_file)
    options = ["-pkcs12", key.pkcs12, *secrets.readpass(key.password_file)]
    extra = []
    if key.certs:
        extra = certificates.read_chain(key.certs, "SIGN_CERTS")
        certificates.check_order(extra, "SIGN_CERTS", key.certs)
        # Intermediates the file lacks; its own CA certificates go in by
        # themselves.
        options += ["-ac", key.certs]
    return _Key(options, cert, pool=tuple(others) + tuple(extra))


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
               *secrets.readpass(key.pin_file)]
    return _Key(options, chain[0], choice.token.name, tuple(chain[1:]))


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


Verdict = signature.Verdict


def check_signed(data, cert, key):
    """After the signing, before anything is released: the signature of the
    signed image `data` names the first certificate of SIGN_CERTS (`cert`)
    as its signer, and that certificate's key made it, so that the key the
    signer found (by a label or id the token may have hidden until the
    login) is the certificate's. Refused, saying which does not hold."""
    from cryptography.hazmat.primitives import serialization

    found = signature.read(data, "the signed file")
    subject = certificates.subject(cert)
    if found.certificate != cert.public_bytes(serialization.Encoding.DER):
        raise Refused(f"the signed file's signer certificate, \"{found.subject}\", is not the "
                      f"first of SIGN_CERTS={key.certs}, \"{subject}\": not released")
    broken = signature.intact(data, "the signed file")
    if broken:
        raise Refused(f"the signature made with SIGN_KEY={key.uri.text} does not verify with "
                      f"the first certificate of SIGN_CERTS={key.certs}, \"{subject}\" "
                      f"({broken}): the key the signer found on the token is not that "
                      "certificate's; not released")


def verify(path, ca_file, crls=()):
    """Verifies the signature of `path` and its chain against the roots of
    the file `ca_file` alone, as a verifier that holds nothing else sees
    it, each certificate checked against the revocation lists `crls`, and
    its timestamp, whose authority may chain to those roots or to one of
    the system's. A Verdict; it never raises for a signature that fails.
    Runs no program and reaches no network (see release.signature)."""
    roots = trust.roots(ca_file)
    return signature.verify(pathlib.Path(path).read_bytes(), roots, crls,
                            roots + trust.system_roots(), pathlib.Path(path).name)


def _prepared(settings, work, environ):
    """Everything about the key and its certificate that can be known
    without a login, checked: the key, its chain to SIGN_CA_FILE's roots
    (and SIGN_CRL_FILE's revocation lists), the list of release signers.
    (the key, the roots or None, the revocation lists, whether the signer's
    revocation was checked)."""
    key_settings = settings.key()
    if isinstance(key_settings, settings_module.TokenKey):
        key = _token(key_settings, settings.limit, work)
    else:
        key = _pkcs12(key_settings)
    certificates.check_dates(key.cert)
    certificates.check_code_signing(key.cert)
    trust.check_listed(key.cert, environ, note)
    crl_path, crls = trust.revocation_lists(environ)
    roots, revoked_checked = None, False
    if settings.ca_file:
        roots = trust.roots(settings.ca_file)
        # Before the login: a chain that cannot reach the root would only
        # be found after the signing otherwise, and cost the login.
        try:
            path = chains.build(key.cert, key.pool, roots, None, certificates.CODE_SIGNING)
            revoked_checked = chains.revocation(path, crls, required=bool(crls))
        except Untrusted as error:
            raise Refused(f"the signer's chain does not verify against SIGN_CA_FILE="
                          f"{settings.ca_file}: nothing was signed ({error})") from None
    elif crls:
        raise Refused(f"SIGN_CRL_FILE={crl_path} is given without SIGN_CA_FILE: revocation is "
                      "checked along the chain to a root, so give the root too")
    return key, key_settings, roots, crls, revoked_checked


def _revocation_words(checked, environ):
    if checked:
        return f"revocation checked against SIGN_CRL_FILE={environ.get('SIGN_CRL_FILE')}"
    return "revocation not checked (SIGN_CRL_FILE=FILE gives the CA's revocation list)"


def sign(exe, out, settings, work, environ=os.environ):
    """Signs `exe` into `out` as `settings` say, in the private directory
    `work`: the lines to print. Refused, `out` untouched, on any failure."""
    exe, out = pathlib.Path(exe), pathlib.Path(out)
    work = pathlib.Path(work) / "signing"
    work.mkdir(mode=0o700)
    key, key_settings, roots, crls, _ = _prepared(settings, work, environ)
    name = certificates.subject(key.cert)
    until = certificates.check_dates(key.cert)
    urls = settings.timestamp_urls
    if not urls:
        note(f"no timestamp server (SIGN_TIMESTAMP_URL): the signature ends with the "
             f"certificate, on {until}, and Windows refuses the release after that; give "
             "SIGN_TIMESTAMP_URL='URL [URL...]' for a signature that outlives it")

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

    # The signed file must be the tested file plus a signature and nothing
    # else: taking the signature off again gives back every byte.
    data = signed.read_bytes()
    if image.without_signature(data, "the signed file") != exe.read_bytes():
        raise Refused(f"the signed file is not {exe} plus a signature")
    if key.token:  # the key the signer found on the token is the certificate's
        check_signed(data, key.cert, key_settings)

    timestamp_roots = roots + trust.system_roots() if roots else None
    stamped_by = timestamps.stamp(signed, urls, settings.limit, timestamp_roots, note)
    if stamped_by and image.without_signature(signed.read_bytes(), "the signed file") != \
            exe.read_bytes():
        raise Refused(f"the timestamped file is not {exe} plus a signature")

    verified = None
    if roots:
        data = signed.read_bytes()
        verdict = signature.verify(data, roots, crls, timestamp_roots, "the signed file")
        if not verdict:
            raise Refused(f"the signed file does not verify against SIGN_CA_FILE="
                          f"{settings.ca_file}: not released ({verdict.reason})")
        verified = verdict.root, verdict.revocation
    else:
        broken = signature.intact(signed.read_bytes(), "the signed file")
        if broken:
            raise Refused(f"the signed file's signature is not of it: not released ({broken})")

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
    lines = [line, f"sign: the signer's SHA-256 fingerprint: {certificates.fingerprint(key.cert)}"]
    if verified:
        lines.append(f"sign: the signature and its chain verify against \"{verified[0]}\" "
                     f"(SIGN_CA_FILE), its timestamp included; "
                     f"{_revocation_words(verified[1], environ)}")
    else:
        lines.append("sign: the chain was not verified: SIGN_CA_FILE=FILE, the root of the "
                     "signer's chain, checks it before the release")
    return lines


def dry_run(settings, work, environ=os.environ):
    """What a release would do but sign: the settings, the key (on a token,
    without a login), the signer's list, the chain to the root and one
    request to each timestamp server, checked as a release checks its
    answer. The lines to print, and whether everything passed."""
    work = pathlib.Path(work) / "signing"
    work.mkdir(mode=0o700)
    key, _, roots, _, revoked_checked = _prepared(settings, work, environ)
    name = certificates.subject(key.cert)
    until = certificates.check_dates(key.cert)
    lines = [f"dist-check: the key and its certificate \"{name}\" (valid until {until}, "
             f"SHA-256 fingerprint {certificates.fingerprint(key.cert)}) are ready"
             + (f", on the token {key.token}, not logged in to" if key.token else "")]
    if roots:
        lines.append(f"dist-check: its chain verifies against \"{certificates.subject(roots[0])}"
                     f"\" (SIGN_CA_FILE); {_revocation_words(revoked_checked, environ)}")
    else:
        lines.append("dist-check: the chain was not verified: give SIGN_CA_FILE=FILE")
    passed = True
    timestamp_roots = roots + trust.system_roots() if roots else None
    if not settings.timestamp_urls:
        lines.append("dist-check: no timestamp server (SIGN_TIMESTAMP_URL): the signature "
                     f"would end with the certificate, on {until}")
    for url, failure in timestamps.probe(settings.timestamp_urls, settings.limit,
                                         timestamp_roots):
        if failure:
            passed = False
            lines.append(f"dist-check: {failure}")
        else:
            lines.append(f"dist-check: the timestamp server {url} gives a timestamp that "
                         "verifies")
    lines.append("dist-check: nothing was signed" + (
        "; make dist would sign with these settings" if passed else
        "; a timestamp server above gave none: make dist would pass to the next, and fail "
        "if none gave one"))
    return lines, passed
