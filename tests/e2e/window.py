"""Gives the tool a console window of its own under Wine, as a double-click
does on Windows: the tool is started by a process that has no console, on an
X server of the test's own (Xvfb, on a display number the server picks from
the free ones, stopped again afterwards), so Wine's console opens a real
window for it. Keys are typed through the X server as a keyboard types them
(xdotool, over the XTEST extension), into the window that has the focus.
The window's contents are read from the console's own screen buffer by a
helper program attached to the console, not from pixels.
"""

import collections
import os
import pathlib
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

import harness

HELPER = pathlib.Path(os.environ.get(
    "DUNMARRO_CONSOLE_HELPER", "build/windows/tests/e2e/console_helper.exe")).resolve()

POLL = 0.05

Screen = collections.namedtuple("Screen", "status cursor lines")
Screen.__doc__ = """What the window shows: `lines` are its rows, right-trimmed,
without the blank ones at the bottom; `cursor` is (column, row); `status` is
the tool's exit status once it has ended, else None."""


def _kill_group(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


class VirtualDisplay:
    """An X server in memory, for one window console. No window manager:
    the window gets the focus from xdotool directly."""

    def __init__(self, log_path, width=1024, height=768):
        read_end, write_end = os.pipe()
        with open(log_path, "wb") as log:
            # -displayfd: the server takes the first free display number and
            # says which; -noreset: the keyboard's lock state stays put when
            # a client disconnects.
            self._proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                 "-screen", "0", f"{width}x{height}x24"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                start_new_session=True)
        os.close(write_end)
        number = b""
        try:
            deadline = time.monotonic() + 30
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
                chunk = os.read(read_end, 16) if ready else b""
                if not chunk:
                    self.stop()
                    raise RuntimeError("Xvfb did not start; see " + str(log_path))
                number += chunk
        finally:
            os.close(read_end)
        self.name = ":" + number.decode().strip()

    def env(self, base):
        env = dict(base)
        env["DISPLAY"] = self.name
        env.pop("XAUTHORITY", None)
        return env

    def stop(self):
        _kill_group(self._proc)


