"""Every program the house starts carries a mark, and what a test left
running is found again by it and ended, whoever is left to do it.

A program is killed with its process group on every way out its test's
Python survives (harness.process). Some programs leave their group on
purpose: tmux's server and Wine's server go into a session of their own,
and what they run goes with them. And a Python that is killed outright
(CTest's SIGKILL at a test's limit, a developer's kill -9) kills nothing.
So every program carries, in its environment, one variable, VARIABLE:

    RUN TEST BINARY_DIR

RUN is the run it belongs to (the ctest that started the test, or the
Python itself when no ctest did), TEST the test's own Python, each as
"pid.start" (the process id and its start time, which no later process of
that id has), and BINARY_DIR the build directory the run tests. Each is
inherited by whatever a marked program starts, daemons and Windows programs
included, whatever process group or session they go to.

CTest gives its tests VARIABLE=parent: their run is the ctest they are
children of (harness.process makes the mark on import). Such a test ends
when its ctest does, however that one ends, and the test's programs with
it (see mark()). Unset or empty, the Python that makes the mark is a run of
its own (make run, a test run by hand, a runner a test of the house
starts).

The mark is then read back from /proc/PID/environ, which holds a program's
environment as it was started with, by:

- the test's own Python, on every way out it survives: what it started;
- a watcher the test's Python starts, which outlives it: what a Python
  killed outright left, as soon as it is gone;
- the run's last test, the CTest cleanup fixture (house.run.ends): what the
  run's tests left, a test killed at its limit included;
- make test, after ctest however it ended (Ctrl+C included), and each run's
  first test (house.run.begins): what a run that is over left in this build
  directory, a run whose ctest was killed included.

Nothing is ever found by a program's name: only its mark says whose it is.

    python3 -m harness.reaper run       (the cleanup fixture, under CTest)
    python3 -m harness.reaper run RUN   (one run's, by its "pid.start")
    python3 -m harness.reaper over DIR  (what runs that are over left in DIR)
    python3 -m harness.reaper watch TEST [LOG] (what a test left, once it is gone)
"""

import collections
import ctypes
import os
import pathlib
import select
import signal
import sys
import time

if __package__:
    from . import build, timeouts
else:  # run as a script
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from harness import build, timeouts

VARIABLE = "DUNMARRO_RUN"
# What CTest sets VARIABLE to: the test's run is its parent, the ctest.
PARENT = "parent"

Mark = collections.namedtuple("Mark", "run test binary_dir")
Mark.__doc__ = """Whose a program is: its run and its test's Python (each
"pid.start"), and the build directory the run tests."""

# The CTest timeout of the fixture's tests: what ending the leftovers waits on.
TIMEOUT = timeouts.outer(timeouts.LEFTOVER_ENDS, timeouts.REAP)

Found = collections.namedtuple("Found", "pid command mark")

_PR_SET_PDEATHSIG = 1


def _stat(pid):
    """The fields of /proc/PID/stat after the command's name, or None."""
    try:
        text = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    return text.rsplit(")", 1)[1].split()


def ident(pid):
    """"pid.start" for a running process, None for one that is gone."""
    fields = _stat(pid)
    if fields is None or fields[0] == "Z":
        return None
    return f"{pid}.{fields[19]}"


def _parent(pid):
    fields = _stat(pid)
    return int(fields[1]) if fields else 0


def _alive(run):
    pid = run.split(".", 1)[0]
    return pid.isdigit() and ident(int(pid)) == run


def _parse(value):
    run, test, binary_dir = value.split(" ", 2)
    return Mark(run, test, binary_dir)


_mine = None


def mark():
    """This process's mark, made once and put in its environment, so that
    every program it starts carries it. A test that CTest started
    (VARIABLE=parent) belongs to its ctest's run, and asks to be sent
    SIGTERM when that ctest ends, so that a killed ctest leaves no test
    going on without it (harness.process ends the test's programs then)."""
    global _mine
    if _mine is not None:
        return _mine
    value = os.environ.get(VARIABLE)
    if value and value != PARENT:
        try:
            _mine = _parse(value)
            return _mine
        except ValueError:
            value = None  # not a mark the house made: a run of its own
    me = ident(os.getpid())
    run = me
    if value == PARENT:
        parent = os.getppid()
        run = ident(parent)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:  # gone before the request was made
            os.kill(os.getpid(), signal.SIGTERM)
    _mine = Mark(run, me, str(build.BINARY_DIR))
    os.environ[VARIABLE] = " ".join(_mine)
    return _mine


def _mark_of(pid):
    """The mark a process was started with, or None."""
    try:
        data = pathlib.Path(f"/proc/{pid}/environ").read_bytes()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    env = dict(item.split(b"=", 1) for item in data.split(b"\0") if b"=" in item)
    value = env.get(VARIABLE.encode())
    if value is None:
        return None
    value = value.decode(errors="replace")
    if value == PARENT:
        # A test as CTest started it: its run is its ctest, for as long as
        # that is its parent; once it is not, the run is over.
        parent = _parent(pid)
        run = ident(parent) if _command(parent).split(" ", 1)[0].endswith("ctest") else None
        return Mark(run or "", ident(pid) or "",
                    env.get(b"DUNMARRO_BINARY_DIR", b"").decode(errors="replace"))
    try:
        return _parse(value)
    except ValueError:
        return None


