"""Runs a command so that nothing it starts outlives it.

    python3 -m supervise.contain [--tmp DIR] [--subreaper] -- COMMAND [ARG...]

make runs ctest, the scripts beside the tests and the release program
through it, and CTest runs every test through it. Its exit status is the
command's (128+N for a command killed by signal N).

Of two ways, the first the kernel allows:

- Namespaces. The command runs in a PID namespace of its own, under an
  init of this module's (the namespace's process 1), with a mount
  namespace for the namespace's own /proc and, for a user without root, a
  user namespace that maps that user to itself alone. When the command
  ends, the init ends what is left; when the init ends, however it ends,
  the kernel kills whatever is still in the namespace, daemons that left
  the command's process group and session (tmux's and Wine's servers)
  included. The init and the process that made the namespace are killed
  by the kernel as soon as their parent goes (PR_SET_PDEATHSIG), so a
  SIGKILL of this runner, or of its whole process group (a CI runner's
  hard cancel), ends everything too.
- A child subreaper, where the kernel refuses a namespace (a container's
  seccomp filter, an AppArmor profile, a chroot for a user without root;
  --subreaper asks for it). Whatever the command's descendants leave
  behind when their parent ends is handed to this runner
  (PR_SET_CHILD_SUBREAPER), and when the command ends the runner ends
  every descendant until none is left. Not covered: a SIGKILL of the
  runner itself; what left the command's process group then goes on,
  handed to the next subreaper above, or to init.

What is left is sent SIGTERM, so that a server can remove its socket, and
what is still there after GRACE is killed.

Signals: SIGTERM and SIGHUP are passed on to the command, and so is a
SIGINT that a process sent; a terminal's Ctrl+C reaches the command itself
(it is in the terminal's foreground process group with this runner) and is
not sent a second time. When this runner's parent ends, the runner is sent
SIGTERM (so a test ends when the ctest that started it does).

With --tmp DIR, the command is given a directory of its own in DIR as
TMPDIR, removed once everything is ended; one whose runner was killed is
removed by the next runner, or the next `locks.claim`, in DIR.
"""

import atexit
import contextlib
import ctypes
import os
import pathlib
import signal
import sys
import tempfile
import time
import traceback

from . import locks
from .limits import Limit, TimedOut, until

# What is left after the command is given this long to end on SIGTERM.
GRACE = Limit("GRACE", 2.0)
# Everything is gone this long after the command ended: the grace, then
# the kill and the reaping (a process stuck in the kernel outlasts it).
ENDING = Limit("ENDING", 15.0)

_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGCHLD)
_SI_KERNEL = 0x80  # si_code of a signal the kernel sent: a terminal's

_CLONE_NEWNS = 0x00020000
_CLONE_NEWUSER = 0x10000000
_CLONE_NEWPID = 0x20000000
_PR_SET_PDEATHSIG = 1
_PR_SET_CHILD_SUBREAPER = 36
_MS_NOSUID, _MS_NODEV, _MS_NOEXEC = 2, 4, 8
_MS_REC, _MS_PRIVATE = 0x4000, 1 << 18

_libc = ctypes.CDLL(None, use_errno=True)


