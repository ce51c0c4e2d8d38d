"""Whether a released Dunmarro.exe is the build of this source: anyone who
doubts a download runs it on a checkout of the release's commit.

The build is reproducible and a signature is only appended to the file
(make dist proves it before it releases), so the file with its signature
taken off must be the build, byte for byte. The signature must then belong
to those bytes, and its chain reach the root given (SIGN_CA_FILE). Without
a root, the signer is only named, with its certificate's fingerprint, for
the user to compare with the one the project publishes: that is not a
verdict, and has a status of its own.

Says in one line what the file is, and exits with one of the statuses
below.
"""

import os
import pathlib

from cryptography import x509

from harness import process, timeouts

from . import certificates, image, signature, signing, workdir
from .errors import Refused

# The verdicts.
THIS_BUILD = 0          # this source's build, unsigned or verified to the root given
NOT_THIS_BUILD = 1      # another file, or a signature that does not verify
USAGE = 2               # no file, a file missing
NOT_VERIFIED = 3        # this source's build, signed by someone no root vouched for

MEANING = {
    THIS_BUILD: "this source's build",
    NOT_THIS_BUILD: "not this source's build, or its signature does not verify",
    USAGE: "nothing was checked",
    NOT_VERIFIED: "this source's build, but its signer was not verified against a root "
                  "(SIGN_CA_FILE)",
}

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent


class Usage(Exception):
    """The check was asked wrongly: status 2."""


def _source_name(work):
    """"this source's build", with the checkout's commit when it has one."""
    done = process.run(["git", "-C", SOURCE_DIR, "describe", "--always", "--dirty"],
                       limit=timeouts.COMMAND, log=work / "git.log", capture=True,
                       check=False, own_group=False)
    commit = done.stdout.strip() if done.returncode == 0 else ""
    return f"this source's build ({commit})" if commit else "this source's build"


def _root_name(ca_file):
    try:
        cert = x509.load_pem_x509_certificate(pathlib.Path(ca_file).read_bytes())
    except ValueError:
        raise Usage(f"the root certificate file holds no PEM certificate: SIGN_CA_FILE={ca_file}")
    return certificates.subject(cert)


def check(file, built, environ=os.environ):
    """The verdict on `file`: (status, line)."""
    if not file:
        raise Usage("no file given: make check-release FILE=Dunmarro.exe")
    file, built = pathlib.Path(file), pathlib.Path(built)
    if not file.is_file():
        raise Usage(f"file not found: FILE={file}")
    if not built.is_file():
        raise Usage(f"the build of this source is missing: {built}")
    ca_file = environ.get("SIGN_CA_FILE") or None
    if ca_file and not pathlib.Path(ca_file).is_file():
        raise Usage(f"root certificate file not found: SIGN_CA_FILE={ca_file}")
    root = _root_name(ca_file) if ca_file else None

    name = file.name
    data, build = file.read_bytes(), built.read_bytes()
    with workdir.private("check") as work:
        this = _source_name(work)
        try:
            signed = image.has_signature(data)
            unsigned = image.without_signature(data, name)
        except image.NotAnImage:
            # Compared as it is: where it parts from the build says enough.
            signed, unsigned = False, data
        except Refused as error:
            return NOT_THIS_BUILD, (f"{name} is not {this}: its signature cannot be taken off "
                                    f"({error})")
        where = image.first_difference(unsigned, build)
        if where is not None:
            taken_off = " with its signature taken off," if signed else ""
            return NOT_THIS_BUILD, (f"{name} is NOT {this}:{taken_off} it differs from the build "
                                    f"first at {where}")
        if not signed:
            return THIS_BUILD, f"{name} is {this}, unsigned"

        try:
            found = signature.read(data, name)
        except Refused as error:
            return NOT_THIS_BUILD, f"{name} is {this} with its signature taken off, but {error}"
        signer = f'"{found.subject}"'
        stamped = f"timestamped {found.timestamp_text}" if found.timestamp else "no timestamp"
        broken = signature.intact(data, name)
        if broken:
            return NOT_THIS_BUILD, (f"{name} is {this} with its signature taken off, but the "
                                    f"signature by {signer} is not of this file: {broken}")
        if not ca_file:
            return NOT_VERIFIED, (
                f"{name} is {this}, signed in the name of {signer} (SHA-256 fingerprint "
                f"{found.fingerprint}, {stamped}); its chain was not verified: give "
                "SIGN_CA_FILE=FILE, the root the signer's certificate chains to")
        verdict = signing.verify(file, ca_file, timeouts.COMMAND, work)
        if not verdict:
            return NOT_THIS_BUILD, (f"{name} is {this} with its signature taken off, but the "
                                    f'signature by {signer} does not verify against "{root}" '
                                    f"(SIGN_CA_FILE) ({verdict.reason})")
        return THIS_BUILD, (f"{name} is {this}, signed by {signer} ({stamped}), verified "
                            f'against "{root}" (SIGN_CA_FILE)')
