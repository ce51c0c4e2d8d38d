"""How the tests, `make run`, `make bench` and `make screenshot` start a
program, whatever it is: Wine and the console helper, tmux, Xvfb, xdotool,
ImageMagick, inotifywait, openssl, osslsigncode, the token tools, make,
CMake.

It is supervise.process (a group of its own, a deadline named in
harness.timeouts, a log that every failure names, the group killed on
every way out), with what is the test house's:

- its failures are a failing test's: Hung and Failed are AssertionErrors;
- a program can be given the terminal (run_foreground), as a shell gives
  it to the program it runs.

    process.run(argv, limit=timeouts.COMMAND, log=out / "openssl.log")
    with process.start(argv, limit=timeouts.BACKGROUND, log=...) as xvfb:
        ...

What leaves its group (tmux's and Wine's servers, and what they run) is
ended by the harness where it is done with it, and otherwise by the
runner the test runs under (supervise.contain, see harness.turns).
"""

import os
import signal
import sys

from supervise import process as _programs
from supervise.limits import TimedOut
from supervise.process import DEVNULL, PIPE, Done, describe, tail, windows_command_line

from . import timeouts


__all__ = ["DEVNULL", "PIPE", "Done", "Failed", "Hung", "Process", "describe", "run",
           "run_foreground", "start", "tail", "wait_for_output", "windows_command_line"]


class Hung(_programs.Hung, AssertionError):
    """A program outlived its deadline; it has been killed with its group."""


class Failed(_programs.Failed, AssertionError):
    """A program that had to succeed exited with another status."""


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
        self._terminal = None
        if foreground and stdin is None and os.isatty(0):
            self._terminal = (0, os.tcgetpgrp(0))
        super().__init__(argv, limit=limit, log=log, stdin=stdin, own_group=own_group,
                         **options)
        if self._terminal is not None:
            self._hand_terminal(self.pid)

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


def wait_for_output(log, text, ended, limit, what):
    """Waits until the program whose log is `log` has written `text` there.
    Fails, quoting the log, once `limit` has run out, or as soon as
    `ended()` says how the program ended (None while it runs): a program
    that ended without it never will."""
    def written():
        # Asked before the log is read: a program that writes it and ends
        # between the two has written it.
        how = ended()
        if text in log.read_text(errors="replace"):
            return True
        if how is not None:
            raise Failed(f"{what}: it {how} first; its log, in {log}:\n{tail(log)}")
        return False

    try:
        timeouts.until(written, limit, what)
    except TimedOut as timed_out:
        raise Hung(f"{timed_out}; its log, in {log}:\n{tail(log)}") from None


def run_foreground(argv, *, limit, log, **options):
    """Runs `argv` on this process's terminal, as a shell runs a program
    (make run): standard input, output and error are the terminal's, the
    group its foreground group. Returns the exit status."""
    with Process(argv, limit=limit, log=log, stdin=None, stdout=sys.stdout.fileno(),
                 foreground=True, **options) as proc:
        return proc.wait()
