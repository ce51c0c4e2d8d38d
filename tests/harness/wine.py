"""The one module that starts Wine: the prefixes the tests run in, a run of
the tool (or any Windows program) with no console, and the command lines
that the consoles start it with.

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

Every program is started by the console helper's launcher, in the way a
user meets it (no console, the console it is started from, or a console
window of its own). The launcher writes the process id when the program
starts, and its whole Windows exit status and run time when it ends, to a
run file; a `Run` holds them. (Wine's own exit code would carry only the low
byte of the status.)

Wine's server outlives the program it ran and keeps open whatever it
inherited, so the server is started on its own first with its output sent
away, output goes to files rather than pipes, and the server is stopped when
the test is done.
"""

import collections
import contextlib
import dataclasses
import fcntl
import functools
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading

if __package__:
    from . import build, timeouts
else:  # run as a script: python3 tests/harness/wine.py base win32
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from harness import build, timeouts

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

# The removal loop's budget: at most this many attempts, each followed by a
# pause of a second.
ATTEMPTS = 30
# The tool's own clock is the relay trace's timestamps: Wine's tick count,
# which a busy machine brings up to date late. A Sleep(1000) has been
# stamped 988 ms long on an idle machine and 926 ms with four suites on
# three cores. So one pause counts as a second when it is stamped at least
# PAUSE_AT_LEAST long (a pause cut short, or none, is far below), and a run
# of pauses end to end as N seconds when it is stamped at least
# N - STAMPS_LATE_BY long: only its first and last stamps can be late.
PAUSE_AT_LEAST = 0.75
STAMPS_LATE_BY = 0.25

# No downloads or install dialogs for .NET and HTML support.
_DLL_OVERRIDES = "mscoree,mshtml="

# The platform calls the tool makes, which a relay trace records: only
# these, and only those made from the tool's own image (its runtime library
# calls KERNEL32 too, and so do Wine's own programs). That keeps a trace to
# a few kilobytes instead of tens of megabytes, and the run it traces at
# nearly its normal speed.
RELAYED = ("GetWindowsDirectoryA", "FindFirstFileA", "DeleteFileA", "Sleep", "FindClose",
           "CreateFileA")
_RELAY_DEBUG = "+timestamp,+pid,+relay"
_RELAY_LINE = re.compile(
    r"^(\d+\.\d+):([0-9a-f]+):[0-9a-f]+:(Call|Ret)  ?KERNEL32\.(\w+)\((.*?)\)"
    r"(?: retval=([0-9a-f]+))? ret=[0-9a-f]+$", re.M)

Call = collections.namedtuple("Call", "name args called returned retval")
Call.__doc__ = """One platform call of the tool, from a relay trace: its
arguments as Wine prints them, and when it was made and returned by the
tool's own clock (Wine's timestamps, in seconds)."""


