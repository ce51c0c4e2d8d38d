"""Private work directories that no run leaves behind.

Each one is made 0700 under TMPDIR and removed however the run ends, while
Python runs its clean-up (an error, Ctrl+C, SIGTERM turned into an
exception by the program's entry point). A run killed outright cannot
clean up after itself, so each directory holds a lock for as long as its
run lives, and the next run removes every directory of its kind whose lock
is free: its run is gone.
"""

import contextlib
import fcntl
import os
import pathlib
import shutil
import tempfile

_LOCK = ".lock"


def _clear_stale(parent, prefix):
    for path in parent.glob(prefix + "*"):
        if not path.is_dir() or path.is_symlink() or path.stat().st_uid != os.getuid():
            continue
        try:
            fd = os.open(path / _LOCK, os.O_RDONLY | os.O_NOFOLLOW)
        except FileNotFoundError:
            # Made, but not yet locked by its run: not ours to judge yet,
            # unless it is empty and so can hold nothing of a live run's.
            with contextlib.suppress(OSError):
                path.rmdir()
            continue
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue  # its run is alive
        try:
            shutil.rmtree(path, ignore_errors=True)
        finally:
            os.close(fd)


@contextlib.contextmanager
def private(kind):
    """A fresh directory `dunmarro-KIND.*` that only this user can enter,
    gone when the block ends; stale ones of the same kind are cleared
    first."""
    parent = pathlib.Path(tempfile.gettempdir())
    prefix = f"dunmarro-{kind}."
    _clear_stale(parent, prefix)
    path = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=parent))  # mode 0700
    fd = os.open(path / _LOCK, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)
        os.close(fd)
