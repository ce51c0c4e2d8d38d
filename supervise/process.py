"""The one way a program of ours is started, whatever it is.

Every program is started

- in a process group of its own, so that whatever it starts in turn goes
  with it (or, for a command-line program's own children, in its caller's
  group: see Process);
- with a deadline, a named `Limit` (nothing else is taken), after which it
  is killed and the wait fails with `Hung`, naming the program, the limit
  and its log;
- with its output in a log file that the caller names, and that every
  failure message names;

and on every way out (it ended, the wait failed or timed out, the caller
failed, was interrupted or terminated) it is killed (or, with `stop`,
asked to end first) (its whole group, or
itself when it is in its caller's group) and reaped. A group is killed
while its leader has not yet been reaped, so its number cannot have gone
to another process.

    process.run(argv, limit=limits.COMMAND, log=work / "git.log")
    with process.start(argv, limit=limits.BACKGROUND, log=...) as server:
        ...

A user of this module that has more to end on its way out than the
programs started here (what they left outside their groups) says so with
`on_end`; one that needs its own errors, or more in each program's
environment, subclasses Process (see `run`'s `kind`).

No other module imports subprocess, and none but supervise.contain forks.
"""

import atexit
import contextlib
import dataclasses
import os
import pathlib
import select
import shlex
import signal
import subprocess
import threading
import time

from .limits import POLL, REAP, Limit

DEVNULL = subprocess.DEVNULL
PIPE = subprocess.PIPE

# A Windows command line from its words, quoted as the C runtime reads them.
windows_command_line = subprocess.list2cmdline

# How much of a log a failure message quotes.
_TAIL = 3000


class Hung(Exception):
    """A program outlived its deadline; it has been killed."""


class Failed(Exception):
    """A program that had to succeed exited with another status."""


def tail(path, size=_TAIL):
    """The end of a log, for a failure message."""
    try:
        data = pathlib.Path(path).read_bytes()
    except (FileNotFoundError, TypeError):
        return "(no output)"
    text = data[-size:].decode(errors="replace").strip()
    return ("..." if len(data) > size else "") + text if text else "(no output)"


def describe(argv):
    return shlex.join(str(word) for word in argv)


# The programs started and not yet reaped, to kill should the caller go
# away. Reentrant: the signal handler runs in the main thread, which may
# hold it.
_live = set()
_live_lock = threading.RLock()
# Programs being started, not yet on the list, and the signals that came
# meanwhile: their starter sends them again once the program is on it, or
# a program started just then would outlive its caller.
_starting = 0
_deferred = []
# What else goes on the way out, after the programs (see on_end).
_on_end = []


def on_end(callback):
    """Calls `callback()` on the way out of this process (its end, or the
    signal that ends it), once every program started here is killed."""
    _on_end.append(callback)


def _kill_all_live(*_):
    with _live_lock:
        live = list(_live)
    for process in live:
        process.kill()


def _end_everything(*_):
    _kill_all_live()
    for callback in _on_end:
        callback()


def _on_signal(signum, frame):
    with _live_lock:
        if _starting:
            _deferred.append(signum)
            return
    _end_everything()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


# The signals that end a caller, Ctrl+C among them.
_ENDING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def _hold_callers_handlers():
    """The caller's own handlers of the ending signals (Python's Ctrl+C,
    KeyboardInterrupt, is one), put aside while a program is started: one
    that raises in the middle of the start, after the fork and before the
    program is on the list, would leave the program running, unknown to
    anything that ends it. Only the main thread runs handlers and can set
    them. Returns {signal: handler} and the list the signals that came
    meanwhile go to."""
    held, came = {}, []
    if threading.current_thread() is not threading.main_thread():
        return held, came
    for signum in _ENDING:
        handler = signal.getsignal(signum)
        if callable(handler) and handler is not _on_signal:
            held[signum] = handler
            signal.signal(signum, lambda signum, frame: came.append(signum))
    return held, came


def _give_back(held, came):
    """The caller's handlers back, then each one that a signal came for
    meanwhile, called here: whatever it raises, it raises in the starter,
    which ends the program it has just listed."""
    for signum, handler in held.items():
        signal.signal(signum, handler)
    for signum in dict.fromkeys(came):
        held[signum](signum, None)


