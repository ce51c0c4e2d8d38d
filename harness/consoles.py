"""The tool on a console that a user sees, behind one interface: a terminal
(the path of a user who starts it from a console prompt) or a console
window of its own (the path of a double-click).

Both offer the same verbs: `key` types one key by the name it has in KEYS,
`screen` reads what is shown as a Screen, `wait_for` waits for text,
`wait_reading` for the key wait to read the console, `wait_exit` for the end
(a Run, with the Windows exit status), `running` says whether the tool
still runs, `close` ends it all. Every wait is `wait_until`, whose failure
report shows the screen and the logs at the moment it gave up.

Every program a console needs is started by harness.process, and its log
is kept in the console's own directory of the test's output (`dir`), which
stays after the test, so that a failure names files that are still there.

- TerminalConsole: Wine turns a pseudo-terminal from a detached tmux
  session into the program's console; the screen is read with capture-pane
  and keys are typed with send-keys. Each session has a tmux server of its
  own, on a socket in a temporary directory of its own in the run's
  (wine.temporary_dir), removed when the console closes: tmux's own socket
  directory would keep the socket each server leaves behind, one a console.
- WindowConsole: the tool is started by a process without a console, as a
  double-click does, on an X server of the test's own (Xvfb, on a display
  number the server picks from the free ones), so Wine's console opens a
  real window for it. Keys are typed through the X server as a keyboard
  types them (xdotool, over the XTEST extension), into the window that has
  the focus. The window's contents are read from the console's own screen
  buffer, not from pixels, by the launcher, the console's first process,
  which keeps a file a copy of it until the tool has ended and its last
  screen is in.

A test that opens console after console in one prefix opens them in one
Session: one display and one desktop for them all, as a Windows user's
session has, instead of an X server and a Wine desktop made anew for each.
"""

import collections
import itertools
import os
import pathlib
import re
import select
import shutil
import termios
import time

from supervise.limits import TimedOut

from . import paths, process, product, readers, timeouts, wine as winelib
from .wine import milliseconds

Key = collections.namedtuple("Key", "terminal window vk char")
Key.__doc__ = """One key as each console is told to type it (None: that
console cannot type it): `terminal`, tmux send-keys arguments; `window`, an
xdotool key name. `vk` and `char` are the virtual key and the character of
the key-down that the window console reports for it (char None: a key that
types nothing when pressed alone)."""

# Wine's terminal console reads Home and End only in xterm's encoding, so
# those are typed as bytes there.
KEYS = {
    "x": Key(["x"], "x", 0x58, ord("x")),
    "z": Key(["z"], "z", 0x5A, ord("z")),
    "q": Key(["q"], "q", 0x51, ord("q")),
    "7": Key(["7"], "7", 0x37, ord("7")),
    "Space": Key(["Space"], "space", 0x20, 32),
    "Enter": Key(["Enter"], "Return", 0x0D, 13),
    "Esc": Key(["Escape"], "Escape", 0x1B, 27),
    "Tab": Key(["Tab"], "Tab", 0x09, 9),
    "Backspace": Key(["BSpace"], "BackSpace", 0x08, 8),
    "F1": Key(["F1"], "F1", 0x70, 0),
    "F12": Key(["F12"], "F12", 0x7B, 0),
    "Up": Key(["Up"], "Up", 0x26, 0),
    "Down": Key(["Down"], "Down", 0x28, 0),
    "Left": Key(["Left"], "Left", 0x25, 0),
    "Right": Key(["Right"], "Right", 0x27, 0),
    "Home": Key(["-l", "\x1b[H"], "Home", 0x24, 0),
    "End": Key(["-l", "\x1b[F"], "End", 0x23, 0),
    "PageUp": Key(["PageUp"], "Prior", 0x21, 0),
    "PageDown": Key(["PageDown"], "Next", 0x22, 0),
    "Insert": Key(["Insert"], "Insert", 0x2D, 0),
    "Delete": Key(["Delete"], "Delete", 0x2E, 0),
    "Ctrl+A": Key(["C-a"], "ctrl+a", 0x41, 1),
    "Ctrl+C": Key(["C-c"], "ctrl+c", 0x43, 3),
    # Keys a keyboard presses alone, typing nothing: a terminal cannot.
    "left Shift": Key(None, "Shift_L", 0x10, None),
    "right Shift": Key(None, "Shift_R", 0x10, None),
    "left Ctrl": Key(None, "Control_L", 0x11, None),
    "right Ctrl": Key(None, "Control_R", 0x11, None),
    "Alt": Key(None, "Alt_L", 0x12, None),
    "Windows key": Key(None, "Super_L", 0x5B, None),
    "Caps Lock": Key(None, "Caps_Lock", 0x14, None),
    "Num Lock": Key(None, "Num_Lock", 0x90, None),
}


