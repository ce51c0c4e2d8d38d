"""Whether a released Dunmarro.exe is the build of this source: anyone who
doubts a download runs it on a checkout of the release's commit.

The build is reproducible and a signature is only appended to the file
(make dist proves it before it releases), so the file with its signature
taken off must be the build, byte for byte. The signature must then belong
to those bytes, and its chain reach the root given (SIGN_CA_FILE), each
certificate checked against the revocation lists given (SIGN_CRL_FILE;
the line says whether it was), with no network reached. A root vouches
for every certificate its CA issued, so the signer must then be one of
the project's own (release/signers.txt, or the one CHECK_SIGNER=SHA256
asks for): a verified signature by anyone else has a status of its own,
naming that signer. Without a root, the signer is only named, with its
certificate's fingerprint, for the user to compare with the one the
project publishes: that is not a verdict, and has a status of its own.

The build is reproducible on one toolchain: another Debian's MinGW-w64
gives other bytes of the same source. A release comes with the build-info
file that make dist wrote (Dunmarro.buildinfo, beside the file, or the one
BUILDINFO names): when the file differs from this checkout's build, its
build-info gives the file's own SHA-256, and it names another toolchain
than this checkout's, the file is not checked here, and the line says on
which toolchain it can be, with the command that makes one. Without a
build-info the check is as it always was; a build-info of another file, or
one that cannot be read, changes no verdict and is named at the line's end.

Says in one line what the file is, and exits with one of the statuses
below.
"""

import hashlib
import os
import pathlib
import shlex

from . import certificates, image, publish, source, trust, workdir
from .errors import Refused

# The verdicts.
THIS_BUILD = 0          # this source's build, unsigned or verified to the root given
NOT_THIS_BUILD = 1      # another file, or a signature that does not verify
USAGE = 2               # no file, a file missing
NOT_VERIFIED = 3        # this source's build, signed by someone no root vouched for
OTHER_TOOLCHAIN = 4     # another file than the build, made with another toolchain: not checked
OTHER_SIGNER = 5        # this source's build, verified to the root, but not signed by the project

MEANING = {
    THIS_BUILD: "this source's build",
    NOT_THIS_BUILD: "not this source's build, or its signature does not verify",
    USAGE: "nothing was checked",
    NOT_VERIFIED: "this source's build, but its signer was not verified against a root "
                  "(SIGN_CA_FILE)",
    OTHER_TOOLCHAIN: "built with another toolchain than this checkout's, so not checked here: "
                     "check it on its own",
    OTHER_SIGNER: "this source's build, its signature verifies against the root, but its "
                  "signer is not the project's (release/signers.txt, or CHECK_SIGNER)",
}

# How a fresh root of a Debian release, with this checkout cloned into it,
# runs a command there (scripts/debian_root.py).
DEBIAN_ROOT = "sudo /usr/bin/python3 -B scripts/debian_root.py"

SOURCE_DIR = source.SOURCE_DIR

# The most a signature may add to the build: a file larger than the build
# by more is refused by its size, before it is read, so that what the check
# holds in memory does not grow with what it is given. A release's
# signature, its chain and its timestamp's are some 10 kB.
LARGEST_SIGNATURE = 1 << 20


class Usage(Exception):
    """The check was asked wrongly: status 2."""


def _source_name(work):
    """"this source's build", with the checkout's commit when it has one."""
    commit = source.commit(work)
    return f"this source's build ({commit})" if commit else "this source's build"


def _roots(ca_file):
    """SIGN_CA_FILE's roots, and how a line names them."""
    try:
        roots = trust.roots(ca_file)
    except certificates.NoCertificate:
        raise Usage("the root certificate file holds no PEM certificate: "
                    f"SIGN_CA_FILE={ca_file}") from None
    except Refused as error:
        raise Usage(str(error)) from None
    names = [f'"{certificates.subject(root)}"' for root in roots]
    if len(names) == 1:
        return roots, names[0]
    return roots, f"any of the {len(names)} roots {', '.join(names)}"