def _command(pid):
    try:
        words = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return ""
    return " ".join(word.decode(errors="replace") for word in words if word)


def _spared():
    """This process and its ancestors: never ended, whatever they carry."""
    spared, pid = set(), os.getpid()
    while pid > 0 and pid not in spared:
        spared.add(pid)
        pid = _parent(pid)
    return spared


def marked(belongs):
    """The running processes, but this one and its ancestors, whose mark
    `belongs(mark)` holds for."""
    spared = _spared()
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) in spared:
            continue
        pid = int(entry.name)
        found_mark = _mark_of(pid)
        if found_mark is None or ident(pid) is None or not belongs(found_mark):
            continue
        found.append(Found(pid, _command(pid), found_mark))
    return found


def _signal_each(found, signum):
    for process in found:
        try:
            fd = os.pidfd_open(process.pid)
        except OSError:
            continue
        try:
            # The same process still (the id not taken by another since).
            if ident(process.pid) is not None:
                signal.pidfd_send_signal(fd, signum)
        except OSError:
            pass
        finally:
            os.close(fd)


def _wait_gone(found, limit):
    deadline = time.monotonic() + limit
    while True:
        left = [p for p in found if ident(p.pid) is not None]
        if not left or time.monotonic() >= deadline:
            return left
        time.sleep(timeouts.POLL)


def end(belongs):
    """Ends the processes whose mark `belongs(mark)` holds for: SIGTERM
    first, so that a server removes what it holds (tmux its socket, Wine's
    server its lock), then SIGKILL for what is still there; and again for
    any that one of them started meanwhile (Wine's services start programs
    of their own as they go). Returns (those ended, those still running
    after that: none but a process stuck in the kernel)."""
    ended, left = {}, []
    deadline = time.monotonic() + timeouts.REAP
    while found := marked(belongs):
        ended.update((process.pid, process) for process in found)
        _signal_each(found, signal.SIGTERM)
        _signal_each(_wait_gone(found, timeouts.LEFTOVER_ENDS), signal.SIGKILL)
        left = _wait_gone(found, timeouts.REAP)
        if left or time.monotonic() > deadline:
            break
    return list(ended.values()), left


def own():
    """What this process's test started and left running: a predicate for
    end() (for the test's Python, on its way out), None for a program the
    test started, which owns nothing."""
    mine = mark()
    if mine.test != ident(os.getpid()):
        return None
    return lambda found: found.test == mine.test


def of_run(run):
    return lambda found: found.run == run


def of_runs_over(binary_dir):
    """What runs of the build directory `binary_dir` that are over left."""
    binary_dir = str(pathlib.Path(binary_dir).resolve())
    return lambda found: found.binary_dir == binary_dir and not _alive(found.run)


def _report(ended, left, what):
    for process in ended:
        print(f"ended {process.pid} ({process.command[:120]}), of test {process.mark.test}")
    for process in left:
        print(f"still running: {process.pid} ({process.command[:120]})")
    print(f"{what}: {len(ended)} process(es) left running, {len(left)} of them not ended")
    return 1 if left else 0


def watch(test, log=None):
    """Waits for the test's Python `test` ("pid.start") to end, however it
    ends, then ends what it left running. Its own `log` (its output, which
    its starter opened for it) goes when there was nothing to end: a
    program killed outright that had left nothing running (a release
    killed with -9 between its programs) left only that log otherwise."""
    pid = int(test.split(".", 1)[0])
    try:
        fd = os.pidfd_open(pid)
    except OSError:
        fd = None
    if fd is not None and ident(pid) == test:
        select.select([fd], [], [])
    if fd is not None:
        os.close(fd)
    ended, left = end(lambda found: found.test == test)
    if log is not None and not ended and not left:
        pathlib.Path(log).unlink(missing_ok=True)
        return 0
    return _report(ended, left, f"test {test}")


def main(argv):
    if argv == ["run"]:
        # This run's (all its tests are done) and any that is over.
        mine = _mark_of(os.getpid())
        if mine is None:
            sys.exit(f"{VARIABLE} is not set: reaper run is for CTest's cleanup fixture")
        this_run, over = of_run(mine.run), of_runs_over(mine.binary_dir)
        return _report(*end(lambda found: this_run(found) or over(found)), "this run")
    if len(argv) == 2 and argv[0] == "run":
        return _report(*end(of_run(argv[1])), f"run {argv[1]}")
    if len(argv) in (2, 3) and argv[0] == "watch":
        return watch(*argv[1:])
    if len(argv) == 2 and argv[0] == "over":
        return _report(*end(of_runs_over(argv[1])), f"runs over in {argv[1]}")
    sys.exit("usage: reaper.py run [RUN] | over BINARY_DIR | watch TEST [LOG]")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
