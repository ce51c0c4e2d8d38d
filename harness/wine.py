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

import atexit
import contextlib
import dataclasses
import fcntl
import functools
import os
import pathlib
import re
import shlex
import shutil
import sys
import time

if __package__:
    from . import paths, process, product, readers, timeouts
else:  # run as a script: python3 harness/wine.py base win32
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
    from harness import paths, process, product, readers, timeouts
from supervise import locks
from supervise import process as programs

ARCHES = ("win32", "win64")
ARCH = os.environ.get("DUNMARRO_WINEARCH", "win32")
if ARCH not in ARCHES:
    raise SystemExit(f"DUNMARRO_WINEARCH={ARCH!r}: not one of {ARCHES}")

# The CTest timeout of making a base prefix.
BASE_TIMEOUT = timeouts.outer(timeouts.MAKE_BASE)

# No downloads or install dialogs for .NET and HTML support. No
# winemenubuilder: every prefix's start ran it, to write menu entries and
# file types into the developer's home (~/.config/menus, ~/.local/share),
# which no test looks at and a suite must not touch; it cost a tenth of a
# second of CPU a prefix.
_DLL_OVERRIDES = "mscoree,mshtml=;winemenubuilder.exe=d"
# And in a test's clone, no device drivers (winedevice, and plugplay, which
# loads them as devices appear): Wine's mount manager, network proxy and
# USB and HID buses, which nothing the tool or the tests do reaches (files
# by path, consoles, the Authenticode verifier). Every clone's start loaded
# them, and the USB bus scanned the machine's devices: a fifth of a second
# of CPU a prefix. The base is made with them: wineboot installs the
# devices they serve and waits for them (without them the 64-bit base took
# a minute longer to make). Nor the service host, whose one service that
# starts with the session is the event log, which nothing reads: 20 ms of
# CPU a prefix.
_CLONE_DLL_OVERRIDES = _DLL_OVERRIDES + ";winedevice.exe,plugplay.exe,svchost.exe=d"
# Of the services that start with the session, those whose programs the
# overrides above turn away: the base, once made, has them disabled, so that
# a clone's start does not try each (a Wine process started and turned away
# for each of seven: 50 ms of CPU a prefix). The overrides stay for the
# drivers the session still asks for.
_DISABLED_SERVICES = ("Eventlog", "MountMgr", "NDIS", "nsiproxy", "PlugPlay")
_SERVICE_DISABLED = 4

# The local time zone of every Wine program: the one Windows lists first.
# Each Wine process finds its zone as it starts (the C runtime's start asks
# for it) by walking the registry's time zones in their order until one has
# the C library's rules: under UTC that took 50 zones, two
# hundred registry reads, a third of a small program's calls to the Wine
# server. Afghanistan's (UTC+4:30, no daylight saving) is the first, found
# at once; given by its rule, it needs no time zone files. Nothing a test
# looks at depends on the zone: the tool reads no clock of the wall, and
# signatures' times are UTC.
_TIME_ZONE = "<+0430>-04:30"


# Debian's Wine makes its server's directory, of its socket and locks, as
# TMPDIR/wine-XXXXXX (/tmp/wine-XXXXXX without TMPDIR) and names it in the
# prefix's "wineserver" file; nothing removes it, and each suite left a
# dozen in /tmp. Wine never gets a TMPDIR here: Debian 13's Wine 10 crashes
# in every program (free(): invalid pointer, SIGSEGV) when one is set, and
# a server and its programs must agree on it. So the harness removes the
# server's directory itself once the prefix's server is done
# (remove_server_dir), and the next clone of a prefix the one a killed
# run's server left (clone_prefix). tmux's sockets go to a directory of this
# process's own under paths.TEMPORARY_DIR (temporary_dir); what a killed
# one left there is removed by the next.
# The prefix's file that names its server's directory, in Wine's temporary
# directory.
_SERVER_DIR_FILE = "wineserver"
_WINE_TMP = pathlib.Path("/tmp")


def server_dir(prefix_path):
    """The directory the prefix's server made for its socket, or None."""
    try:
        name = (pathlib.Path(prefix_path) / _SERVER_DIR_FILE).read_text().strip()
    except OSError:
        return None
    # Only a name of Wine's own making, in Wine's temporary directory.
    return _WINE_TMP / name if re.fullmatch(r"wine-[A-Za-z0-9]{6}", name) else None


