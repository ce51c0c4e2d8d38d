"""Private work directories that no run leaves behind.

Each one is made 0700 under TMPDIR and removed however the run ends, while
Python runs its clean-up (an error, Ctrl+C, SIGTERM turned into an
exception by the program's entry point). A run killed outright cannot
clean up after itself, so each run holds a lock on its directory for as
long as it lives, and the next run removes every directory of its kind
whose lock is free, and that is its user's (supervise.locks.sweep): its
run is gone.

A run takes its lock just after it makes its directory, before it puts
anything in it. Another run clearing stale directories in that moment may
find the lock free and remove the directory, empty as it is: the run sees
that once it holds the lock, and makes another.
"""

import contextlib
import fcntl
import os
import pathlib
import shutil
import tempfile

from supervise import locks

from . import signals


def _open(path):
    return os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW)


def _clear_stale(parent, prefix):
    # TMPDIR is often every user's /tmp: only this user's directories go.
    locks.sweep(parent, prefix, owner=os.geteuid())


def _still_there(path, fd):
    try:
        named = os.stat(path, follow_symlinks=False)
    except FileNotFoundError:
        return False
    held = os.fstat(fd)
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


def _made_and_locked(parent, prefix):
    """A new directory, and a descriptor of it that holds its lock."""
    while True:
        path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=parent))  # mode 0700
        try:
            fd = _open(path)
        except FileNotFoundError:
            continue  # removed while empty
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            if _still_there(path, fd):
                return path, fd
        except BaseException:
            os.close(fd)
            shutil.rmtree(path, ignore_errors=True)
            raise
        os.close(fd)  # removed while empty, before its lock was ours


@contextlib.contextmanager
def private(kind):
    """A fresh directory `dunmarro-KIND.*` that only this user can enter,
    gone when the block ends; stale ones of the same kind are cleared
    first."""
    parent = pathlib.Path(tempfile.gettempdir())
    prefix = f"dunmarro-{kind}."
    _clear_stale(parent, prefix)
    path, fd = _made_and_locked(parent, prefix)
    try:
        yield path
    finally:
        # A signal now would end the clean-up half-way: it waits for it.
        with signals.held():
            shutil.rmtree(path, ignore_errors=True)
            os.close(fd)