# Keys that end the wait, by their names in KEYS. Ctrl+C among them: at the
# prompt it is an ordinary key.
# Each kind of key it accepts: letters, digits, the editing and arrow block
# (Page Up to Down, Insert, Delete), F1 to F12, Esc and the keys that type a
# control character.
ENDING_KEYS = ["x", "7", "Space", "Enter", "Esc", "Tab", "Backspace", "F1", "F12", "Up",
               "Down", "Left", "Right", "Home", "End", "PageUp", "PageDown", "Insert",
               "Delete", "Ctrl+A", "Ctrl+C"]


# The input mode a console is set to before the tool starts: a new
# console's (0x1f7) without insert mode (0x20), which no key wait reads. A
# wait that sets back anything but the mode it found, a new console's
# among them, leaves the console in another.
INPUT_MODE_BEFORE = 0x1D7


# What Wine's loader says when, now and then, it cannot start a process: it
# finds the fixed address of the shared user data page taken (c0000018).
# When that process is a console's (its conhost), the program runs with no
# console, finds none to wait on and ends at once. Windows always gives a
# program its console, so a console whose start failed so is started once
# more (the window at its opening, the terminal at its first wait for the
# key wait); twice is a failure.
_WINE_COULD_NOT_START = "failed to map the shared user data"


class WineCouldNotStart(AssertionError):
    """Wine's loader could not start a program of the console's."""


def gone_past(text, screen, ended):
    """Why `screen` can no longer come to show `text`, or None while it
    still can: the tool has ended (`ended`: this is its last screen); or
    `text` belongs on a row of the tool's transcript, the console has
    written past that row (its cursor is below it, or a row below it holds
    something), and the row holds something else. A row is judged only
    once it is written past: a message being written may show half of
    itself for a moment."""
    if ended:
        return "the tool ended without showing it"
    row = next((i for i, line in enumerate(product.transcript_lines()) if text in line), None)
    if row is None:
        return None
    lines, cursor = screen
    if len(lines) <= row + 1 and (cursor is None or cursor[1] <= row):
        return None
    shown = lines[row] if row < len(lines) else ""
    return f"the run went past its row ({row + 1}), which shows {shown!r}"


