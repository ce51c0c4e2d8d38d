"""Runs the real Dunmarro.exe under Wine for the tests that need Windows.

Two kinds of Windows are covered: a 32-bit prefix (WINEARCH=win32) and a
64-bit one (WINEARCH=win64), where the tool runs under WOW64 as it does on
most users' machines. DUNMARRO_WINEARCH says which one a test runs on.

A prefix is a whole Windows tree (about 0.6 GB 32-bit, 1.3 GB 64-bit), so
each kind is made only once, by wineboot, as a base that no test runs in.
Every test gets a clone of it: a tree of hard links, made in well under a
second, that costs only its directory entries. The files that Wine or a test
rewrites (the registry files, and the profile files such as win.ini in the
Windows directory) are real copies, so nothing a test does reaches the base
or another test. New files, deletions and renames, such as a planted and
removed marker, only ever touch the clone's own directories.

Wine's server outlives the program it ran and keeps open whatever it
inherited, so the server is started on its own first with its output sent
away, the tool's output goes to files rather than pipes, and the server is
stopped when the test is done.
"""

import contextlib
import fcntl
import functools
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

TOOL = pathlib.Path(os.environ.get("DUNMARRO_EXE", "build/windows/Dunmarro.exe")).resolve()
PREFIX_ROOT = pathlib.Path(os.environ.get("DUNMARRO_WINE_PREFIXES", "build/windows/wine")).resolve()
ARCHES = ("win32", "win64")
ARCH = os.environ.get("DUNMARRO_WINEARCH", "win32")
if ARCH not in ARCHES:
    raise SystemExit(f"DUNMARRO_WINEARCH={ARCH!r}: not one of {ARCHES}")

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

# No downloads or install dialogs for .NET and HTML support.
_DLL_OVERRIDES = "mscoree,mshtml="


def wine_env(prefix_path, arch):
    """The environment for Wine programs in one prefix. WINEARCH is always
    set: Wine then refuses a prefix of the other kind instead of quietly
    using it, and a new prefix is of the kind asked for (with wine64
    installed it would otherwise be 64-bit)."""
    env = dict(os.environ)
    env.update(WINEPREFIX=str(prefix_path), WINEARCH=arch, WINEDEBUG="-all",
               WINEDLLOVERRIDES=_DLL_OVERRIDES)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def _quiet(argv, env, check=True, timeout=300):
    subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=check, timeout=timeout)


@functools.cache
def _wine_version():
    # Asked once per process: every clone checks its base against it.
    return subprocess.run(["wine", "--version"], capture_output=True, text=True,
                          check=True).stdout.strip()


class BasePrefix:
    """The one prefix of a kind of Windows that every clone is made from.

    Made by wineboot the first time it is asked for, and again when the Wine
    that made it is not the Wine installed now (a clone of a stale base
    would have Wine update its tree in every test). Its arch is checked from
    the registry, so a base of one kind is never used as the other.
    """

    _STAMP = ".dunmarro-base"

    def __init__(self, arch=ARCH):
        self.arch = arch
        self.path = PREFIX_ROOT / "base" / arch
        self._lock_path = PREFIX_ROOT / "base" / (arch + ".lock")

    def _stamp(self):
        return f"{self.arch} {_wine_version()}\n"

    def _is_current(self):
        try:
            stamp = (self.path / self._STAMP).read_text()
            system_reg = (self.path / "system.reg").read_text(errors="replace")
        except FileNotFoundError:
            return False
        return stamp == self._stamp() and f"#arch={self.arch}\n" in system_reg

    @contextlib.contextmanager
    def locked(self):
        """Holds the base ready and unchanging: made if need be, under an
        exclusive lock, then shared with every other clone being made."""
        self._lock_path.parent.mkdir(parents=True, exist_ok=True)
        with open(self._lock_path, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_SH)
            if not self._is_current():
                fcntl.flock(lock, fcntl.LOCK_UN)
                fcntl.flock(lock, fcntl.LOCK_EX)
                if not self._is_current():
                    self._make()
                fcntl.flock(lock, fcntl.LOCK_SH)
            yield self.path

    def _make(self):
        if self.path.exists():
            shutil.rmtree(self.path)
        self.path.mkdir(parents=True)
        env = wine_env(self.path, self.arch)
        _quiet(["wineboot", "-i"], env)
        # Registry files are written out when the server ends.
        _quiet(["wineserver", "-w"], env)
        (self.path / self._STAMP).write_text(self._stamp())


def rewritten_files(prefix_path):
    """The files a clone must own outright: the registry files the server
    writes out, and the profile files in the Windows directory, which
    Windows programs rewrite in place."""
    yield from prefix_path.glob("*.reg")
    yield from (prefix_path / "drive_c" / "windows").glob("*.ini")


def clone_prefix(path, arch=ARCH):
    """Makes `path` a fresh clone of the base prefix of `arch`, replacing
    whatever a former run left there."""
    if path.exists():
        shutil.rmtree(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with BasePrefix(arch).locked() as base:
        subprocess.run(["cp", "-al", str(base), str(path)], check=True)
    for linked in rewritten_files(path):
        data = linked.read_bytes()
        mode = linked.stat().st_mode
        linked.unlink()
        linked.write_bytes(data)
        linked.chmod(mode)
    return path


class WinePrefix:
    """One Wine prefix and its server, for one test: a fresh clone of the
    base of the kind of Windows the test runs on."""

    def __init__(self, name, arch=ARCH):
        self.arch = arch
        self.path = PREFIX_ROOT / arch / name
        self.env = wine_env(self.path, arch)

    @property
    def windows_dir(self):
        return self.path / "drive_c" / "windows"

    @property
    def marker(self):
        return self.windows_dir / MARKER_NAME

    def start(self):
        """Makes the prefix afresh and starts its server."""
        clone_prefix(self.path, self.arch)
        self._quiet(["wineserver", "-p"])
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
        _quiet(argv, self.env, check=check)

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
            # A blocking wait returns the moment the process ends, so the
            # time is the run's own (a wait with a timeout polls, and rounds
            # it up to the next poll); the timer ends a run that hangs.
            killed = threading.Event()

            def kill():
                killed.set()
                os.killpg(proc.pid, signal.SIGKILL)

            timer = threading.Timer(timeout, kill)
            timer.start()
            try:
                status = proc.wait()
            finally:
                timer.cancel()
            seconds = time.monotonic() - started
            if killed.is_set():
                raise subprocess.TimeoutExpired(proc.args, timeout)
            return status, seconds


def output_path(name):
    """A file for a test's output, beside the prefixes (its directory made),
    apart from the same test's output on the other kind of Windows."""
    directory = PREFIX_ROOT / "out" / ARCH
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


def main(argv):
    """`harness.py base ARCH` makes the base prefix of that kind if it is
    missing or stale; `harness.py clone ARCH PATH` makes PATH a fresh clone
    of it, for a prefix of one's own outside the tests (make run)."""
    if len(argv) == 2 and argv[0] == "base" and argv[1] in ARCHES:
        with BasePrefix(argv[1]).locked() as base:
            print(base)
    elif len(argv) == 3 and argv[0] == "clone" and argv[1] in ARCHES:
        print(clone_prefix(pathlib.Path(argv[2]).resolve(), argv[1]))
    else:
        sys.exit("usage: harness.py base win32|win64 | harness.py clone win32|win64 PATH")


if __name__ == "__main__":
    main(sys.argv[1:])