def _buildinfo_path(file, environ):
    """The build-info to read: BUILDINFO's, or the one make dist wrote
    beside the file (None when there is none)."""
    given = environ.get("BUILDINFO") or None
    if given:
        if not pathlib.Path(given).is_file():
            raise Usage(f"build-info file not found: BUILDINFO={given}")
        return pathlib.Path(given)
    beside = file.parent / publish.BUILDINFO
    return beside if beside.is_file() else None


def _described(path, unsigned):
    """The build-info at `path` when it is of `unsigned` (the file with its
    signature taken off), else None; and the words the line ends with
    when it is not, or cannot be read."""
    if path is None:
        return None, ""
    from . import buildinfo  # its libraries only for a release that has one
    try:
        record = buildinfo.read(path)
    except (buildinfo.Malformed, OSError) as error:
        return None, f"; {path.name} cannot be read ({error}), and was passed over"
    if record.sha256 != hashlib.sha256(unsigned).hexdigest():
        return None, (f"; {path.name} is not of this file (the SHA-256 it gives "
                      f"{publish.EXE} is another's), and was passed over")
    return record, ""


def _other_toolchain(name, file, info_path, release, built, ca_file, signed):
    """The line for a file made with another toolchain than this
    checkout's; None when it is the same one."""
    from . import buildinfo
    ours = buildinfo.this_machine(built.parent)
    if release.same_as(ours):
        return None
    theirs_named, ours_named = buildinfo.differences(release, ours)
    taken_off = " with its signature taken off" if signed else ""
    line = (f"{name} is not checked here: it was built on {theirs_named}, this checkout's "
            f"toolchain is {ours_named}, and its bytes{taken_off} differ from this build; "
            "check it on its own toolchain")
    if release.os_id != "debian" or not release.codename:
        return line + f" ({release.release()}'s packages at the versions {info_path.name} names)"
    files = [file, info_path] + ([pathlib.Path(ca_file)] if ca_file else [])
    inner = ["make", "check-release", f"FILE={file.name}"]
    if info_path.name != publish.BUILDINFO:
        inner.append(f"BUILDINFO={info_path.name}")
    if ca_file:
        inner.append(f"SIGN_CA_FILE={pathlib.Path(ca_file).name}")
    words = [release.codename, *[word for path in files for word in ("--file", str(path))],
             "--", *inner]
    return line + f": {DEBIAN_ROOT} {shlex.join(words)}"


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
    roots = _roots(ca_file) if ca_file else None
    info_path = _buildinfo_path(file, environ)
    try:
        wanted = _wanted_signers(environ)
        _, crls = trust.revocation_lists(environ)
    except Refused as error:
        raise Usage(str(error)) from None

    name = file.name
    with workdir.private("check") as work:
        this = _source_name(work)
        size, build_size = file.stat().st_size, built.stat().st_size
        if size > build_size + LARGEST_SIGNATURE:
            return NOT_THIS_BUILD, (f"{name} is NOT {this}: it is {size} bytes, more than the "
                                    f"build ({build_size} bytes) and the largest signature "
                                    f"({LARGEST_SIGNATURE} bytes) together, and was not read")
        data, build = file.read_bytes(), built.read_bytes()
        try:
            signed = image.has_signature(data)
            unsigned = image.without_signature(data, name)
        except image.NotAnImage:
            # Compared as it is: where it parts from the build says enough.
            signed, unsigned = False, data
        except Refused as error:
            return NOT_THIS_BUILD, (f"{name} is not {this}: its signature cannot be taken off "
                                    f"({error})")
        described, aside = _described(info_path, unsigned)
        where = image.first_difference(unsigned, build)
        if where is not None:
            if described is not None:
                line = _other_toolchain(name, file, info_path, described.toolchain, built,
                                        ca_file, signed)
                if line is not None:
                    return OTHER_TOOLCHAIN, line
            taken_off = " with its signature taken off," if signed else ""
            return NOT_THIS_BUILD, (f"{name} is NOT {this}:{taken_off} it differs from the build "
                                    f"first at {where}{aside}")
        if not signed:
            return THIS_BUILD, f"{name} is {this}, unsigned{aside}"
        status, line = signed_verdict(data, name, this, roots, wanted, crls)
        return status, line + aside