def remove_server_dir(prefix_path):
    """Once the prefix's server has ended: its directory, and the prefix's
    note of it (a clone's server makes its own)."""
    directory = server_dir(prefix_path)
    if directory is not None and directory.is_dir() and not directory.is_symlink() \
            and directory.stat().st_uid == os.geteuid():
        shutil.rmtree(directory, ignore_errors=True)
    (pathlib.Path(prefix_path) / _SERVER_DIR_FILE).unlink(missing_ok=True)


# The prefixes whose servers this process started and has not yet stopped:
# however it ends (Ctrl+C's KeyboardInterrupt can be cut short by the
# SIGTERM its runner is sent when ctest ends), their servers' directories
# go on its way out. The servers themselves, which left their groups, are
# ended by the runner the test runs under.
_serving = set()


def _remove_served_dirs():
    for path in list(_serving):
        remove_server_dir(path)
        _serving.discard(path)


@functools.cache
def _remove_on_the_way_out():
    programs.on_end(_remove_served_dirs)
    atexit.register(_remove_served_dirs)


def _serve(path):
    _remove_on_the_way_out()
    _serving.add(path)

_own_dir = None


def _release_own_dir():
    """Once, and only in the process that made it (not in a fork of it)."""
    global _own_dir
    if _own_dir is not None and _own_dir[2] == os.getpid():
        owned, _own_dir = _own_dir, None
        locks.release(*owned[:2])


def temporary_dir(name):
    """`name` in a directory of this process's own under
    paths.TEMPORARY_DIR, made empty: for a terminal's tmux socket. The
    directory goes when this process ends; one that a killed process left
    goes with the next one's making (supervise.locks.claim)."""
    global _own_dir
    if _own_dir is None:
        _own_dir = (*locks.claim(paths.TEMPORARY_DIR), os.getpid())
        # On the way out, a signal's included (which atexit misses).
        programs.on_end(_release_own_dir)
        atexit.register(_release_own_dir)
    directory = _own_dir[0] / name
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    return directory


def milliseconds(limit):
    """A limit as the console helper and xdotool take it."""
    return str(round(limit * 1000))


def windows_path(path):
    """A Linux path as Wine's programs name it, on drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def command_line(program, args=()):
    """A Windows command line: the program (a Linux path, or a name such as
    "cmd" that Windows finds itself) and its arguments, quoted as the C
    runtime reads them."""
    if isinstance(program, pathlib.Path):
        program = windows_path(program)
    return process.windows_command_line([program, *args])


def wine_env(prefix_path, arch, overrides=_CLONE_DLL_OVERRIDES):
    """The environment for Wine programs in one prefix. WINEARCH is always
    set: Wine then refuses a prefix of the other kind instead of quietly
    using it, and a new prefix is of the kind asked for (with wine64
    installed it would otherwise be 64-bit). No X display unless a console
    window asks for one of its own. The DLL overrides are a clone's
    (`overrides`: the base's are fewer), and the time zone Wine finds
    fastest (_TIME_ZONE). Caches go to the build tree: a
    user who cannot write the system's font cache (anyone but root) would
    have fontconfig write one in ~/.cache for every new Wine. No TMPDIR
    (see _SERVER_DIR_FILE)."""
    env = dict(os.environ)
    env.update(WINEPREFIX=str(prefix_path), WINEARCH=arch, WINEDEBUG="-all",
               WINEDLLOVERRIDES=overrides, XDG_CACHE_HOME=str(paths.WINE_DIR / "cache"),
               TZ=_TIME_ZONE)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "TMPDIR"):
        env.pop(name, None)
    return env


@functools.cache
def _wine_version():
    """The installed Wine's version line. Asked once per process: every
    clone checks its base against it."""
    # Tests ask at the same time, so each asks in files of its own: in one
    # shared file, one test's answer is emptied by the next test's start,
    # and an empty answer would have the base made again under the others.
    # Not named by the process id: each test has a PID namespace of its
    # own, and the same ids as its neighbours.
    log = temporary_dir("wine-version") / "wine-version.log"
    version = process.run(["wine", "--version"], limit=timeouts.COMMAND, capture=True,
                          log=log).stdout.strip()
    if not version:
        raise AssertionError(f"wine --version said nothing; its log is {log}")
    shutil.rmtree(log.parent)
    return version


def major_version():
    """The installed Wine's major version: 8 for "wine-8.0 (Debian
    8.0~repack-4)". Where one Wine behaves otherwise than another, a test
    asks this rather than guess from the machine."""
    match = re.match(r"wine-(\d+)\.", _wine_version())
    if not match:
        raise AssertionError(f"no version in wine --version's {_wine_version()!r}")
    return int(match.group(1))


def version_text():
    """The installed Wine's version line, for a message."""
    return _wine_version()


