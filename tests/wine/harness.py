"""Runs the real Dunmarro.exe under Wine for the tests that need Windows.

Every test gets a Wine prefix of its own, kept under the build tree: created
once with wineboot and reused by later runs, so tests that plant markers can
run side by side without seeing each other's Windows directory.

Wine's server outlives the program it ran and keeps open whatever it
inherited, so the server is started on its own first with its output sent
away, the tool's output goes to files rather than pipes, and the server is
stopped when the test is done.
"""

import contextlib
import fcntl
import os
import pathlib
import re
import signal
import subprocess
import time

TOOL = pathlib.Path(os.environ.get("DUNMARRO_EXE", "build/windows/Dunmarro.exe")).resolve()
PREFIX_ROOT = pathlib.Path(os.environ.get("DUNMARRO_WINE_PREFIXES", "build/windows/wine")).resolve()

MARKER_NAME = "GsiRbt.txt"

# The console transcript, as the runtime writes it in text mode.
TRANSCRIPT = (
    b"This program is used to fix USB-ADSL modem setup issue.\r\n"
    b"The issue causes the setup program always request for rebooting system.\r\n"
    b"** Please note this program need administrator permission!!**\r\n\r\n"
    b"Application version is 1.0.0.0\r\n\r\n"
    b"Program start\r\n"
    b"Program end\r\n"
    b"Please press any key to continue ...\r\n"
)

# The platform calls the tool makes, as Wine's relay trace names them.
# Only calls made from the tool's own image count: its runtime library calls
# KERNEL32 too. The image loads at its preferred base, 0x400000.
_RELAY_CALL = re.compile(
    r"Call KERNEL32\.(GetWindowsDirectoryA|FindFirstFileA|DeleteFileA|Sleep|FindClose|CreateFileA)"
    r"\(([^)]*)\) ret=(004[0-9a-f]{5})\b"
)


class WinePrefix:
    """One Wine prefix and its server, for one test."""

    def __init__(self, name):
        self.path = PREFIX_ROOT / name
        self.env = dict(os.environ)
        self.env.update(
            WINEPREFIX=str(self.path),
            WINEDEBUG="-all",
            # No downloads or install dialogs for .NET and HTML support.
            WINEDLLOVERRIDES="mscoree,mshtml=",
        )
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)

    @property
    def windows_dir(self):
        return self.path / "drive_c" / "windows"

    @property
    def marker(self):
        return self.windows_dir / MARKER_NAME

    def start(self):
        """Creates the prefix if it is new, and starts its server."""
        PREFIX_ROOT.mkdir(parents=True, exist_ok=True)
        with open(PREFIX_ROOT / (self.path.name + ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            if not (self.path / "system.reg").exists():
                self._quiet(["wineboot", "-i"])
                self._quiet(["wineserver", "-w"])
        self._quiet(["wineserver", "-p"])
        self.clear_marker()
        return self

    def stop(self):
        self._quiet(["wineserver", "-k"], check=False)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.clear_marker()
        self.stop()

    def clear_marker(self):
        if self.marker.is_dir() and not self.marker.is_symlink():
            self.marker.chmod(0o755)
            self.marker.rmdir()
        elif self.marker.exists() or self.marker.is_symlink():
            self.marker.chmod(0o644)
            self.marker.unlink()

    def plant_marker(self):
        self.marker.write_bytes(b"")

    def _quiet(self, argv, check=True):
        subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=check, timeout=300)

    def run_tool(self, stdout_path, *, relay_path=None, timeout=120, tool=TOOL, args=(),
                 stdin=subprocess.DEVNULL):
        """Runs the tool (or another Windows program, with `args`) with no
        console: standard input from /dev/null (or `stdin`), no terminal,
        standard output to a file. Returns (exit status, seconds).

        With `relay_path`, Wine's relay trace of the tool's KERNEL32 calls is
        written there, for calls() to read back. A run that outlasts
        `timeout` is killed with everything it started, and
        subprocess.TimeoutExpired raised.
        """
        env = dict(self.env)
        if relay_path is not None:
            env["WINEDEBUG"] = "+relay"
        with open(stdout_path, "wb") as out, open(relay_path or os.devnull, "wb") as err:
            started = time.monotonic()
            proc = subprocess.Popen(["wine", str(tool), *args], env=env, stdin=stdin,
                                    stdout=out, stderr=err, start_new_session=True)
            try:
                status = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                raise
            return status, time.monotonic() - started

def output_path(name):
    """A file for a test's output, beside the prefixes (its directory made)."""
    directory = PREFIX_ROOT / "out"
    directory.mkdir(parents=True, exist_ok=True)
    return directory / name


def windows_path(path):
    """A Linux path as Wine's programs name it, on drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def calls(relay_path):
    """The tool's platform calls from a relay trace: a list of (name, args)."""
    text = pathlib.Path(relay_path).read_text(errors="replace")
    return [(m.group(1), m.group(2)) for m in _RELAY_CALL.finditer(text)]


@contextlib.contextmanager
def prefix(name):
    with WinePrefix(name) as p:
        yield p