class Console:
    """What both consoles share; see the module's comment."""

    kind = None  # "terminal" or "window"
    # For the CTest timeouts of the tests that use a console (see waits()):
    # what opening it can wait on before the tool's first output; what
    # wait_exit() and close() can wait on beyond the wait's own limit; and
    # how far one look at the screen can run past a wait's limit.
    opening = ()
    closing = ()
    look = 0.0

    def __init__(self, wine, name):
        self.wine = wine
        self.name = name
        self.dir = wine.output(name)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.launch = None

    # -- The verbs ---------------------------------------------------------

    def key(self, name):
        """Types one key of KEYS, by its name there."""
        spelling = getattr(KEYS[name], self.kind)
        if spelling is None:
            raise ValueError(f"a {self.kind} cannot type {name}")
        self._type(spelling)

    def screen(self):
        raise NotImplementedError

    def wait_until(self, predicate, timeout, what):
        """Waits until `predicate` holds; returns the moment it did. A
        failure says what the console showed and the logs said when the
        wait gave up."""
        try:
            timeouts.until(predicate, timeout, what)
        except TimedOut as timed_out:
            raise AssertionError(f"{timed_out} on the {self.kind}; "
                                 + self._shown(self.screen())) from None
        return time.monotonic()

    def _shown(self, screen):
        """A screen and the logs, for a failure report."""
        return ("it shows\n" + "\n".join(screen.lines) + f"\n(cursor {screen.cursor})\n"
                + self.logs())

    def wait_for(self, text, timeout=timeouts.START):
        """Waits until a line of the screen holds `text`; returns the moment
        it was seen. Fails as soon as the screen shows that it cannot come
        (gone_past), naming what the screen shows instead: a message
        changed in the tool fails at once, not at the limit."""
        what = f"{text!r} on the screen"

        def seen():
            screen, ended = self._look()
            if any(text in line for line in screen.lines):
                return True
            past = gone_past(text, screen, ended)
            if past:
                raise AssertionError(f"{what}: {past}, on the {self.kind}; "
                                     + self._shown(screen))
            return False

        return self.wait_until(seen, timeout, what)

    def _look(self):
        """The screen, and whether it is the last one (the tool has ended
        and its console shows all it ever will)."""
        raise NotImplementedError

    def wait_reading(self, timeout=timeouts.START):
        """Waits until the key wait reads the console, so that a key typed
        now is the one it reads."""
        raise NotImplementedError

    def wait_exit(self, timeout=timeouts.KEY_ENDS_THE_WAIT):
        """Waits for the tool to end; returns its Run."""
        self.wait_until(lambda: self.launch.run() is not None, timeout, "the tool ends")
        return self.launch.run()

    def running(self):
        return self.launch is not None and self.launch.run() is None

    def pid(self):
        return self.launch.pid()

    def logs(self):
        """What the console's programs wrote to their logs, for a failure
        report: each log that holds anything, by its path."""
        found = []
        for log in sorted(self.dir.glob("*.log")):
            text = log.read_text(errors="replace").strip()
            if text:
                found.append(f"{log}:\n{text[-2000:]}")
        return "\n".join(found) or f"(nothing in the logs in {self.dir})"

    def _could_not_start(self):
        """Whether Wine's loader could not start a program of the console's
        (see _WINE_COULD_NOT_START), by what the launcher's log says."""
        return _WINE_COULD_NOT_START in self._launch_log.read_text(errors="replace")

    def _set_aside_failed_start(self):
        """Keeps the failed start's log beside the next start's, under
        another name."""
        failed = self._launch_log
        failed.replace(failed.with_name(failed.name + ".could-not-start"))

    def close(self):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- What each console does its own way --------------------------------

    def _type(self, spelling):
        raise NotImplementedError


# Keep the pane, and its last screen, after the program ends; no status line
# to take a row; a terminal type that every Debian system has.
_TMUX_CONFIG = """\
set -g remain-on-exit on
set -g status off
set -g default-terminal screen
set -g history-limit 2000
"""
# What tmux writes over a pane whose program has ended.
_DEAD_PANE = "Pane is dead"

# The terminals this process has opened, for a socket directory of each
# one's own.
_sessions = itertools.count(1)


# The longest path a Unix socket's address holds, its ending NUL included.
_SOCKET_PATH_MAX = 108