class BasePrefix:
    """The one prefix of a kind of Windows that every clone is made from.

    Made by wineboot the first time it is asked for, and again when the Wine
    that made it is not the Wine installed now (a clone of a stale base
    would have Wine update its tree in every test), or its DLL overrides,
    time zone or disabled services were others. Its arch is checked from
    the registry, so a base of one kind is never used as the other.
    """

    _STAMP = ".dunmarro-base"

    def __init__(self, arch=ARCH):
        self.arch = arch
        self.path = paths.WINE_DIR / "base" / arch
        self._lock_path = paths.WINE_DIR / "base" / (arch + ".lock")

    def _stamp(self):
        # The Wine, the overrides and the time zone it was made with (each
        # clone's start writes its zone into the registry), and the services
        # it has disabled.
        return (f"{self.arch} {_wine_version()} {_DLL_OVERRIDES} {_TIME_ZONE} "
                f"{','.join(_DISABLED_SERVICES)}\n")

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
            remove_server_dir(self.path)
            shutil.rmtree(self.path)
        self.path.mkdir(parents=True)
        env = wine_env(self.path, self.arch, overrides=_DLL_OVERRIDES)
        log = paths.WINE_DIR / "base" / (self.arch + ".log")
        process.run(["wineboot", "-i"], env=env, limit=timeouts.MAKE_PREFIX, log=log)
        services = paths.WINE_DIR / "base" / (self.arch + ".services.reg")
        services.write_text("Windows Registry Editor Version 5.00\n" + "".join(
            f"\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\{name}]\n"
            f'"Start"=dword:{_SERVICE_DISABLED:08x}\n' for name in _DISABLED_SERVICES))
        process.run(["wine", "reg", "import", windows_path(services)], env=env,
                    limit=timeouts.MAKE_PREFIX, log=log.with_suffix(".services.log"))
        # Registry files are written out when the server ends.
        process.run(["wineserver", "-w"], env=env, limit=timeouts.MAKE_PREFIX,
                    log=log.with_suffix(".server.log"))
        remove_server_dir(self.path)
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
    names = ";".join("KERNEL32." + name for name in readers.RELAYED)
    values = (f'"RelayInclude"="{names}"\n'
              f'"RelayFromInclude"="{paths.tool().name.lower()}"\n')
    text = user_reg.read_text(errors="surrogateescape")
    section = re.search(r"^\[Software\\\\Wine\\\\Debug\][^\n]*\n(#time=[^\n]*\n)?", text, re.M)
    if section:
        text = text[:section.end()] + values + text[section.end():]
    else:
        text += "\n[Software\\\\Wine\\\\Debug]\n" + values
    user_reg.write_text(text, errors="surrogateescape")


