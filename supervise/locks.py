"""A directory held, for a while, by one process at a time."""

import contextlib
import fcntl
import os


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