def windows_path(path):
    """A Linux path as Wine's programs name it, on drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def command_line(program, args=()):
    """A Windows command line: the program (a Linux path, or a name such as
    "cmd" that Windows finds itself) and its arguments, quoted as the C
    runtime reads them."""
    if isinstance(program, pathlib.Path):
        program = windows_path(program)
    return subprocess.list2cmdline([program, *args])


def wine_env(prefix_path, arch):
    """The environment for Wine programs in one prefix. WINEARCH is always
    set: Wine then refuses a prefix of the other kind instead of quietly
    using it, and a new prefix is of the kind asked for (with wine64
    installed it would otherwise be 64-bit). No X display unless a console
    window asks for one of its own."""
    env = dict(os.environ)
    env.update(WINEPREFIX=str(prefix_path), WINEARCH=arch, WINEDEBUG="-all",
               WINEDLLOVERRIDES=_DLL_OVERRIDES)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
        env.pop(name, None)
    return env


def _quiet(argv, env, check=True, timeout=timeouts.RUN):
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
        self.path = build.WINE_DIR / "base" / arch
        self._lock_path = build.WINE_DIR / "base" / (arch + ".lock")

    def _stamp(self):
        return f"{self.arch} {_wine_version()}\n"

    def is_current(self):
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
            if not self.is_current():
                fcntl.flock(lock, fcntl.LOCK_UN)
                fcntl.flock(lock, fcntl.LOCK_EX)
                if not self.is_current():
                    self._make()
                fcntl.flock(lock, fcntl.LOCK_SH)
            yield self.path

    def _make(self):
        if self.path.exists():
            shutil.rmtree(self.path)
        self.path.mkdir(parents=True)
        env = wine_env(self.path, self.arch)
        _quiet(["wineboot", "-i"], env, timeout=timeouts.MAKE_PREFIX)
        # Registry files are written out when the server ends.
        _quiet(["wineserver", "-w"], env, timeout=timeouts.MAKE_PREFIX)
        (self.path / self._STAMP).write_text(self._stamp())


def rewritten_files(prefix_path):
    """The files a clone must own outright: the registry files the server
    writes out, and the profile files in the Windows directory, which
    Windows programs rewrite in place."""
    yield from prefix_path.glob("*.reg")
    yield from (prefix_path / "drive_c" / "windows").glob("*.ini")


def _limit_relay(user_reg):
    """Has a relay trace in this prefix record only the tool's own platform
    calls (Wine reads the lists from the user's registry)."""
    values = (f'"RelayInclude"="{";".join("KERNEL32." + name for name in RELAYED)}"\n'
              f'"RelayFromInclude"="{build.tool().name.lower()}"\n')
    text = user_reg.read_text(errors="surrogateescape")
    section = re.search(r"^\[Software\\\\Wine\\\\Debug\][^\n]*\n(#time=[^\n]*\n)?", text, re.M)
    if section:
        text = text[:section.end()] + values + text[section.end():]
    else:
        text += "\n[Software\\\\Wine\\\\Debug]\n" + values
    user_reg.write_text(text, errors="surrogateescape")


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
    _limit_relay(path / "user.reg")
    return path


def _read_run_file(path):
    try:
        text = path.read_text()
    except FileNotFoundError:
        return {}
    return dict(line.split(" ", 1) for line in text.splitlines() if " " in line)


@dataclasses.dataclass(frozen=True)
class Run:
    """One run of a Windows program, however it was started.

    `status` is its whole Windows exit status; `seconds` its life from
    process creation to exit, as the launcher measured it. `relay` is the
    relay trace, when one was asked for; `stdout` the file its standard
    output went to, when it went to one."""

    pid: int
    status: int
    seconds: float
    relay: pathlib.Path = None
    stdout: pathlib.Path = None

    def calls(self):
        """The tool's platform calls, in order, from the relay trace."""
        text = self.relay.read_text(errors="replace")
        found, pending = [], []
        for match in _RELAY_LINE.finditer(text):
            stamp, pid, kind, name, args, retval = match.groups()
            if int(pid, 16) != self.pid:
                continue
            if kind == "Call":
                pending.append(Call(name, args, float(stamp), None, None))
            else:
                call = pending.pop()
                found.append(call._replace(returned=float(stamp), retval=retval))
        # A call still pending when the process ended (the key wait, say)
        # has not returned.
        found.extend(pending)
        return sorted(found, key=lambda call: call.called)

    def pauses(self):
        """The removal loop's pauses: the tool's Sleep calls."""
        return [call for call in self.calls() if call.name == "Sleep"]

    def pause_faults(self, count):
        """What is wrong with the run's pauses, if they are not `count`
        pauses of a second each: a list of faults, empty when they are."""
        pauses = self.pauses()
        faults = []
        if len(pauses) != count:
            faults.append(f"{len(pauses)} pauses, not {count}")
        for pause in pauses:
            if pause.args != "000003e8":
                faults.append(f"a pause asked for {int(pause.args, 16)} ms, not 1000")
            if pause.returned is None or pause.returned - pause.called < PAUSE_AT_LEAST:
                faults.append(f"a pause that did not last a second: {pause}")
        if pauses and pauses[-1].returned is not None:
            span = pauses[-1].returned - pauses[0].called
            if span < len(pauses) - STAMPS_LATE_BY:
                faults.append(f"{len(pauses)} pauses took {span:.3f} s")
        return faults

    def key_wait_began(self):
        """Whether the tool went on to the key wait (which opens CONIN$)."""
        return any(call.name == "CreateFileA" and '"CONIN$"' in call.args
                   for call in self.calls())


class Launch:
    """A program started by the launcher: where its run file is, and the
    run it describes once it has ended."""

    def __init__(self, run_file, relay=None):
        self.run_file = pathlib.Path(run_file)
        self.relay = relay
        if self.run_file.exists():
            self.run_file.unlink()

    def pid(self):
        """The program's process id once it has started, else None."""
        pid = _read_run_file(self.run_file).get("pid")
        return None if pid is None else int(pid)

    def run(self):
        """The Run once the program has ended, else None."""
        fields = _read_run_file(self.run_file)
        if "exit" not in fields:
            return None
        return Run(int(fields["pid"]), int(fields["exit"], 16),
                   int(fields["microseconds"]) / 1e6, self.relay)


def kill_group(proc):
    """Ends a program started in a session of its own, with everything it
    started, and reaps it."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()


class WinePrefix:
    """One Wine prefix and its server, for one test: a fresh clone of the
    base of the kind of Windows the test runs on, named after the test."""

    def __init__(self, name, arch=ARCH):
        self.arch = arch
        self.name = build.test_name(name)
        self.path = build.WINE_DIR / arch / self.name
        self.env = wine_env(self.path, arch)
        self._out = None

    @property
    def windows_dir(self):
        return self.path / "drive_c" / "windows"

    @property
    def marker(self):
        return self.windows_dir / MARKER_NAME

    def output(self, name):
        """A file for this prefix's test output, in a directory of its own
        beside the prefixes."""
        if self._out is None:
            self._out = build.output_dir(self.name, self.arch)
        return self._out / name

    def start(self):
        """Makes the prefix afresh and starts its server."""
        clone_prefix(self.path, self.arch)
        _quiet(["wineserver", "-p"], self.env)
        return self

    def stop(self):
        _quiet(["wineserver", "-k"], self.env, check=False)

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

    # -- Starting programs -------------------------------------------------

    def _env(self, relay, display=None):
        env = dict(self.env)
        if relay:
            env["WINEDEBUG"] = _RELAY_DEBUG
        if display is not None:
            env["DISPLAY"] = display
        return env

    def launch(self, how, name, program, args=(), relay=False):
        """The argv that starts `program` the way `how` says (window, here,
        detached), and the Launch that follows it."""
        launch = Launch(self.output(name + ".run"), self.output(name + ".relay") if relay else None)
        helper = build.program("console_helper")
        argv = ["wine", str(helper), "launch", how, windows_path(launch.run_file),
                command_line(program, args)]
        return argv, launch

    def run(self, program=None, args=(), *, name="run", stdin=subprocess.DEVNULL, stdout=None,
            relay=False, timeout=timeouts.RUN, console=False):
        """Runs `program` (the tool by default) to its end and returns its Run.

        With no console (the default): standard input from /dev/null (or
        `stdin`), standard output to a file of this prefix's output (or to
        `stdout`), no console at all. With `console`, the program shares
        this process's terminal as its console, standard handles and all,
        as a user's own run does (make run). With `relay`, the tool's
        platform calls are traced, for Run.calls().

        A run that outlasts `timeout` is killed with everything it started,
        and subprocess.TimeoutExpired raised."""
        argv, launch = self.launch("here" if console else "detached", name,
                                   program or build.tool(), args, relay)
        if stdout is None and not console:
            stdout = self.output(name + ".stdout")
        with contextlib.ExitStack() as files:
            out = files.enter_context(open(stdout, "wb")) if stdout is not None else None
            err = None if console and not relay else files.enter_context(
                open(launch.relay or os.devnull, "wb"))
            proc = subprocess.Popen(argv, env=self._env(relay), stdin=None if console else stdin,
                                    stdout=out, stderr=err, start_new_session=not console)
            killed = threading.Event()

            def kill():
                killed.set()
                if console:
                    proc.kill()  # the terminal's process group is the user's
                else:
                    with contextlib.suppress(ProcessLookupError):
                        os.killpg(proc.pid, signal.SIGKILL)

            timer = threading.Timer(timeout, kill) if timeout is not None else None
            if timer is not None:
                timer.start()
            try:
                proc.wait()
            finally:
                if timer is not None:
                    timer.cancel()
        if killed.is_set():
            raise subprocess.TimeoutExpired(argv, timeout)
        run = launch.run()
        if run is None:
            raise RuntimeError(f"the launcher ended with {proc.returncode} without a run file")
        return dataclasses.replace(run, stdout=stdout)

    def spawn(self, argv, log, display=None, relay=False):
        """Starts `wine ARGV...` (an argv from launch(), or a Windows program
        and its arguments) in the background, its output to `log`; the
        caller stops it with kill_group()."""
        if argv[0] != "wine":
            argv = ["wine", str(argv[0]), *argv[1:]]
        with open(log, "wb") as out:
            return subprocess.Popen(argv, env=self._env(relay, display), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=out, start_new_session=True)

    def call(self, program, *args, display=None, timeout=timeouts.RUN):
        """Runs a Windows program of the tests (the console helper, say)
        straight, with no launcher; returns its standard output."""
        return subprocess.run(["wine", str(program), *args], env=self._env(False, display),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              check=True, timeout=timeout).stdout

    def shell_command(self, argv, relay_path=None, redirect=""):
        """A shell command line for a terminal (tmux) to run `argv` from
        launch() in this prefix: Wine's environment, the relay trace (or
        Wine's own messages) sent to a file, and `redirect`, shell
        redirections of the launcher's standard handles."""
        env = self._env(relay_path is not None)
        assignments = " ".join(f"{name}={shlex.quote(env[name])}"
                               for name in ("WINEPREFIX", "WINEARCH", "WINEDEBUG",
                                            "WINEDLLOVERRIDES"))
        return (f"env {assignments} {shlex.join(argv)} {redirect} "
                f"2>{shlex.quote(str(relay_path or os.devnull))}")


@contextlib.contextmanager
def prefix(test, arch=ARCH):
    """A fresh prefix for `test` (a TestCase, or a name), its server running."""
    with WinePrefix(test, arch) as wine:
        yield wine


def main(argv):
    """`wine.py base ARCH` makes the base prefix of that kind if it is
    missing or stale (CTest's fixture, before any test that clones it)."""
    if len(argv) == 2 and argv[0] == "base" and argv[1] in ARCHES:
        with BasePrefix(argv[1]).locked() as base:
            print(base)
    else:
        sys.exit("usage: wine.py base win32|win64")


if __name__ == "__main__":
    main(sys.argv[1:])
