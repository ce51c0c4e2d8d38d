"""Publishing the release directory: DIR/Dunmarro.exe, DIR/Dunmarro.buildinfo
(what it was built with) and DIR/SHA256SUMS, which a user checks the other
two against.

Whoever looks at DIR, whenever a run is killed, and however many runs go at
once, sees either the release that was there or the new one, whole: never
one release's executable beside the other's checksum or build-info. So the
new release is made complete in a staging directory beside DIR (the same
file system) and swapped with DIR in one step, renameat2(RENAME_EXCHANGE);
the old release then lies under the staging name and is removed.

Runs publish one at a time: each holds a lock on DIR's parent directory
from the moment it clears leftovers to the moment its own staging is gone.
A staging directory is only ever there while its run holds that lock, so
whatever one is found by the holder was left by a run that was killed, and
goes.
"""

import errno
import hashlib
import os
import pathlib
import shutil
import tempfile

from supervise import locks

from . import signals
from .errors import Refused

EXE = "Dunmarro.exe"
BUILDINFO = "Dunmarro.buildinfo"
SUMS = "SHA256SUMS"
# The release's own files: what else DIR holds is the maintainer's, and stays.
FILES = (EXE, BUILDINFO, SUMS)

_AT_FDCWD = -100
_RENAME_EXCHANGE = 1 << 1

# The steps of a publishing, in order, each reached once the one before
# it is done, named so that a test can stop a run at each.
STEPS = ("locked", "copied", "described", "staged", "exchanged")


def reached(step):
    """Called as each of STEPS is reached; does nothing (a test stops a run
    here)."""


def _staging_prefix(directory):
    return f".{directory.name}.staging."


def sums_line(data, name=EXE):
    """SHA256SUMS' line for `data` published as `name`, as sha256sum writes it."""
    return f"{hashlib.sha256(data).hexdigest()}  {name}\n"


def _exchange(a, b):
    import ctypes  # for this call alone
    libc = ctypes.CDLL(None, use_errno=True)
    renameat2 = libc.renameat2
    renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                          ctypes.c_uint]
    if renameat2(_AT_FDCWD, os.fsencode(a), _AT_FDCWD, os.fsencode(b), _RENAME_EXCHANGE) != 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code), str(a), None, str(b))


def _clear_leftovers(directory):
    for path in directory.parent.glob(_staging_prefix(directory) + "*"):
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path, ignore_errors=True)


def _write(path, data, mode):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
    with open(fd, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())
    os.chmod(path, mode)


def _sync_directory(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _keep_the_rest(old, staging):
    """Whatever else a maintainer keeps in DIR stays there: hard links of
    it into the new release (cheap, and nothing is copied twice)."""
    for entry in old.iterdir():
        if entry.name in FILES:
            continue
        target = staging / entry.name
        if entry.is_dir() and not entry.is_symlink():
            shutil.copytree(entry, target, symlinks=True, copy_function=os.link)
        elif entry.is_symlink():
            os.symlink(os.readlink(entry), target)
        else:
            os.link(entry, target)


def _swap_in(staging, directory, parent):
    if not directory.is_dir():
        os.rename(staging, directory)
        return
    try:
        _exchange(staging, directory)
    except OSError as error:
        if error.errno in (errno.EINVAL, errno.ENOSYS):
            raise Refused(f"{parent} is on a file system that cannot swap two directories "
                          "in one step: give make dist a DIR on another one") from None
        raise


def check_directory(directory):
    """Refused unless `directory` is a directory, not a link to one, or is
    not there yet: a release written through a planted link would land
    where the link points."""
    directory = pathlib.Path(directory)
    if directory.is_symlink() or (directory.exists() and not directory.is_dir()):
        raise Refused(f"{directory} is not a directory: the release goes into a directory "
                      "of its own")


def publish(exe, directory, buildinfo, published=None):
    """Publishes the file `exe` as DIR/Dunmarro.exe, the text `buildinfo`
    as DIR/Dunmarro.buildinfo and SHA256SUMS of both; returns SHA256SUMS'
    text. `published` is called once the release is in DIR: a signal held
    until then ends the run after it."""
    exe, directory = pathlib.Path(exe), pathlib.Path(directory)
    data, described = exe.read_bytes(), buildinfo.encode()
    sums = sums_line(data) + sums_line(described, BUILDINFO)
    parent = directory.absolute().parent
    parent.mkdir(parents=True, exist_ok=True)
    # Again, though the command checked it before the signing: the
    # directory may have changed in the time the signing took.
    check_directory(directory)
    umask = os.umask(0)
    os.umask(umask)
    with locks.holding(parent):
        _clear_leftovers(directory)
        reached("locked")
        staging = pathlib.Path(tempfile.mkdtemp(prefix=_staging_prefix(directory), dir=parent))
        try:
            _write(staging / EXE, data, 0o777 & ~umask)
            reached("copied")
            _write(staging / BUILDINFO, described, 0o666 & ~umask)
            reached("described")
            _write(staging / SUMS, sums.encode(), 0o666 & ~umask)
            if directory.is_dir():
                _keep_the_rest(directory, staging)
            os.chmod(staging, 0o777 & ~umask)
            _sync_directory(staging)
            reached("staged")
        except BaseException:
            with signals.held():
                shutil.rmtree(staging, ignore_errors=True)
            raise
        # From the swap to the old release's removal, Ctrl+C and the like
        # wait: the run then ends with the new release in place and nothing
        # left beside it.
        with signals.held():
            try:
                _swap_in(staging, directory, parent)
                if published is not None:
                    published()
                _sync_directory(parent)
                reached("exchanged")
            finally:
                # The new release's staging, or, once swapped in, the old one.
                shutil.rmtree(staging, ignore_errors=True)
    return sums
