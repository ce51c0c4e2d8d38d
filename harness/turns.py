"""Turns: the suites that share a machine's CPUs run, between them, as many
tests at a time as one suite alone would on those CPUs.

One suite runs harness.cpus.tests_at_a_time() tests at once. Four suites
started together on the same two cores would run four times as many, on
CPUs that one suite already keeps busy: every test slower, and the tests
that time the tool's pauses by Wine's clock closer to their bounds. So
each test first takes a turn, a slot in a pool that every suite on the same
CPUs shares: a directory of lock files under the temporary directory, named
after the CPU set. A turn is an flock on one file, held for the life of the
test's process, so a test that ends in any way (a crash, CTest's kill)
gives its turn back with it. A test that keeps a CPU busy from start to end
(a build, wineboot, key generation) takes a CPU's turn as well, from a pool
of one slot per CPU.

This counts the suites' own tests, never the machine's load: a neighbour
that is not a suite (a build, an unrelated load) is the scheduler's to
share out. A test that waits longer than TURN for its turn goes ahead
without one: the pool only orders the suites' work, and is never a reason
for a test to fail.

    python3 -m harness.turns [--cpu] [--subreaper] MODULE [ARG...]

runs Python module MODULE as `python3 -m MODULE ARG...` would (unittest, or
harness.wine for a base prefix), once it has its turn, in a fork of this
process that supervise.contain runs: nothing the test starts outlives it,
and its TMPDIR, a directory of its own under paths.TEMPORARY_DIR, goes
with it. CTest runs every Python test so. With --subreaper, contain takes
its subreaper rather than a PID namespace, for a test that must see the
machine's own process ids (the kernel's process events are told only
outside a namespace): a test labelled kernel_events.
"""

import fcntl
import os
import pathlib
import random
import runpy
import sys
import tempfile

if __package__:
    from . import cpus, paths, timeouts
else:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from harness import cpus, paths, timeouts
from supervise import contain

# In the temporary directory of the user who runs the suites, not in a
# test's own (which is TMPDIR for the test and what it starts): every suite
# of that user shares it, and it is told on to the test as POOLS_VARIABLE.
POOLS_VARIABLE = "DUNMARRO_TURNS"
# Set for a test and what it starts: the pool it has its turns in.
TAKEN_VARIABLE = "DUNMARRO_TURN_TAKEN"
POOLS = pathlib.Path(os.environ.get(POOLS_VARIABLE)
                     or pathlib.Path(tempfile.gettempdir()) / "dunmarro-turns")


def pool(cpu_set=None, pools=POOLS):
    """The directory of the turns of the suites on `cpu_set` (by default,
    the CPUs this process may run on). Every user's suites share it."""
    directory = pools / (cpu_set or cpus.cpu_set_name())
    for level in (pools, directory):
        try:
            level.mkdir()
        except FileExistsError:
            continue
        # Anyone's suite may add its slots to it, as in /tmp itself.
        os.chmod(level, 0o1777)
    return directory


def _slot(path):
    """An open file of one slot, or None when it cannot be opened."""
    try:
        return os.open(path, os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError:
        return None


class _NoTurn(Exception):
    """No turn came free within the limit: the test goes ahead without."""


def take(directory, kind, slots, limit, say=None):
    """Takes one of the `slots` turns of `kind` in `directory` and returns
    its file descriptor (the turn lasts until it is closed or the process
    ends), or None when none came free within `limit`. `say` is told once
    that the wait began."""
    said = False

    def free():
        nonlocal said
        # From a slot of its own choosing, so that the waiters do not all
        # try the same one first.
        first = random.randrange(slots)
        for number in [(first + i) % slots for i in range(slots)]:
            fd = _slot(directory / f"{kind}.{number}")
            if fd is None:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            # In a list: until takes a false value for "not yet", and
            # descriptor 0 is a turn too.
            return [fd]
        # Said once none was free, however soon the limit runs out: on a
        # busy machine one look at the slots can outlast it.
        if say and not said:
            say(f"waiting for a turn ({kind}): {slots} at a time on these CPUs, "
                f"all taken by the suites here")
            said = True
        return None

    try:
        return timeouts.until(free, limit, f"a turn ({kind})", error=_NoTurn)[0]
    except _NoTurn:
        return None


def take_turns(cpu=False, limit=timeouts.TURN, say=None):
    """This process's turns: a test's, and with `cpu` a CPU's as well. A
    turn that did not come within `limit` is gone without."""
    count = cpus.usable()
    directory = pool()
    held = []
    wanted = [("tests", cpus.tests_at_a_time(count))] + ([("cpu", count)] if cpu else [])
    for kind, slots in wanted:
        fd = take(directory, kind, slots, limit, say=say)
        if fd is None:
            if say:
                say(f"no turn ({kind}) within {limit!r}: going ahead without one")
        else:
            held.append(fd)
    return held


def _say(line):
    print(f"turns: {line}", file=sys.stderr, flush=True)


def main(argv):
    options = set()
    while argv[:1] in (["--cpu"], ["--subreaper"]):
        options.add(argv[0])
        argv = argv[1:]
    cpu = "--cpu" in options
    if not argv:
        raise SystemExit("usage: python3 -m harness.turns [--cpu] [--subreaper] MODULE [ARG...]")
    # A test that a test starts (the house's tests of the runner do, as
    # CTest would) runs in its starter's turn: waiting for one of its own
    # while its starter holds one, four suites on two CPUs could hold every
    # slot with starters.
    if os.environ.get(TAKEN_VARIABLE) != str(POOLS):
        take_turns(cpu=cpu, say=_say)
    module, sys.argv = argv[0], argv
    os.environ[POOLS_VARIABLE] = os.environ[TAKEN_VARIABLE] = str(POOLS)
    return contain.run(lambda: _run_module(module), tmp=paths.TEMPORARY_DIR,
                       namespace="--subreaper" not in options)


def _run_module(module):
    runpy.run_module(module, run_name="__main__", alter_sys=True)


def _exit(status):
    """Ends the runner with `status` once its output is out, without
    tearing down the interpreter: everything it started has ended and its
    directory is gone, so there is nothing left to put away, and a test's
    every run would pay for it (some 4 ms of CPU, a thousand times a
    suite)."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status & 0xFF)


if __name__ == "__main__":
    _exit(main(sys.argv[1:]))