class TerminalConsole(Console):
    """The tool in a terminal of its own (tmux), in the Wine prefix `wine`.

    `redirect` is appended to the launcher's command as shell redirections,
    e.g. "> out.txt". With `through_cmd`, the tool is started by Wine's cmd
    inside the console instead, with those cmd redirections (Windows paths):
    that is how a redirected standard input still leaves the tool a console
    to read keys from.
    """

    kind = "terminal"
    # Each tmux command answers within COMMAND (new-session, kill-server, a
    # look at the screen), or the wait fails there.
    opening = (timeouts.COMMAND,)
    closing = (timeouts.COMMAND,)
    look = timeouts.COMMAND
    # Fixed so that the screen holds the whole transcript and nothing wraps,
    # whatever terminal (or none) the test runner has.
    COLUMNS, LINES = 100, 40

    def __init__(self, wine, name="terminal", program=None, args=(), relay=False, redirect="",
                 through_cmd=None, session=None, input_mode=INPUT_MODE_BEFORE):
        super().__init__(wine, name)
        # Not in the test's output directory: a socket's path must be
        # short (sun_path), which one there may not be.
        self.tmpdir = winelib.temporary_dir(f"tmux-{os.getpid()}-{next(_sessions)}")
        self.socket = self.tmpdir / "socket"
        if len(os.fsencode(self.socket)) >= _SOCKET_PATH_MAX:
            raise AssertionError(f"{self.socket} is too long a path for tmux's socket: "
                                 f"a build directory of a shorter path is needed")
        if through_cmd is not None:
            args = ["/c", f"{winelib.command_line(program or paths.tool(), args)} {through_cmd}"]
            program = "cmd"
        self._what = (program, args, relay, redirect)
        self._input_mode = input_mode
        try:
            self._open()
        except BaseException:
            self.close()
            raise

    def _open(self):
        program, args, relay, redirect = self._what
        self.launch = self.wine.launch("here", self.name, program, args, relay,
                                       input_mode=self._input_mode)
        config = self.dir / "tmux.conf"
        config.write_text(_TMUX_CONFIG)
        # Wine's own messages, when no trace takes them, are a log of the
        # console's (see logs()).
        self._launch_log = self.launch.relay or self.dir / "wine.log"
        command = self.launch.shell_command(redirect, errors=self._launch_log)
        self._tmux("new-session", "-d", "-x", str(self.COLUMNS), "-y", str(self.LINES),
                   "-s", "tool", "sh", "-c", command, options=("-f", config))

    def _tmux(self, command, *args, options=(), check=True):
        # tmux wants a terminal type even when it only runs detached, and
        # the runner may have none. Whatever it would keep in a temporary
        # directory goes in the console's own.
        env = dict(os.environ, TERM="screen", TMPDIR=str(self.tmpdir),
                   TMUX_TMPDIR=str(self.tmpdir))
        return process.run(["tmux", "-S", self.socket, *options, command, *args], env=env,
                           limit=timeouts.COMMAND, log=self.dir / f"tmux.{command}.log",
                           capture=True, check=check).stdout

    def screen(self):
        # One tmux run, two commands: the pane's text, then one line of its
        # state. A look costs a program's start, and a wait looks often.
        text = self._tmux("capture-pane", "-p", "-S", "-", "-E", "-", "-t", "tool", ";",
                          "display-message", "-p", "-t", "tool",
                          "#{pane_dead} #{cursor_x} #{cursor_y}")
        text, _, state = text.rstrip("\n").rpartition("\n")
        dead, *cursor = state.split()
        lines = [line for line in text.split("\n") if not line.startswith(_DEAD_PANE)]
        # Once the tool has ended, the cursor is tmux's (under its note on
        # the ended pane), no longer the console's.
        return readers.Screen(product.trimmed(lines),
                              None if dead == "1" else tuple(int(n) for n in cursor))

    def _look(self):
        # A pane whose program has ended shows its last screen, without a
        # cursor of the console's.
        screen = self.screen()
        return screen, screen.cursor is None

    def _type(self, spelling):
        self._tmux("send-keys", "-t", "tool", *spelling)

    def wait_reading(self, timeout=timeouts.START):
        """Wine switches the terminal from cooked input (line editing, echo)
        to raw input when the tool sets the console's input mode to 0, right
        before it reads. A key typed earlier is echoed, where a Windows
        console echoes nothing. A tool whose console Wine's loader could not
        start (see _WINE_COULD_NOT_START) never reads: its terminal is
        opened once more."""
        try:
            return self._wait_raw(timeout)
        except (OSError, AssertionError):
            if not self._could_not_start():
                raise
        self._tmux("kill-server", check=False)
        self._set_aside_failed_start()
        self._open()
        return self._wait_raw(timeout)

    def _wait_raw(self, timeout):
        tty = self._tmux("display-message", "-p", "-t", "tool", "#{pane_tty}").strip()

        def raw():
            try:
                fd = os.open(tty, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
            except FileNotFoundError:
                raise AssertionError(f"the terminal ({tty}) closed before the key wait read "
                                     f"it: the program ended\n" + self.logs()) from None
            try:
                local_modes = termios.tcgetattr(fd)[3]
            finally:
                os.close(fd)
            return not local_modes & (termios.ICANON | termios.ECHO)

        return self.wait_until(raw, timeout, "the key wait reads the console")

    def close(self):
        # Ends the tool too, should it still wait: its terminal goes away.
        # A server that is gone already says so, and that is fine. The
        # server leaves its socket behind: its directory goes with it.
        if getattr(self, "tmpdir", None) is None:
            return super().close()
        self._tmux("kill-server", check=False)
        shutil.rmtree(self.tmpdir, ignore_errors=True)
        super().close()


class VirtualDisplay:
    """An X server in memory, for one window console. No window manager:
    the window gets the focus from xdotool directly."""

    def __init__(self, log, width=1024, height=768):
        self.height = height
        read_end, write_end = os.pipe()
        try:
            try:
                # -displayfd: the server takes the first free display number
                # and says which; -noreset: the keyboard's lock state stays
                # put when a client disconnects.
                self._server = process.start(
                    ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset",
                     "-screen", "0", f"{width}x{height}x24"],
                    limit=timeouts.BACKGROUND, log=log, pass_fds=(write_end,))
            finally:
                os.close(write_end)
            try:
                self.name = ":" + self._number(read_end)
            except AssertionError as failed:
                self.stop()
                raise AssertionError(f"{failed}; its log, in {log}:\n{process.tail(log)}") \
                    from None
        finally:
            os.close(read_end)

    @staticmethod
    def _number(read_end):
        """The display number the server writes, a line. A server that ends
        before it, or says nothing in time, fails the wait."""
        number = b""

        def said():
            nonlocal number
            # What the pipe holds by now, up to the line's end. A pipe that
            # is ready but gives nothing was closed: the server ended.
            while not number.endswith(b"\n") and select.select([read_end], [], [], 0)[0]:
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise AssertionError(f"Xvfb ended before it named a display (it said "
                                         f"{number!r})")
                number += chunk
            return number.endswith(b"\n")

        timeouts.until(said, timeouts.START, "Xvfb names its display", error=AssertionError)
        return number.decode().strip()

    def env(self):
        """The environment for an X client of this display alone."""
        env = dict(os.environ, DISPLAY=self.name)
        env.pop("XAUTHORITY", None)
        return env

    def stop(self):
        # Asked first: an X server that ends on SIGTERM removes its socket
        # in /tmp/.X11-unix and its lock file; a killed one leaves both.
        self._server.stop(timeouts.SERVER_ENDS)


