"""Directories held by one process at a time: for a while (`holding`), or
for as long as their maker runs (`claim`), the kernel letting go of them
with their holder however it ends."""

import contextlib
import fcntl
import glob
import os
import pathlib
import shutil
import tempfile


@contextlib.contextmanager
def holding(directory):
    """Holds `directory`'s lock (an flock on the directory itself, which
    leaves no file behind) for the `with`, waiting for whoever holds it.
    The kernel lets it go with its holder, however that one ends."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


_RUN_PREFIX = "run-"


@contextlib.contextmanager
def _parent_held(parent):
    """Holds `parent`, made if need be, as `holding` does, once it is sure
    to be the directory of that name: the last release may have removed
    it, empty, while this process waited for its lock."""
    while True:
        parent.mkdir(parents=True, exist_ok=True)
        try:
            fd = os.open(parent, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        fcntl.flock(fd, fcntl.LOCK_EX)
        try:
            named, held = os.stat(parent), os.fstat(fd)
            if (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino):
                break
        except FileNotFoundError:
            pass
        os.close(fd)
    try:
        yield
    finally:
        os.close(fd)


def claim(parent):
    """A new directory in `parent` that this process holds (the directory's
    own lock, on a descriptor that every fork of it shares) until `release`
    or its end; first, what killed holders left in `parent` goes. Returns
    (path, descriptor)."""
    parent = pathlib.Path(parent)
    # One at a time, so that no directory is taken for stale between its
    # making and its lock.
    with _parent_held(parent):
        sweep(parent, _RUN_PREFIX)
        path = pathlib.Path(tempfile.mkdtemp(prefix=_RUN_PREFIX, dir=parent))
        fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX)
    return path, fd


def release(path, fd):
    """Removes a claimed directory and what killed holders left beside it,
    then the parent once that is empty: a build tree's directory in /tmp
    goes with its last run. A runner that outlives the runners it ended (make
    test's, whose end kills what the tests' runners had not yet put away)
    takes their directories so, where the next claim would have."""
    parent = path.parent
    with _parent_held(parent):
        shutil.rmtree(path, ignore_errors=True)
        os.close(fd)
        sweep(parent, _RUN_PREFIX)
        with contextlib.suppress(OSError):  # not empty: another run's there
            parent.rmdir()


def sweep(parent, prefix, owner=None):
    """Removes each directory `prefix*` in `parent` that no process holds
    (its holder ended), and, given `owner` (a uid), only those that user
    owns: in a directory every user shares, another user's are theirs.
    Links and files of the name are passed over. Each goes while this
    process holds its lock, so that no new holder takes it meanwhile."""
    for path in pathlib.Path(parent).glob(glob.escape(prefix) + "*"):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError:
            continue  # a link, a file, or gone meanwhile
        try:
            if owner is not None and os.fstat(fd).st_uid != owner:
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            shutil.rmtree(path, ignore_errors=True)
        except BlockingIOError:
            continue  # its holder is alive
        finally:
            os.close(fd)