def _wanted_signers(environ):
    """The signers a signature must be by: CHECK_SIGNER's one, or the
    list's; and how to name them."""
    asked = trust.asked_signer(environ)
    if asked is not None:
        return {asked}, f"the signer CHECK_SIGNER asks for ({asked})"
    path, found = trust.listed(environ)
    shown = path if environ.get("SIGNERS_FILE") else f"release/{path.name}"
    if not found:
        return found, f"the project's: {shown} lists none yet"
    return found, f"among the project's release signers ({shown})"


def signed_verdict(data, name, this, roots, wanted, crls):
    """The verdict on the signed file `data` (`name`) whose bytes, its
    signature taken off, are the build's (`this` names it): (status, line).
    `roots`: SIGN_CA_FILE's and how to name them (as check reads them), or
    None; `wanted`: the signers it must be by, and how to name them."""
    from . import signature  # python3-cryptography only for a signed file
    try:
        found = signature.read(data, name)
    except Refused as error:
        return NOT_THIS_BUILD, f"{name} is {this} with its signature taken off, but {error}"
    signer = f'"{found.subject}"'
    broken = signature.intact(data, name)
    if broken:
        return NOT_THIS_BUILD, (f"{name} is {this} with its signature taken off, but the "
                                f"signature by {signer} is not of this file: {broken}")
    if roots is None:
        # Nobody vouches for the timestamp's authority either: its time is
        # whatever the file says.
        claimed = (f"; its timestamp, not checked, claims {found.timestamp_text}"
                   if found.timestamp else ", no timestamp")
        unused = ("; SIGN_CRL_FILE was not used: revocation is checked along the chain to a "
                  "root" if crls else "")
        return NOT_VERIFIED, (
            f"{name} is {this}, signed in the name of {signer} (SHA-256 fingerprint "
            f"{found.fingerprint}{claimed}); its chain was not verified: give "
            f"SIGN_CA_FILE=FILE, the root the signer's certificate chains to{unused}")
    roots, named_roots = roots
    verdict = signature.verify(data, roots, crls, roots + trust.system_roots(), name)
    if not verdict:
        return NOT_THIS_BUILD, (f"{name} is {this} with its signature taken off, but the "
                                f"signature by {signer} does not verify against {named_roots} "
                                f"(SIGN_CA_FILE) ({verdict.reason})")
    root = f'"{verdict.root}"'
    fingerprints, named = wanted
    if found.fingerprint not in fingerprints:
        return OTHER_SIGNER, (
            f"{name} is {this}, its signature verifies against {root} (SIGN_CA_FILE), but "
            f"its signer, {signer} (SHA-256 fingerprint {found.fingerprint}), is not "
            f"{named.replace('among', 'one of', 1)}")
    stamped = (f"timestamped {signature.time_text(verdict.moment)}" if verdict.moment
               else "no timestamp")
    return THIS_BUILD, (f"{name} is {this}, signed by {signer} ({stamped}), verified "
                        f"against {root} (SIGN_CA_FILE), {named}; "
                        f"{_revocation_words(verdict)}")


def _revocation_words(verdict):
    """What the revocation lists given covered."""
    if not verdict.revocation:
        return "revocation not checked (no SIGN_CRL_FILE)"
    if verdict.moment is None:
        return "revocation checked against SIGN_CRL_FILE (the signer's certificate)"
    if verdict.timestamp_revocation:
        return ("revocation checked against SIGN_CRL_FILE (the signer's certificate and the "
                "timestamp authority's)")
    return ("revocation checked against SIGN_CRL_FILE (the signer's certificate; not the "
            "timestamp authority's: no list given is of its issuer)")