@contextlib.contextmanager
def _being_started():
    """Holds back the caller's end while a program is started and put on
    the list of live ones."""
    global _starting
    held, came = _hold_callers_handlers()
    with _live_lock:
        _starting += 1
    try:
        yield
    finally:
        with _live_lock:
            _starting -= 1
            again = list(_deferred) if not _starting else []
            if again:
                _deferred.clear()
        for signum in again:
            os.kill(os.getpid(), signum)
        _give_back(held, came)


_handlers_installed = False


def install_handlers():
    """A kill or a closed terminal ends the caller: its programs go with it.
    (Ctrl+C is KeyboardInterrupt, which unwinds every `with` and so kills
    each program on the way; atexit takes the rest.) A handler the caller
    set for itself is left alone. Whether they were installed now: only the
    main thread can, and only once."""
    global _handlers_installed
    if _handlers_installed or threading.current_thread() is not threading.main_thread():
        return False
    _handlers_installed = True
    atexit.register(_end_everything)
    for signum in (signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(signum) in (signal.SIG_DFL, None):
            signal.signal(signum, _on_signal)
    return True


def _open_output(target):
    """A file object or descriptor for a child's stdout setting, and whether
    it was opened here (to be closed once the child has it)."""
    if target is None or target in (DEVNULL, PIPE) or isinstance(target, int):
        return target, False
    if isinstance(target, (str, os.PathLike)):
        return open(target, "wb"), True
    return target, False


class Process:
    """One program started in a group of its own; see the module's comment.

    `stdout` is where its standard output goes: by default the log, with
    its standard error; a path of its own; PIPE, for a caller that reads it
    as it comes.

    With `own_group=False`, the program stays in its caller's process
    group, as a command-line program's children do: the terminal's Ctrl+C
    and a kill of the caller's group reach it too. Only the program itself
    is then killed on the way out (its group is the caller's), so it is
    for programs that start nothing of their own (osslsigncode, openssl)."""

    Hung = Hung
    Failed = Failed

    def __init__(self, argv, *, limit, log, env=None, cwd=None, stdin=DEVNULL, stdout=None,
                 pass_fds=(), own_group=True):
        if not isinstance(limit, Limit):
            raise TypeError(f"a deadline is a named Limit, not {limit!r}")
        self.argv = [str(word) for word in argv]
        self.limit = limit
        self.log = pathlib.Path(log)
        self.log.parent.mkdir(parents=True, exist_ok=True)
        self.deadline = time.monotonic() + limit
        self.returncode = None
        self._own_group = own_group
        # Standard output that goes to a file of its own, which a failure
        # names beside the log.
        self.stdout_file = (pathlib.Path(stdout) if isinstance(stdout, (str, os.PathLike))
                            else None)
        install_handlers()
        self._proc = self._pidfd = None
        try:
            with _being_started():
                self._start(self.environment(env), cwd, stdin, stdout, pass_fds)
        except BaseException:
            # The caller is ending (its handler raised once the program
            # was listed): the program goes with it, never to be found.
            if self._proc is not None:
                self.kill()
            raise

    def environment(self, env):
        """The environment the program is given for `env` (None: this
        process's own)."""
        return env

    def _start(self, env, cwd, stdin, stdout, pass_fds):
        opened = []
        try:
            err = open(self.log, "wb")
            opened.append(err)
            out, own = _open_output(stdout)
            if own:
                opened.append(out)
            if stdout is None:
                out = err
            self._proc = subprocess.Popen(
                self.argv, env=env, cwd=cwd, stdin=stdin, stdout=out, stderr=err,
                pass_fds=pass_fds, process_group=0 if self._own_group else None)
        finally:
            for file in opened:
                file.close()
        # Whole before it is listed: the caller's end may kill it at once.
        try:
            self._pidfd = os.pidfd_open(self._proc.pid)
        except (AttributeError, OSError):
            self._pidfd = None
        with _live_lock:
            _live.add(self)

    @property
    def pid(self):
        return self._proc.pid

    @property
    def stdout(self):
        """The read end of standard output, when it goes to PIPE."""
        return self._proc.stdout

    def _ended(self, timeout):
        """Whether the leader has ended within `timeout` seconds (None: at
        once), leaving it unreaped."""
        if self._pidfd is not None:
            ready, _, _ = select.select([self._pidfd], [], [], timeout)
            return bool(ready)
        # No pidfd: poll, and reap with it.
        deadline = time.monotonic() + (timeout or 0)
        while self._proc.poll() is None:
            if time.monotonic() >= deadline:
                return False
            time.sleep(POLL)
        return True

    def running(self):
        return self.returncode is None and not self._ended(0)

    def wait(self):
        """Waits for the program to end, until its deadline; returns its
        exit status. Past the deadline it is killed and Hung raised."""
        if self.returncode is not None:
            return self.returncode
        if not self._ended(max(0.0, self.deadline - time.monotonic())):
            self.kill()
            how = "with its process group" if self._own_group else "in its caller's group"
            raise self.Hung(f"{describe(self.argv)} did not end within {self.limit!r}: killed "
                            f"{how}. {self._outputs()}")
        self.kill()
        return self.returncode

    def stop(self, grace):
        """Asks the program to end (SIGTERM to its group, or to it alone in
        its caller's group), so that a server can remove its socket and its
        lock; gives it `grace` (a Limit), then kills what is left, as kill()
        does."""
        if not isinstance(grace, Limit):
            raise TypeError(f"a grace is a named Limit, not {grace!r}")
        if self.returncode is None and not self._ended(0):
            with contextlib.suppress(ProcessLookupError, PermissionError):
                if self._own_group:
                    os.killpg(self._proc.pid, signal.SIGTERM)
                else:
                    self._proc.send_signal(signal.SIGTERM)
            self._ended(grace)
        self.kill()

    def kill(self):
        """Kills the whole group (the leader too, if it still runs), or the
        program alone when it is in its caller's group, and reaps it. Safe
        to call again."""
        if self.returncode is None:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                if self._own_group:
                    os.killpg(self._proc.pid, signal.SIGKILL)
                elif self._pidfd is not None:
                    signal.pidfd_send_signal(self._pidfd, signal.SIGKILL)
                else:
                    self._proc.kill()
            try:
                self.returncode = self._proc.wait(timeout=REAP)
            except subprocess.TimeoutExpired:
                # In the kernel's hands (a process stuck in I/O): it holds
                # nothing of ours but its number.
                self.returncode = -signal.SIGKILL
            if self._pidfd is not None:
                os.close(self._pidfd)
                self._pidfd = None
            if self._proc.stdout is not None:
                self._proc.stdout.close()
        with _live_lock:
            _live.discard(self)

    def check(self, status=None):
        """Raises Failed, naming the log, unless the program exited 0."""
        status = self.returncode if status is None else status
        if status != 0:
            raise self.Failed(f"{describe(self.argv)} exited with {status}. {self._outputs()}")

    def _outputs(self):
        """Where the program's output went, and how it ends, for a failure."""
        text = f"Its output, in {self.log}:\n{tail(self.log)}"
        if self.stdout_file is not None:
            text += f"\nIts standard output, in {self.stdout_file}:\n{tail(self.stdout_file)}"
        return text

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


def start(argv, *, limit, log, kind=Process, **options):
    """Starts `argv` in the background; see Process. Use it in a `with`, or
    wait() or kill() it: either way it goes."""
    return kind(argv, limit=limit, log=log, **options)


@dataclasses.dataclass(frozen=True)
class Done:
    """A program that has ended: its exit status, the log of its standard
    error (and of its standard output, unless that was captured), and the
    captured standard output as text."""

    argv: list
    returncode: int
    log: pathlib.Path
    stdout: str = ""

    @property
    def output(self):
        """What the log holds."""
        return self.log.read_text(errors="replace") if self.log.exists() else ""


def run(argv, *, limit, log, input=None, capture=False, check=True, stdin=DEVNULL,
        kind=Process, **options):
    """Runs `argv` to its end (a `kind` of Process) and returns a Done.

    `input` (text or bytes) is its standard input, from a file beside the
    log. With `capture`, its standard output goes to a file of its own
    beside the log (LOG's name with .out) and comes back as Done.stdout.
    With `check`, any status but 0 raises Failed."""
    log = pathlib.Path(log)
    out = log.with_name(log.name + ".out") if capture else options.pop("stdout", None)
    with contextlib.ExitStack() as files:
        if input is not None:
            feed = log.with_name(log.name + ".in")
            log.parent.mkdir(parents=True, exist_ok=True)
            feed.write_bytes(input.encode() if isinstance(input, str) else input)
            stdin = files.enter_context(open(feed, "rb"))
        with kind(argv, limit=limit, log=log, stdin=stdin, stdout=out, **options) as proc:
            status = proc.wait()
        if input is not None:
            feed.unlink()
    if check:
        proc.check(status)
    stdout = out.read_text(errors="replace") if capture else ""
    return Done(proc.argv, status, log, stdout)