def _check(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise OSError(error, f"{what}: {os.strerror(error)}")


def _die_with_parent(signum, parent):
    """Asks for `signum` when the parent goes, and sends it now if the
    parent is gone already."""
    _check(_libc.prctl(_PR_SET_PDEATHSIG, signum, 0, 0, 0), "prctl(PR_SET_PDEATHSIG)")
    if os.getppid() != parent:
        os.kill(os.getpid(), signum)


def status_code(status):
    """A wait status as a shell gives it: the exit status, or 128+N."""
    return os.waitstatus_to_exitcode(status) if os.WIFEXITED(status) \
        else 128 + os.WTERMSIG(status)


# -- Ending what is left -----------------------------------------------------

def _children(pid):
    found = []
    try:
        tasks = list(pathlib.Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return found
    for task in tasks:
        try:
            found.extend(int(child) for child in (task / "children").read_text().split())
        except OSError:
            pass
    return found


def descendants(pid=None):
    """Every process below `pid` (by default this one), nearest first, by
    /proc: what a subreaper or an init has to end."""
    found = _children(os.getpid() if pid is None else pid)
    for below in found:  # the list grows as it is gone through
        found.extend(_children(below))
    return found


def _reap():
    """Reaps every child that has ended; returns {pid: status}."""
    ended = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid == 0:
            return ended
        ended[pid] = status


def end_descendants():
    """SIGTERM to every descendant, SIGKILL to what is still there after
    GRACE, until none is left or ENDING has run out. Returns what is left
    (a process stuck in the kernel)."""
    began, termed = time.monotonic(), set()

    def none_left():
        _reap()
        left = descendants()
        late = time.monotonic() - began > GRACE
        for pid in left:
            if late or pid not in termed:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL if late else signal.SIGTERM)
                termed.add(pid)
        return not left

    try:
        until(none_left, ENDING, "the processes the command left")
    except TimedOut:
        return descendants()
    return []


# -- Running the command -----------------------------------------------------

def _exit_code(code):
    """sys.exit's argument as a process's exit status."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    print(code, file=sys.stderr)
    return 1


def _call(function):
    """The end of a forked Python that calls `function`: it ends as the
    interpreter would (atexit's functions, the streams flushed), and never
    returns into the runner's code."""
    code = 1
    try:
        code = _exit_code(function())
    except SystemExit as exit:
        code = _exit_code(exit.code)
    except KeyboardInterrupt:
        code = 128 + signal.SIGINT
    except BaseException:
        traceback.print_exc()
    finally:
        try:
            atexit._run_exitfuncs()
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(code)


def _start(command, env):
    """Forks the command, with the signal mask a program expects, in this
    process's group: a program (a list, with the dispositions a program
    expects) or a function of this Python (called in the fork)."""
    pid = os.fork()
    if pid == 0:
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        if callable(command):
            _call(command)
        try:
            for signum in (signal.SIGPIPE, signal.SIGXFSZ):
                signal.signal(signum, signal.SIG_DFL)
            os.execvpe(command[0], command, env)
        except OSError as error:
            os.write(2, f"contain: {command[0]}: {error.strerror}\n".encode())
        os._exit(127)
    return pid


def _pass_signals_until(child, to):
    """Takes this process's signals, blocked, one at a time, until `child`
    has ended, reaping whatever ends meanwhile, and returns its wait status.
    Each but SIGCHLD goes on to process `to`, but a terminal's SIGINT: that
    one reached the whole foreground group, `to` included."""
    while True:
        info = signal.sigwaitinfo(_SIGNALS)
        if info.si_signo == signal.SIGCHLD:
            ended = _reap()
            if child in ended:
                return ended[child]
        elif to is not None and not (info.si_signo == signal.SIGINT
                                     and info.si_code == _SI_KERNEL):
            with contextlib.suppress(ProcessLookupError):
                os.kill(to, info.si_signo)


def _supervise(command, env):
    """Runs the command to its end, passing signals on and reaping whatever
    is handed to this process, then ends what is left. Returns the exit
    status. Signals are blocked: they are taken here, one at a time."""
    pid = _start(command, env)
    status = _pass_signals_until(pid, to=pid)
    left = end_descendants()
    if left:
        os.write(2, f"contain: still running after {ENDING!r}: {left}\n".encode())
    return status_code(status)


def become_subreaper():
    """Has whatever this process's descendants leave behind handed to this
    process (PR_SET_CHILD_SUBREAPER), to reap, and count, itself."""
    _check(_libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), "prctl(PR_SET_CHILD_SUBREAPER)")


def _as_subreaper(command, env):
    become_subreaper()
    return _supervise(command, env)


def _mount(source, target, kind, flags):
    _check(_libc.mount(source, target, kind, flags, None), f"mount {target}")


def _holder(command, env, ready, runner):
    """The child that makes the namespaces and forks their init; it ends
    with its parent (the runner), and the init with it. Tells the runner,
    on `ready`, the init's process id ("I<pid>") and, from the init, that
    the namespace is whole ("up"). Never returns."""
    try:
        _die_with_parent(signal.SIGKILL, runner)
        flags = _CLONE_NEWPID | _CLONE_NEWNS
        uid, gid = os.geteuid(), os.getegid()
        if uid != 0:
            flags |= _CLONE_NEWUSER
        _check(_libc.unshare(flags), "unshare")
        if uid != 0:
            pathlib.Path("/proc/self/setgroups").write_text("deny")
            pathlib.Path("/proc/self/uid_map").write_text(f"{uid} {uid} 1")
            pathlib.Path("/proc/self/gid_map").write_text(f"{gid} {gid} 1")
        holder = os.getpid()
        init = os.fork()
        if init == 0:
            _die_with_parent(signal.SIGKILL, holder)
            _mount(None, b"/", None, _MS_REC | _MS_PRIVATE)
            _mount(b"proc", b"/proc", b"proc", _MS_NOSUID | _MS_NODEV | _MS_NOEXEC)
            os.write(ready, b"up\n")
            os.close(ready)
            os._exit(_supervise(command, env))
        os.write(ready, f"I{init}\n".encode())
        os.close(ready)
        _, status = os.waitpid(init, 0)
        os._exit(status_code(status))
    except BaseException:
        # Refused (or anything else on the way): the runner sees no "up",
        # and takes the other way.
        os._exit(1)


def _in_namespace(command, env):
    """Runs the command in namespaces of its own; None if the kernel
    refuses them (nothing has been started then)."""
    ready_r, ready_w = os.pipe()
    runner = os.getpid()
    holder = os.fork()
    if holder == 0:
        os.close(ready_r)
        try:
            _holder(command, env, ready_w, runner)
        finally:
            os._exit(1)
    os.close(ready_w)
    with os.fdopen(ready_r, "rb") as ready:
        words = ready.read().split()
    init = next((int(word[1:]) for word in words if word.startswith(b"I")), None)
    if b"up" not in words:
        os.waitpid(holder, 0)
        return None
    return status_code(_pass_signals_until(holder, to=init))


def run(command, tmp=None, namespace=True):
    """Runs `command` as the module's comment says; returns its status.
    `command` is a program's argv, or a function that this Python calls in
    a fork of its own (a test's Python runs its tests so, without a second
    interpreter's start), whose return or sys.exit is the status."""
    parent = os.getppid()
    # Ended children are reported (a parent that ignored SIGCHLD leaves
    # it ignored for its children, and then they are reaped unseen).
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS)
    _die_with_parent(signal.SIGTERM, parent)
    env = dict(os.environ)
    terminal = _foreground_terminal()
    own = locks.claim(tmp) if tmp is not None else None
    try:
        if own is not None:
            env["TMPDIR"] = str(own[0])
            if callable(command):
                os.environ["TMPDIR"] = env["TMPDIR"]
                tempfile.tempdir = None
        status = _in_namespace(command, env) if namespace else None
        if status is None:
            status = _as_subreaper(command, env)
        return status
    finally:
        if terminal is not None:
            _take_back(terminal)
        if own is not None:
            locks.release(*own)


def _foreground_terminal():
    """The terminal on standard input, when this process's group is its
    foreground group (a command run from a shell), or None."""
    try:
        return 0 if os.isatty(0) and os.tcgetpgrp(0) == os.getpgrp() else None
    except OSError:
        return None


def _take_back(fd):
    """Makes this process's group the terminal's foreground group again. A
    command that gave the terminal to a group of its own (make run gives
    it to the tool's) hands it back itself, but not from a PID namespace:
    the group it was taken from is outside, and has no number there."""
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTTOU])
    with contextlib.suppress(OSError):
        if os.tcgetpgrp(fd) != os.getpgrp():
            os.tcsetpgrp(fd, os.getpgrp())


def main(argv):
    tmp, namespace = None, True
    while argv and argv[0] != "--":
        if argv[0] == "--tmp" and len(argv) > 1:
            tmp, argv = argv[1], argv[2:]
        elif argv[0] == "--subreaper":
            namespace, argv = False, argv[1:]
        else:
            break
    if len(argv) < 2 or argv[0] != "--":
        sys.exit("usage: python3 -m supervise.contain [--tmp DIR] [--subreaper] -- COMMAND...")
    return run(argv[1:], tmp, namespace)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