class WindowConsole(Console):
    """The tool (or `program` with `args`) in a console window of its own,
    in the Wine prefix `wine`, on a display of its own.

    With `desktop` (width, height), the window opens on a Wine desktop of
    that size, which draws its frame and title bar as Windows does: for a
    picture of it. The tests need no frame and use the bare window."""

    kind = "window"
    DESKTOP = "Dunmarro"
    # The X server's display number, the launcher's process id, the wait
    # for the window (and its last search), its focus; after the tool's
    # end, the launcher's last copy of the screen, and the X server's end.
    opening = (timeouts.START, timeouts.START, timeouts.COMMAND, timeouts.COMMAND,
               timeouts.COMMAND)
    closing = (timeouts.START, timeouts.SERVER_ENDS)

    def __init__(self, wine, name="window", program=None, args=(), relay=False, desktop=None,
                 session=None, input_mode=INPUT_MODE_BEFORE):
        super().__init__(wine, name)
        self._input_mode = input_mode
        self._wine_programs = []
        self._launcher = None
        self._helper_runs = itertools.count(1)
        self._desktop = desktop
        self.display = None
        # A session's display is the session's to stop.
        self._own_display = session is None
        self.screen_file = self.dir / "screen"
        try:
            self.display = (session.display if session is not None
                            else VirtualDisplay(self.dir / "xvfb.log", *(desktop or ())))
            try:
                self._start(program, args, relay)
            except WineCouldNotStart:
                self._set_aside_failed_start()
                for started in self._wine_programs:
                    started.kill()
                self._wine_programs.clear()
                self._start(program, args, relay)
        except BaseException:
            self.close()
            raise

    def _start_wine(self, launch, log):
        self._wine_programs.append(self.wine.start(launch, log))

    def _start(self, program, args, relay):
        self.launch = self.wine.launch("window", self.name, program, args, relay,
                                       display=self.display.name, input_mode=self._input_mode,
                                       screen_file=self.screen_file)
        if self._desktop:
            width, height = self._desktop
            self.launch.argv[1:1] = ["explorer", f"/desktop={self.DESKTOP},{width}x{height}"]
            title = f"{self.DESKTOP} - Wine desktop"
        else:
            # The console's window is titled with the program's command line.
            title = pathlib.PurePath(str(program or paths.tool())).name
        # With a relay trace, the launcher's output is the trace: the tool
        # writes it through the same Linux descriptors.
        self._launch_log = self.launch.relay or self.dir / "launch.log"
        self._start_wine(self.launch, self._launch_log)
        launcher = self._launcher = self._wine_programs[-1]

        def started():
            # Asked before the run file is read: a launcher that wrote it
            # and ended between the two has written it.
            ended = not launcher.running()
            if self.launch.pid() is not None:
                return True
            if ended:
                raise AssertionError(f"the launcher ended before it started the program; its "
                                     f"output, in {self._launch_log}:\n"
                                     + process.tail(self._launch_log))
            return False

        self.wait_until(started, timeouts.START, "the launcher starts the program")
        self._xdotool("windowfocus", "--sync", self._window(title))

    def _window(self, title):
        """The X window, titled `title`, that Wine shows the console in. A
        program that ends before there is one fails at once, saying so: it
        ran without the console window it was started with."""
        found = []

        def shown():
            ended = self.launch.run()
            if ended is not None:
                message = (f"the program ended (status {ended.status:#x}, after "
                           f"{ended.seconds:.3f} s) before Wine showed its console window\n")
                if self._could_not_start():
                    raise WineCouldNotStart(message + f"Wine's loader could not start its "
                                            f"console; see {self._launch_log}")
                raise AssertionError(message + self.logs())
            found[:] = self._xdotool("search", "--onlyvisible", "--name", re.escape(title),
                                     check=False).split()
            return bool(found)

        self.wait_until(shown, timeouts.COMMAND, "Wine shows the console window")
        return found[0]

    def _xdotool(self, command, *args, check=True):
        return process.run(["xdotool", command, *args], env=self.display.env(),
                           limit=timeouts.COMMAND, log=self.dir / f"xdotool.{command}.log",
                           capture=True, check=check).stdout

    def _type(self, spelling):
        self._xdotool("key", "--delay", milliseconds(timeouts.KEY_DELAY), spelling)

    def keys(self, *names):
        """Types the keys one after another, each pressed and released."""
        for name in names:
            if KEYS[name].window is None:
                raise ValueError(f"a window cannot type {name}")
        self._xdotool("key", "--delay", milliseconds(timeouts.KEY_DELAY),
                      *(KEYS[name].window for name in names))

    def _watched(self):
        """The launcher's copy of the window: its Screen and the exit status
        it read from Windows (None while the tool runs)."""
        try:
            text = self.screen_file.read_text(encoding="ascii", errors="replace")
        except FileNotFoundError:
            text = ""
        return readers.screen_record(text)

    def screen(self):
        return self._watched()[0]

    def _look(self):
        # The copy with an exit status is the launcher's last. A launcher
        # that ended before it wrote one never will: no wait on the screen
        # can be met then.
        watching = self._launcher is None or self._launcher.running()
        screen, status = self._watched()
        if status is None and not watching:
            raise AssertionError(f"the launcher ended before its last copy of the screen; its "
                                 f"output, in {self._launch_log}:\n"
                                 + process.tail(self._launch_log))
        return screen, status is not None

    def wait_reading(self, timeout=timeouts.START):
        """The window echoes nothing and queues every key, so the wait may
        be taken to read once its prompt is shown."""
        return self.wait_for(product.PROMPT, timeout)

    def wait_exit(self, timeout=timeouts.KEY_ENDS_THE_WAIT):
        """The run file's status must agree with the one the screen's last
        copy carries; and that copy must be in."""
        run = super().wait_exit(timeout)
        self.wait_until(lambda: self._look()[1], timeouts.START, "the last copy of the screen")
        watched = self._watched()[1]
        if watched != run.status:
            raise AssertionError(f"the run file says {run.status:#x}, the screen's last copy "
                                 f"{watched:#x}")
        return run

    def helper(self, *args):
        """Runs the console helper once more in this prefix, on this
        display, through the launcher with no console; returns its standard
        output. A helper that fails fails the test, naming its log."""
        name = f"{self.name}.helper-{next(self._helper_runs)}"
        run = self.wine.run(paths.program("console_helper"), args, name=name,
                            display=self.display.name)
        if run.status != 0:
            log = self.wine.output(name + ".log")
            raise AssertionError(f"console_helper {process.describe(args)} exited with "
                                 f"{run.status:#x}; its output, in {log}:\n{process.tail(log)}")
        return run.stdout.read_text()

    def inject(self, records):
        """Writes `records` (passover, key or none: see the helper) into the
        tool's input queue and waits for the tool to read them; returns the
        helper's report, "written N left M"."""
        return self.helper("inject", str(self.pid()), records, milliseconds(timeouts.ATTACH),
                           milliseconds(timeouts.QUEUE_READ), milliseconds(timeouts.POLL))

    def picture(self, path):
        """A PNG of the window, cut from the screen, with nothing in the file
        that changes from one run to the next but the pixels."""
        shot = self.dir / "screen.png"
        process.run(["import", "-window", "root", shot], env=self.display.env(),
                    limit=timeouts.COMMAND, log=self.dir / "import.log")
        # Cut away the empty desktop around the window: its colour, framed
        # round the picture, is what -trim removes.
        background = process.run(
            ["convert", shot, "-format", f"%[pixel:p{{0,{self.display.height - 1}}}]", "info:"],
            limit=timeouts.COMMAND, log=self.dir / "convert.background.log",
            capture=True).stdout.strip()
        process.run(["convert", shot, "-bordercolor", background, "-border", "1",
                     "-trim", "+repage", "-strip",
                     "-define", "png:exclude-chunks=date,time", path],
                    limit=timeouts.COMMAND, log=self.dir / "convert.log")

    def close(self):
        for program in self._wine_programs:
            program.kill()
        if self.display is not None and self._own_display:
            self.display.stop()
        super().close()


