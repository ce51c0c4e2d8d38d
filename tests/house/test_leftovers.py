"""A test whose Python is stopped in the middle of a console run leaves
nothing running: terminated, it ends what it started itself; killed
outright (CTest's limit), its watcher ends what it left; killed with its
watcher, the run's cleanup that outlives both does, by the run's mark; and
when its ctest is killed, it ends itself and what it started. What it kept
in its run's temporary directory goes with the next run's first server.

Each row runs a console, as the key cases do, in a Python of its own (a run
of its own), stops that Python while the tool waits for a key, and looks for
every process that carries the run's mark.

And a run that ends as a test does leaves nothing in the temporary
directory it was given, nor in its own.
"""

import os
import pathlib
import signal
import sys
import textwrap
import time
import unittest
from unittest import mock

from harness import build, consoles, process, reaper, timeouts, wine as winelib
from house import discover
from house.discover import cost, waits_on

CTEST_LABELS = ("harness",)
CTEST_FIXTURES = ("wine.base.win32",)

# The console the Python runs, and how it is stopped: the signal sent to it
# (and to its watcher), or to the ctest that started it.
KILLED, BOTH_KILLED, TERMINATED, CTEST_KILLED = (
    "killed", "killed with its watcher", "terminated", "its ctest killed")
ROWS = {
    "terminal, killed": (consoles.TerminalConsole, KILLED),
    "terminal, killed with its watcher": (consoles.TerminalConsole, BOTH_KILLED),
    "window, killed with its watcher": (consoles.WindowConsole, BOTH_KILLED),
    "terminal, terminated": (consoles.TerminalConsole, TERMINATED),
    "window, terminated": (consoles.WindowConsole, TERMINATED),
    "terminal, its ctest killed": (consoles.TerminalConsole, CTEST_KILLED),
}

# The test in the middle of its run: a prefix of its own, its server, a
# console and the tool in it, waiting for a key. It writes its run's mark,
# its watcher and its terminal's socket (or "-") when it is there, and
# waits to be stopped.
_RUNNER = """\
import pathlib, sys, time
from harness import consoles, process, reaper, timeouts, wine
ready = pathlib.Path(sys.argv[1])
with wine.WinePrefix(sys.argv[2], "win32") as prefix:
    with getattr(consoles, sys.argv[3])(prefix) as console:
        console.wait_reading()
        ready.write_text(" ".join([*reaper.mark()[:2], str(process.watcher.pid),
                                   str(getattr(console, "socket", "-"))]))
        time.sleep(timeouts.BACKGROUND)
"""