def clone_prefix(path, arch=ARCH, log=None):
    """Makes `path` a fresh clone of the base prefix of `arch`, replacing
    whatever a former run left there: the server's directory in /tmp that
    a killed run's prefix still names too."""
    if path.exists():
        remove_server_dir(path)
        shutil.rmtree(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with BasePrefix(arch).locked() as base:
        process.run(["cp", "-al", base, path], limit=timeouts.COMMAND,
                    log=log or path.with_name(path.name + ".clone.log"))
    # A base made before the server's directory was kept out of it names
    # one that is gone: the clone's server makes a directory of its own.
    (path / _SERVER_DIR_FILE).unlink(missing_ok=True)
    for linked in rewritten_files(path):
        data = linked.read_bytes()
        mode = linked.stat().st_mode
        linked.unlink()
        linked.write_bytes(data)
        linked.chmod(mode)
    _limit_relay(path / "user.reg")
    return path


@dataclasses.dataclass(frozen=True)
class Run:
    """One run of a Windows program, however it was started.

    `status` is its whole Windows exit status; `seconds` its life from
    process creation to exit, as the launcher measured it. `relay` is the
    relay trace, when one was asked for; `stdout` the file its standard
    output went to, when it went to one. `modes`, for a program started
    with a console (a terminal's or a window's), is that console's input
    mode before the program started and as the program left it. `lasted` is its
    whole run by the host's monotonic clock, from before it was started to
    after its end was seen: a duration that can only be too long, never
    too short, however busy the machine (Wine's own clock, the trace's
    stamps, can be late at either end)."""

    pid: int
    status: int
    seconds: float
    relay: pathlib.Path = None
    stdout: pathlib.Path = None
    modes: tuple = (None, None)
    lasted: float = None

    def calls(self):
        """The tool's platform calls, in order, from the relay trace."""
        return readers.calls(self.relay.read_text(errors="replace"), self.pid)

    def pauses(self):
        return readers.pauses(self.calls())

    def pause_faults(self, count):
        return readers.pause_faults(self.calls(), count, self.lasted)

    def key_wait_began(self):
        return readers.key_wait_began(self.calls())

    def key_wait_faults(self, ends_in_the_read=False):
        """What is wrong with the key wait's handling of the console's mode
        (readers.key_wait_faults), and with the mode the console was left
        in, where the launcher knows both."""
        before, after = self.modes
        if before is None:
            # Nothing to compare the mode set back with: a run on a console
            # always has one.
            return ["the launcher recorded no input mode of the console before the run"]
        faults = readers.key_wait_faults(self.calls(), before, ends_in_the_read)
        if after != before and not ends_in_the_read:
            faults.append(f"the console was left in mode {after!r}, not {before!r}")
        return faults


class Launch:
    """A Windows program to be started by the launcher in one of the ways a
    user meets it (`how`: window, here, detached): the Linux command that
    starts it (`argv`, `env`), where its run file and relay trace go, and
    the run they describe once it has ended.

    The host's monotonic clock is read when the launch is made, before the
    program can have started, and when its end is first seen, after it has
    ended: the run's `lasted`."""

    def __init__(self, how, argv, env, run_file, relay=None):
        self.how, self.argv, self.env = how, argv, env
        self.run_file = pathlib.Path(run_file)
        self.relay = relay
        if self.run_file.exists():
            self.run_file.unlink()
        self._made = time.monotonic()
        self._end_seen = None

    def _record(self):
        try:
            return readers.run_record(self.run_file.read_text())
        except FileNotFoundError:
            return None

    def pid(self):
        """The program's process id once it has started, else None."""
        record = self._record()
        return None if record is None else record.pid

    def run(self, stdout=None):
        """The Run once the program has ended, else None."""
        record = self._record()
        if record is None or record.status is None:
            return None
        if self._end_seen is None:
            self._end_seen = time.monotonic()
        return Run(record.pid, record.status, record.seconds, self.relay, stdout,
                   (record.mode, record.mode_after), self._end_seen - self._made)

    def shell_command(self, redirect="", errors=None):
        """The launch as one shell command line, for a terminal (tmux) to
        run: Wine's environment, `redirect` (shell redirections of the
        launcher's standard handles), and its standard error (the relay
        trace, or Wine's own messages) to `errors`."""
        assignments = " ".join(f"{name}={shlex.quote(self.env[name])}"
                               for name in ("WINEPREFIX", "WINEARCH", "WINEDEBUG",
                                            "WINEDLLOVERRIDES") if name in self.env)
        # Not the terminal's TMPDIR either (see _SERVER_DIR_FILE).
        return (f"env -u TMPDIR {assignments} {process.describe(self.argv)} {redirect} "
                f"2>{shlex.quote(str(self.relay or errors or os.devnull))}")


class WinePrefix:
    """One Wine prefix and its server, for one test: a fresh clone of the
    base of the kind of Windows the test runs on, named after the test (a
    TestCase, a TestCase class, or a name). Used in a `with`: made afresh
    and its server started on the way in, the marker cleared, the server
    stopped and its temporary directory removed on the way out."""

    # What making the clone, starting its server and stopping it wait on,
    # for the CTest timeouts of the tests that use one.
    WAITS = (timeouts.COMMAND, timeouts.COMMAND, timeouts.COMMAND)

    def __init__(self, name, arch=ARCH):
        self.arch = arch
        self.name = paths.test_name(name)
        self.path = paths.WINE_DIR / arch / self.name
        self.env = wine_env(self.path, arch)
        self._out = None

    @property
    def windows_dir(self):
        return self.path / "drive_c" / "windows"

    @property
    def marker(self):
        return self.windows_dir / product.MARKER_NAME

    def output(self, name):
        """A file for this prefix's test output, in a directory of its own
        beside the prefixes."""
        if self._out is None:
            self._out = paths.output_dir(self.name, self.arch)
        return self._out / name

    def _server(self, flag):
        return process.run(["wineserver", flag], env=self.env, limit=timeouts.COMMAND,
                           log=self.output(f"wineserver{flag}.log"), check=flag != "-k")

    def stop(self):
        """Stops the prefix's server, which writes the registry out."""
        self._server("-k")

    def __enter__(self):
        clone_prefix(self.path, self.arch, log=self.output("clone.log"))
        _serve(self.path)
        self._server("-p")
        return self

    def __exit__(self, *exc):
        try:
            self.clear_marker()
            self.stop()
        finally:
            remove_server_dir(self.path)
            _serving.discard(self.path)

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
    #
    # Every Windows program is started by the console helper's launcher:
    # launch() says how, run() runs it to its end and start() in the
    # background; a terminal runs Launch.shell_command() itself.

    def launch(self, how, name, program=None, args=(), relay=False, display=None,
               input_mode=None, screen_file=None):
        """The Launch that starts `program` (the tool by default) the way
        `how` says: window, here or detached; for window and here, with
        the console set to `input_mode` before the start, when given. A
        window's launcher keeps `screen_file` a copy of the window's
        screen, looking every POLL."""
        env = dict(self.env)
        if relay:
            env["WINEDEBUG"] = readers.RELAY_DEBUG
        if display is not None:
            env["DISPLAY"] = display
        run_file = self.output(name + ".run")
        mode = [] if input_mode is None else [f"{input_mode:x}"]
        screen = [] if how != "window" else [windows_path(screen_file),
                                             milliseconds(timeouts.POLL)]
        argv = ["wine", paths.program("console_helper"), "launch", how, windows_path(run_file),
                *screen, *mode, command_line(program or paths.tool(), args)]
        return Launch(how, argv, env, run_file, self.output(name + ".relay") if relay else None)

    def run(self, program=None, args=(), *, name="run", stdin=process.DEVNULL, stdout=None,
            relay=False, limit=timeouts.RUN, display=None):
        """Runs `program` (the tool by default) to its end with no console
        and returns its Run: standard input from /dev/null (or `stdin`),
        standard output to a file of this prefix's output (or to `stdout`).
        With `relay`, the tool's platform calls are traced, for Run.calls().

        A run that outlasts `limit` is killed with everything it started,
        and process.Hung raised."""
        launch = self.launch("detached", name, program, args, relay, display)
        stdout = stdout or self.output(name + ".stdout")
        # With a relay trace, the launcher's standard error is the trace.
        log = launch.relay or self.output(name + ".log")
        process.run(launch.argv, env=launch.env, stdin=stdin, stdout=stdout, limit=limit,
                    log=log, check=False)
        return self._ended(launch, log, stdout)

    def run_on_this_terminal(self, name="run"):
        """Runs the tool on this process's terminal, as a user's own run
        from a console prompt does (make run), for as long as the user
        takes to press a key; returns its Run."""
        launch = self.launch("here", name)
        log = self.output(name + ".log")
        process.run_foreground(launch.argv, env=launch.env, limit=timeouts.USER, log=log)
        return self._ended(launch, log)

    def start(self, launch, log):
        """Starts `launch` in the background, its output to `log`: a
        process.Process, which the caller kills when done with it."""
        return process.start(launch.argv, env=launch.env, limit=timeouts.BACKGROUND, log=log)

    @staticmethod
    def _ended(launch, log, stdout=None):
        run = launch.run(stdout)
        if run is None:
            raise RuntimeError(f"the launcher ended without a run file; its output, in "
                               f"{log}:\n{process.tail(log)}")
        return run


def main(argv):
    """`wine.py base ARCH` makes the base prefix of that kind if it is
    missing or stale (CTest's fixture, before any test that clones it, and
    make test, before ctest)."""
    if len(argv) == 2 and argv[0] == "base" and argv[1] in ARCHES:
        with BasePrefix(argv[1]).locked() as base:
            print(base)
    else:
        sys.exit("usage: wine.py base win32|win64")


if __name__ == "__main__":
    try:
        main(sys.argv[1:])
    except KeyboardInterrupt:
        # Ctrl+C (make test's, say): everything it started has gone on the
        # way out; the status says so, without a traceback.
        sys.exit(130)
