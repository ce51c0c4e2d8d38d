"""Processes found the way a test of leftovers looks for them: by a
variable of the test's own in their environment, which whatever a process
starts inherits (daemons, servers and Windows programs included), and
never by a program's name."""

import os
import pathlib
import uuid

from harness import timeouts
from supervise import contain

TAG = "DUNMARRO_LEFTOVERS_TAG"
# Everything has ended once the runner has ended what was left, and the
# kernel has taken what a namespace held.
ALL_ENDED = timeouts.Limit("ALL_ENDED", contain.ENDING + timeouts.REAP)


def new_tag():
    return uuid.uuid4().hex


def tagged_env(tag, env=None):
    """`env` (by default this process's) with `tag` in it."""
    return dict(os.environ if env is None else env, **{TAG: tag})


def _state(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return None


def tagged(tag):
    """The running processes (id: command line) that carry `tag`, zombies
    aside."""
    needle = f"{TAG}={tag}".encode()
    found = {}
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            environ = (entry / "environ").read_bytes()
            command = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        if needle in environ.split(b"\0") and _state(entry.name) not in (None, "Z"):
            found[int(entry.name)] = command.replace(b"\0", b" ").decode(errors="replace").strip()
    return found


def pid_namespace(pid="self"):
    """The PID namespace a process is in, as the kernel names it."""
    return os.readlink(f"/proc/{pid}/ns/pid")