class Session:
    """What the consoles of one kind (`console`, a Console class) that a
    test opens one after another in the prefix `wine` share, as a Windows
    user's consoles do: the display (for windows) and the desktop.

    Wine makes its desktop (explorer) with the first program that needs one
    and ends it with that program's process group; Windows' desktop is
    there all along. A session holds one with the console helper's desktop
    mode, in a group of its own, so that each console finds it there.

        with consoles.Session(wine, consoles.WindowConsole) as session:
            with session.console(name="x", relay=True) as console: ...
    """

    # What opening a session waits on: the X server's display number, the
    # desktop coming up.
    opening = (timeouts.START, timeouts.START)

    def __init__(self, wine, console):
        self.wine = wine
        self.kind = console
        self.display = None
        self._holder = None
        directory = wine.output(f"session.{console.kind}")
        directory.mkdir(parents=True, exist_ok=True)
        try:
            if console.kind == "window":
                self.display = VirtualDisplay(directory / "xvfb.log")
            launch = wine.launch("detached", "session.desktop", paths.program("console_helper"),
                                 ["desktop"], display=self.display and self.display.name)
            log = directory / "desktop.log"
            self._holder = wine.start(launch, log)
            self._wait_ready(launch, log)
        except BaseException:
            self.close()
            raise

    def _wait_ready(self, launch, log):
        def ended():
            run = launch.run()
            return None if run is None else f"ended with {run.status:#x}"
        process.wait_for_output(log, "desktop ready", ended, timeouts.START,
                                "the desktop's holder is ready")

    def console(self, **options):
        """A console of the session's kind in its prefix; see that class."""
        return self.kind(self.wine, session=self, **options)

    def close(self):
        if self._holder is not None:
            self._holder.kill()
        if self.display is not None:
            self.display.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def waits(*limits, console=None, times=1):
    """What a test can wait on, in turn, that opens a console (of class
    `console`; by default whichever of the two can wait the longest) in a
    Wine prefix of its own, waits on each of `limits` there and closes it,
    `times` over: for discover.waits_on, so that CTest's limit comes after
    every one of the test's own."""
    kinds = (console,) if console else (TerminalConsole, WindowConsole)
    once = max(sum(kind.opening) + sum(kind.closing) + kind.look * len(limits) + sum(limits)
               for kind in kinds)
    return (*winelib.WinePrefix.WAITS, times * once)
