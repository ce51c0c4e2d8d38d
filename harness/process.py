"""How the tests, `make run`, `make bench` and `make screenshot` start a
program, whatever it is: Wine and the console helper, tmux, Xvfb, xdotool,
ImageMagick, inotifywait, openssl, osslsigncode, the token tools, make,
CMake.

It is supervise.process (a group of its own, a deadline named in
harness.timeouts, a log that every failure names, the group killed on
every way out), with what is the test house's:

- every program carries the test's mark in its environment
  (harness.reaper), which whatever it starts inherits: on its way out the
  test's Python ends what left its group (tmux's and Wine's servers, and
  what they run), and what a Python killed outright left is found by a
  watcher of its own, started beside it;
- its failures are a failing test's: Hung and Failed are AssertionErrors;
- a program can be given the terminal (run_foreground), as a shell gives
  it to the program it runs.

    process.run(argv, limit=timeouts.COMMAND, log=out / "openssl.log")
    with process.start(argv, limit=timeouts.BACKGROUND, log=...) as xvfb:
        ...
"""

import os
import signal
import sys
import threading

from supervise import process as _programs
from supervise.process import DEVNULL, PIPE, Done, describe, tail, windows_command_line

from . import build, reaper, timeouts

__all__ = ["DEVNULL", "PIPE", "Done", "Failed", "Hung", "Process", "describe", "run",
           "run_foreground", "start", "tail", "windows_command_line"]

# Made on import, before anything is started, so that every program carries it.
reaper.mark()


class Hung(_programs.Hung, AssertionError):
    """A program outlived its deadline; it has been killed with its group."""


class Failed(_programs.Failed, AssertionError):
    """A program that had to succeed exited with another status."""


# The test's watcher, once it has one (see _watch_over_this_test).
watcher = None
_house_installed = False


def _end_what_left_the_groups():
    """Once the groups are killed: whatever the test started that left
    them. The watcher, among the groups, had nothing to do: its log goes
    too."""
    mine = reaper.own()
    if mine is not None:
        reaper.end(mine)
    if watcher is not None:
        watcher.log.unlink(missing_ok=True)


def _install_house():
    """CTest, a user's Ctrl+C or a closed terminal end the runner: its
    programs go with it (supervise.process), and so does what they started
    that left their groups, found by the test's mark."""
    global _house_installed, watcher
    if _house_installed or threading.current_thread() is not threading.main_thread():
        return
    _house_installed = True
    _programs.install_handlers()
    _programs.on_end(_end_what_left_the_groups)
    watcher = _watch_over_this_test()


def _watch_over_this_test():
    """A test's Python killed outright (CTest's limit is a SIGKILL) ends
    nothing itself: a watcher of its own, which outlives it, ends what it
    left as soon as it is gone. On every other way out the test kills the
    watcher with its other programs, having ended them itself."""
    mine = reaper.mark()
    if reaper.own() is None:
        return None
    log = build.BINARY_DIR / "house" / f"watcher.{os.getpid()}.log"
    # -S: the watcher needs nothing but the standard library and this
    # tree, and every test starts one.
    return Process([sys.executable, "-B", "-S", build.SOURCE_DIR / "harness" / "reaper.py",
                    "watch", mine.test, log], limit=timeouts.BACKGROUND, log=log)


class Process(_programs.Process):
    """One program started in a group of its own; see supervise.process.

    With `foreground`, the group is made the foreground group of the
    terminal on standard input, as a shell does for the program it runs,
    and the terminal is handed back when the group is gone."""

    Hung = Hung
    Failed = Failed

    def __init__(self, argv, *, limit, log, stdin=DEVNULL, foreground=False, own_group=True,
                 **options):
        if foreground and not own_group:
            raise ValueError("a program in its caller's group cannot be the foreground group")
        _install_house()
        self._terminal = None
        if foreground and stdin is None and os.isatty(0):
            self._terminal = (0, os.tcgetpgrp(0))
        super().__init__(argv, limit=limit, log=log, stdin=stdin, own_group=own_group,
                         **options)
        if self._terminal is not None:
            self._hand_terminal(self.pid)

    def environment(self, env):
        if env is not None and reaper.VARIABLE not in env:
            env = dict(env, **{reaper.VARIABLE: os.environ[reaper.VARIABLE]})
        return env

    def _hand_terminal(self, group):
        fd, _ = self._terminal
        previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        try:
            os.tcsetpgrp(fd, group)
        except OSError:
            pass
        finally:
            signal.signal(signal.SIGTTOU, previous)

    def kill(self):
        super().kill()
        if self._terminal is not None:
            self._hand_terminal(self._terminal[1])
            self._terminal = None


def start(argv, *, limit, log, **options):
    """Starts `argv` in the background; see Process. Use it in a `with`, or
    wait() or kill() it: either way its group goes."""
    return Process(argv, limit=limit, log=log, **options)


def run(argv, *, limit, log, **options):
    """Runs `argv` to its end and returns a Done; see supervise.process.run."""
    return _programs.run(argv, limit=limit, log=log, kind=Process, **options)


def run_foreground(argv, *, limit, log, **options):
    """Runs `argv` on this process's terminal, as a shell runs a program
    (make run): standard input, output and error are the terminal's, the
    group its foreground group. Returns the exit status."""
    with Process(argv, limit=limit, log=log, stdin=None, stdout=sys.stdout.fileno(),
                 foreground=True, **options) as proc:
        return proc.wait()