class WindowConsole:
    """The tool (or `command`, a Windows command line) in a console window
    of its own, in the Wine prefix `wine`, on a display of its own.

    With `desktop` (width, height), the window opens on a Wine desktop of
    that size, which draws its frame and title bar as Windows does: for a
    picture of it. The tests need no frame and use the bare window."""

    DESKTOP = "Dunmarro"

    def __init__(self, wine, command=None, title=None, desktop=None):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-window-"))
        self._procs = []
        self._desktop = desktop
        try:
            self.display = VirtualDisplay(self.dir / "xvfb.log", *(desktop or ()))
            self.env = self.display.env(wine.env)
            if desktop:
                title = f"{self.DESKTOP} - Wine desktop"
            self._start(command or harness.windows_path(harness.TOOL),
                        title or harness.TOOL.name)
        except BaseException:
            self.close()
            raise

    def _wine(self, argv, log_name):
        """Starts `wine ARGV...` in the background, its output to a log."""
        with open(self.dir / log_name, "wb") as log:
            proc = subprocess.Popen(["wine", *argv], env=self.env, stdin=subprocess.DEVNULL,
                                    stdout=log, stderr=log, start_new_session=True)
        self._procs.append(proc)
        return proc

    def _start(self, command, title):
        pid_file, self.screen_file = self.dir / "pid", self.dir / "screen"
        desktop = []
        if self._desktop:
            width, height = self._desktop
            desktop = ["explorer", f"/desktop={self.DESKTOP},{width}x{height}"]
        self.launcher = self._wine(
            [*desktop, str(HELPER), "launch", harness.windows_path(pid_file), command],
            "launch.log")
        self.wait_until(pid_file.exists, 60, "the launcher starts the program")
        self.pid = int(pid_file.read_text())
        self._wine([str(HELPER), "watch", str(self.pid), harness.windows_path(self.screen_file)],
                   "watch.log")
        # The console's window is titled with the program's command line.
        window = self._xdotool("search", "--sync", "--onlyvisible", "--name",
                               re.escape(title)).split()[0]
        self._xdotool("windowfocus", "--sync", window)

    def _xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=True, timeout=60).stdout

    def wait_until(self, predicate, timeout, what):
        """Polls `predicate` until it holds; returns when it did. A failure
        says what the window showed then, and what the logs say."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"{what}: not after {timeout} s; the window shows "
                                     f"{self.screen()}\n{self._logs()}")
            time.sleep(POLL)
        return time.monotonic()

    def _logs(self):
        """What the launcher, the watcher and the X server said, for a
        failure message (the files go when the session closes)."""
        found = []
        for log in sorted(self.dir.glob("*.log")):
            text = log.read_text(errors="replace").strip()
            if text:
                found.append(f"{log.name}:\n{text[-2000:]}")
        return "\n".join(found) or "(no log output)"

    def keys(self, *names):
        """Types keys as a keyboard does, each pressed and released:
        X keysym names, "x", "Return", "F1", "shift+a", "ctrl+c"."""
        self._xdotool("key", "--delay", "40", *names)

    def helper(self, *args, timeout=60):
        """Runs the console helper once more in this prefix, on this
        display; returns its standard output."""
        return subprocess.run(["wine", str(HELPER), *args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              check=True, timeout=timeout).stdout

    def screen(self):
        try:
            text = self.screen_file.read_text(encoding="ascii", errors="replace")
        except FileNotFoundError:
            return Screen(None, None, [])
        lines = [line[1:-1] for line in text.split("\n") if line.startswith("|")]
        header = [line for line in text.split("\n") if not line.startswith("|")]
        while lines and not lines[-1]:
            lines.pop()
        status = cursor = None
        for line in header:
            words = line.split()
            if words[:2] == ["state", "exited"]:
                status = int(words[2], 16)
            elif words[:1] == ["cursor"]:
                cursor = (int(words[1]), int(words[2]))
        return Screen(status, cursor, lines)

    def wait_for(self, text, timeout=60):
        """Waits until a row of the window holds `text`; returns when it
        was first seen."""
        return self.wait_until(lambda: any(text in line for line in self.screen().lines),
                               timeout, f"{text!r} in the window")

    def wait_screen(self, lines, cursor, timeout=30):
        """Waits until the window shows exactly `lines`, the cursor at
        `cursor`; returns that screen."""
        self.wait_until(lambda: self.screen()[1:] == (cursor, lines), timeout,
                        f"the window shows {lines}, cursor at {cursor}")
        return self.screen()

    def wait_exit(self, timeout=30):
        """Waits for the program to end; returns (exit status, time it was
        seen to end). The status is the one the watcher read from Windows;
        the launcher, which passes it on, must agree."""
        ended = self.wait_until(lambda: self.screen().status is not None, timeout,
                                "the program ends")
        status = self.screen().status
        self.launcher.wait(timeout=30)
        # On a Wine desktop, the launcher's status is the desktop's.
        if not self._desktop and self.launcher.returncode != status & 0xFF:
            raise AssertionError(f"the launcher says {self.launcher.returncode}, "
                                 f"the watcher {status:#x}")
        return status, ended

    def running(self):
        return self.screen().status is None and self.launcher.poll() is None

    def picture(self, path):
        """A PNG of the window, cut from the screen, with nothing in the file
        that changes from one run to the next but the pixels."""
        shot = self.dir / "screen.png"
        subprocess.run(["import", "-window", "root", str(shot)], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, timeout=60)
        # Cut away the empty desktop around the window: its colour, framed
        # round the picture, is what -trim removes.
        height = self._desktop[1] if self._desktop else 768
        background = subprocess.run(
            ["convert", str(shot), "-format", f"%[pixel:p{{0,{height - 1}}}]", "info:"],
            capture_output=True, text=True, check=True, timeout=60).stdout.strip()
        subprocess.run(["convert", str(shot), "-bordercolor", background, "-border", "1",
                        "-trim", "+repage", "-strip",
                        "-define", "png:exclude-chunks=date,time", str(path)],
                       check=True, stdin=subprocess.DEVNULL, timeout=60)

    def close(self):
        for proc in self._procs:
            _kill_group(proc)
        if hasattr(self, "display"):
            self.display.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