class StoppedInTheMiddle(unittest.TestCase):

    def marked(self, run):
        return reaper.marked(lambda mark: mark.run == run)

    def gone(self, run, limit):
        """The run's processes still running once `limit` is past (or
        none are left)."""
        deadline = time.monotonic() + limit
        while (left := self.marked(run)) and time.monotonic() < deadline:
            time.sleep(timeouts.POLL)
        return left

    @cost(10)
    @discover.rows(ROWS)
    @waits_on(*consoles.waits(timeouts.START, timeouts.LEFTOVER_ENDS, timeouts.REAP,
                              timeouts.COMMAND, timeouts.REAP))
    def test_nothing_is_left_running(self):
        for row in discover.selected(ROWS):
            console, way = ROWS[row]
            with self.subTest(row):
                self.stop_in_the_middle(row, console, way)

    def assert_cleared(self, run, prefix, server_dir):
        winelib.temporary_dir("leftovers.next").rmdir()
        self.assertFalse((winelib.TEMPORARY_DIR / run).exists(),
                         "the run's temporary directory is left after the next one began")
        if server_dir is not None:
            winelib.clone_prefix(prefix, "win32")
            self.assertFalse(server_dir.exists(), "its server's directory is left in /tmp")

    def stop_in_the_middle(self, row, console, way):
        name = f"leftovers.{discover.row_slug(row)}"
        out = build.output_dir(name + ".stopper", "win32")
        ready = out / "ready"
        argv = [sys.executable, "-B", "-c", _RUNNER, ready, name, console.__name__]
        if way == CTEST_KILLED:
            # The runner as CTest starts a test, a child of the run's process
            # (setsid, which waits for it, in ctest's place), whose run that
            # process is; in a session of its own, so that nothing but its
            # parent's end reaches it.
            env = dict(os.environ, **{reaper.VARIABLE: reaper.PARENT})
            argv = ["setsid", "--wait", *argv]
        else:
            # An empty mark: the runner is a run of its own, as a test by
            # hand is.
            env = dict(os.environ, **{reaper.VARIABLE: ""})
        with process.start(argv, env=env, limit=timeouts.BACKGROUND,
                           log=out / "runner.log") as runner:
            deadline = time.monotonic() + timeouts.START
            while not (ready.exists() and ready.read_text()):
                if not runner.running() or time.monotonic() > deadline:
                    self.fail(f"the runner did not reach the key wait within {timeouts.START!r}: "
                              + process.tail(out / "runner.log"))
                time.sleep(timeouts.POLL)
            run, test, watcher, socket = ready.read_text().split()
            running = {found.pid: found.command for found in self.marked(run)}
            self.assertTrue(any("Dunmarro.exe" in command for command in running.values()),
                            running)
            if way == BOTH_KILLED:
                os.kill(int(watcher), signal.SIGKILL)
            os.kill(runner.pid, signal.SIGTERM if way == TERMINATED else signal.SIGKILL)
            runner.wait()

        if socket != "-":
            self.addCleanup(lambda: self.assertFalse(pathlib.Path(socket).exists(),
                                                     "its tmux socket is left"))
        # Whatever way it ended, the next run to need a temporary directory
        # (this test's, here) clears what that run kept, and the next clone
        # of its prefix the server's directory that a killed one still names.
        prefix = build.WINE_DIR / "win32" / build.test_name(name)
        server_dir = winelib.server_dir(prefix)
        if way in (KILLED, BOTH_KILLED):
            self.assertIsNotNone(server_dir, "a killed runner's prefix names no server's "
                                 "directory: nothing to show")
        self.addCleanup(self.assert_cleared, run, prefix, server_dir)
        if way != BOTH_KILLED:
            # Terminated, the test ends what it started itself, its servers
            # too; and so it does when its ctest goes. Killed, its watcher
            # does.
            self.assertEqual(self.gone(run, timeouts.LEFTOVER_ENDS + timeouts.REAP), [])
            deadline = time.monotonic() + timeouts.REAP
            while reaper.ident(int(test.split(".")[0])) == test:
                self.assertLess(time.monotonic(), deadline, "the runner goes on without its run")
                time.sleep(timeouts.POLL)
            return
        # Killed outright with its watcher, nothing ends anything: the
        # servers and the tool go on.
        left = self.marked(run)
        self.assertNotEqual(left, [], "a killed runner left nothing: nothing to show")
        # The cleanup that outlives it, as the run's fixture runs it, for the
        # runner's run.
        cleanup = process.run([sys.executable, "-B", "-m", "harness.reaper", "run", run],
                              cwd=build.SOURCE_DIR, limit=timeouts.COMMAND,
                              log=out / "reaper.log")
        self.assertEqual(self.gone(run, timeouts.REAP), [], cleanup.output)


class NothingLeftInTheTemporaryDirectory(unittest.TestCase):
    """A Wine run and a terminal console, each as a test runs them, with
    TMPDIR (and tmux's TMUX_TMPDIR) an empty directory of this test's own:
    neither Wine's server nor tmux keeps anything there, and what they
    kept in their own temporary directories (the server's in /tmp, tmux's
    in the run's) has gone once they are done."""

    @waits_on(timeouts.RUN, *consoles.waits(timeouts.START, timeouts.KEY_ENDS_THE_WAIT,
                                            console=consoles.TerminalConsole))
    def test_a_run_and_a_terminal_leave_nothing(self):
        given = build.output_dir(self.id() + ".tmp", "win32")
        with mock.patch.dict(os.environ, TMPDIR=str(given), TMUX_TMPDIR=str(given)):
            with winelib.WinePrefix(self, "win32") as wine:
                self.assertEqual(wine.run().status, 0)
                with consoles.TerminalConsole(wine) as console:
                    console.wait_reading()
                    console.key("q")
                    self.assertEqual(console.wait_exit().status, 0)
                    kept = [winelib.server_dir(wine.path), console.tmpdir]
                    # What there is to leave: the server's directory and
                    # tmux's socket, while they are in use.
                    self.assertTrue(console.socket.exists())
                    self.assertIsNotNone(kept[0], "the prefix names no server directory")
                    self.assertNotEqual(list(kept[0].iterdir()), [])
        self.assertEqual(sorted(str(p.relative_to(given)) for p in given.rglob("*")), [])
        for directory in kept:
            self.assertFalse(directory.exists(), f"{directory} is left")


if __name__ == "__main__":
    unittest.main()
