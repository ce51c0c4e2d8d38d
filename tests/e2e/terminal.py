"""Gives the tool a console under Wine: a pseudo-terminal from a detached tmux
session, which Wine turns into the program's console. The screen is read with
capture-pane and keys are typed with send-keys, the way a user sitting at the
terminal would see and type them.

Each session has a tmux server of its own on a private socket, so tests that
run side by side never talk to each other's server.
"""

import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile
import termios
import time

import harness

# Fixed so that the screen holds the whole transcript and nothing wraps,
# whatever terminal (or none) the test runner has.
COLUMNS, LINES = 100, 40

# Keep the pane, and its last screen, after the program ends; no status line
# to take a row; a terminal type that every Debian system has.
_CONFIG = """\
set -g remain-on-exit on
set -g status off
set -g default-terminal screen
set -g history-limit 2000
"""

# What tmux writes over a pane whose program has ended.
_DEAD_PANE = "Pane is dead"

POLL = 0.05


class TerminalSession:
    """`wine Dunmarro.exe` in a terminal of its own, inside a Wine prefix.

    `redirect` is appended to the command line as shell redirections, e.g.
    "> out.txt". With `windows_redirect`, the tool is started by Wine's
    cmd inside the console instead, with those cmd redirections (Windows
    paths): that is how a redirected standard input still leaves the tool a
    console to read keys from.
    """

    def __init__(self, wine, redirect="", windows_redirect=None):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-e2e-"))
        self.socket = self.dir / "tmux.sock"
        self.status_file = self.dir / "status"
        self.env = dict(wine.env)
        # tmux wants a terminal type even when it only runs detached, and
        # the runner may have none.
        self.env["TERM"] = "screen"
        (self.dir / "tmux.conf").write_text(_CONFIG)
        if windows_redirect is None:
            tool = "wine " + shlex.quote(str(harness.TOOL))
        else:
            tool = "wine cmd /c " + shlex.quote(
                "%s %s" % (harness.windows_path(harness.TOOL), windows_redirect))
        # The shell catches SIGINT (its child gets the default action back),
        # so a Ctrl+C that the terminal turns into a signal ends only the
        # tool and the shell still records how it ended.
        command = "trap : INT; %s %s; echo $? > %s" % (
            tool, redirect, shlex.quote(str(self.status_file)))
        self._tmux("-f", str(self.dir / "tmux.conf"), "new-session", "-d",
                   "-x", str(COLUMNS), "-y", str(LINES), "-s", "tool",
                   "sh", "-c", command)
        self.started = time.monotonic()

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-S", str(self.socket)] + list(args),
                              env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=True,
                              timeout=30).stdout

    def screen(self):
        """Every line the terminal has shown, scrolled-off ones included,
        right-trimmed, without tmux's own note on an ended pane and without
        the blank lines at the bottom."""
        text = self._tmux("capture-pane", "-p", "-S", "-", "-E", "-", "-t", "tool")
        lines = [line.rstrip() for line in text.split("\n")
                 if not line.startswith(_DEAD_PANE)]
        while lines and not lines[-1]:
            lines.pop()
        return lines

    def send(self, *keys):
        """Types keys as tmux names them: "x", "Enter", "F1", "Up", "C-c"."""
        self._tmux("send-keys", "-t", "tool", *keys)

    def pane_tty(self):
        return self._tmux("display-message", "-p", "-t", "tool", "#{pane_tty}").strip()

    def wait_for(self, text, timeout=60):
        """Polls the screen until a line holds `text`; returns the time it
        was first seen."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.screen()
            if any(text in line for line in lines):
                return time.monotonic()
            if time.monotonic() > deadline:
                raise AssertionError("%r not on the screen after %s s; screen:\n%s"
                                     % (text, timeout, "\n".join(lines)))
            time.sleep(POLL)

    def wait_until(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("%s: not after %s s; screen:\n%s"
                                     % (what, timeout, "\n".join(self.screen())))
            time.sleep(POLL)
        return time.monotonic()

    def wait_until_reading(self, timeout=60):
        """Waits until the key wait reads the console: Wine switches the
        terminal from cooked input (line editing, echo) to raw input when
        the tool sets the console's input mode to 0, right before it reads.
        A key typed earlier is echoed, where a Windows console echoes
        nothing."""
        tty = self.pane_tty()

        def raw():
            fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            try:
                local_modes = termios.tcgetattr(fd)[3]
            finally:
                os.close(fd)
            return not local_modes & (termios.ICANON | termios.ECHO)

        return self.wait_until(raw, timeout, "the key wait reads the console")

    def status(self):
        """The tool's exit status once it has ended, else None."""
        try:
            text = self.status_file.read_text()
        except FileNotFoundError:
            return None
        return int(text) if text.strip() else None

    def wait_exit(self, timeout=30):
        """Waits for the tool to end; returns (exit status, time it ended)."""
        ended = self.wait_until(lambda: self.status() is not None, timeout,
                                "the tool ends")
        return self.status(), ended

    def close(self):
        # Ends the tool too, should it still wait: its terminal goes away.
        subprocess.run(["tmux", "-S", str(self.socket), "kill-server"],
                       env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def transcript_lines():
    """The seven messages as the screen shows them, line by line."""
    lines = harness.TRANSCRIPT.decode("ascii").split("\r\n")
    while lines and not lines[-1]:
        lines.pop()
    return lines
