"""Whatever way a test ends in the middle of a console run, nothing it
started goes on, and its directories go: each row starts a test as CTest
does (harness.turns, which runs it under supervise.contain), that test
opens a console, as the key cases do, and is stopped while the tool waits
for a key. Every process it started carries a variable of the row's own
in its environment, which its servers and the tool inherit; the row looks
for every process that carries it.

And a run that ends as a test does leaves nothing in the temporary
directory it was given, nor in its own.
"""

import contextlib
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import textwrap
import unittest
from unittest import mock

from harness import consoles, paths, process, timeouts, wine as winelib
from house import discover, processes
from house.discover import cost, waits_on
from house.processes import ALL_ENDED, tagged
from supervise import contain, locks
from supervise.limits import TimedOut

CTEST_LABELS = ("harness",)
CTEST_FIXTURES = ("win32.wine.base",)

# How the test is stopped.
PYTHON_KILLED = "its Python killed"          # a SIGKILL of the test's own Python
TERMINATED = "terminated"                    # SIGTERM to the test's process, as make or ctest pass one on
RUNNER_KILLED = "its runner killed"          # SIGKILL to the test's process: CTest's kill at its limit
CTEST_KILLED = "its ctest killed"            # SIGKILL to the ctest that started it
CTRL_C = "Ctrl+C"                            # Ctrl+C on the terminal make test runs on
GROUP_KILLED = "make test's group killed"    # SIGKILL to the whole process group: a CI runner's cancel
ROWS = {
    "terminal, its Python killed": (consoles.TerminalConsole, PYTHON_KILLED),
    "window, its Python killed": (consoles.WindowConsole, PYTHON_KILLED),
    "terminal, terminated": (consoles.TerminalConsole, TERMINATED),
    "window, terminated": (consoles.WindowConsole, TERMINATED),
    "terminal, its runner killed": (consoles.TerminalConsole, RUNNER_KILLED),
    "window, its runner killed": (consoles.WindowConsole, RUNNER_KILLED),
    "terminal, its ctest killed": (consoles.TerminalConsole, CTEST_KILLED),
    "terminal, Ctrl+C": (consoles.TerminalConsole, CTRL_C),
    "terminal, make test's group killed": (consoles.TerminalConsole, GROUP_KILLED),
}
# The ways after which the test's runner is gone before it could remove
# its test's directory: the next runner's does.
RUNNER_GONE = (RUNNER_KILLED, GROUP_KILLED)


# The test in the middle of its run: a prefix of its own, its server, a
# console and the tool in it, waiting for a key. Once it is there it
# writes what the row looks at, and waits to be stopped, or to be told to
# kill itself.
RUNNER = """\
import os, pathlib, signal, sys, tempfile
from harness import consoles, timeouts, wine
from supervise import limits
ready, name, console_kind, order = sys.argv[1:]
with wine.WinePrefix(name, "win32") as prefix:
    with getattr(consoles, console_kind)(prefix) as console:
        console.wait_reading()
        pathlib.Path(ready).write_text(" ".join([
            os.readlink("/proc/self/ns/pid"), tempfile.gettempdir(),
            str(getattr(console, "socket", "-"))]))
        limits.until(lambda: os.path.exists(order), timeouts.BACKGROUND, "an order")
        os.kill(os.getpid(), signal.SIGKILL)
"""

# A test directory for ctest of one test, the runner as CTest runs a test.
CTEST_FILE = """\
add_test([=[leftovers]=] {command})
set_tests_properties([=[leftovers]=] PROPERTIES TIMEOUT {timeout})
"""


class StoppedInTheMiddle(unittest.TestCase):

    def left_after(self, tag, limit):
        """What carries `tag` once `limit` is past (or nothing does)."""
        try:
            timeouts.until(lambda: not tagged(tag), limit, "the row's processes ending")
        except TimedOut:
            pass
        return tagged(tag)

    @cost(10)
    @discover.rows(ROWS)
    @waits_on(*consoles.waits(timeouts.START, ALL_ENDED,
                              timeouts.COMMAND, timeouts.REAP))
    def test_nothing_is_left_running(self):
        for row in discover.selected(ROWS):
            console, way = ROWS[row]
            with self.subTest(row):
                self.stop_in_the_middle(row, console, way)

    def start(self, way, out, argv, env):
        """Starts the test as `way` needs it started; returns the process
        this row stops, and the test's runner, once known."""
        if way in (CTEST_KILLED, GROUP_KILLED):
            (out / "ctest").mkdir()
            command = " ".join(f"[=[{word}]=]" for word in argv)
            (out / "ctest" / "CTestTestfile.cmake").write_text(
                CTEST_FILE.format(command=command, timeout=int(timeouts.BACKGROUND)))
            argv = ["ctest", "--test-dir", out / "ctest", "--output-on-failure"]
            if way == GROUP_KILLED:
                # make test's recipe: ctest under the runner that make runs
                # it with, in a process group of its own, as make test's.
                argv = [sys.executable, "-B", "-S", "-m", "supervise.contain", "--", *argv]
        elif way == RUNNER_KILLED:
            # Under the runner make runs ctest with, as CTest's test.
            argv = [sys.executable, "-B", "-S", "-m", "supervise.contain", "--", *argv]
        if way == CTRL_C:
            # On a terminal of its own, whose Ctrl+C reaches its whole
            # foreground group, as make test's terminal does.
            master, slave = os.openpty()
            self.addCleanup(os.close, master)
            started = process.start(["setsid", "--ctty", "--wait", *argv], env=env, stdin=slave,
                                    limit=timeouts.BACKGROUND, log=out / "runner.log")
            os.close(slave)
            started.terminal = master
            return started
        return process.start(argv, env=env, limit=timeouts.BACKGROUND, log=out / "runner.log")

    def stop_in_the_middle(self, row, console, way):
        name = f"leftovers.{discover.row_slug(row)}"
        out = paths.output_dir(name + ".stopper", "win32")
        ready, order = out / "ready", out / "order"
        (out / "leftover_runner.py").write_text(RUNNER)
        tag = processes.new_tag()
        env = processes.tagged_env(tag)
        env["PYTHONPATH"] = os.pathsep.join([str(out), env.get("PYTHONPATH", "")])
        test = [sys.executable, "-B", "-m", "harness.turns", "leftover_runner",
                ready, name, console.__name__, order]
        with self.start(way, out, test, env) as started:
            timeouts.until(lambda: ready.exists() and ready.read_text()
                           or (not started.running() and "gone"),
                           timeouts.START, "the test reaching the key wait",
                           error=AssertionError)
            self.assertTrue(ready.exists(), "the test ended before the key wait: "
                            + process.tail(out / "runner.log"))
            namespace, test_tmpdir, socket = ready.read_text().split()
            in_namespace = namespace != processes.pid_namespace()
            how = "in a PID namespace" if in_namespace else "under a subreaper"
            running = tagged(tag)
            self.assertTrue(any("Dunmarro.exe" in command for command in running.values()),
                            running)
            if way == GROUP_KILLED and not in_namespace:
                started.kill()
                self.skipTest("the kernel refuses a PID namespace here: a SIGKILL of the "
                              "runner's whole group is not covered (docs/testing.md)")
            if way == PYTHON_KILLED:
                order.write_text("kill")
            elif way == TERMINATED:
                os.kill(started.pid, signal.SIGTERM)
            elif way == RUNNER_KILLED:
                runner = next(pid for pid in contain.descendants(started.pid)
                              if "harness.turns" in running.get(pid, ""))
                os.kill(runner, signal.SIGKILL)
            elif way == CTEST_KILLED:
                os.kill(started.pid, signal.SIGKILL)
            elif way == CTRL_C:
                os.write(started.terminal, b"\x03")
            elif way == GROUP_KILLED:
                os.killpg(started.pid, signal.SIGKILL)
            # Nothing the test started goes on: the runner ends it all.
            left = self.left_after(tag, ALL_ENDED)
            self.assertEqual(left, {}, f"{row}, {how}: left running")
            status = started.wait()
            if way == CTRL_C:
                self.assertNotEqual(status, 0, process.tail(out / "runner.log"))

        prefix = paths.WINE_DIR / "win32" / paths.test_name(name)
        server_dir = winelib.server_dir(prefix)
        if way not in RUNNER_GONE:
            self.assertFalse(pathlib.Path(test_tmpdir).exists(),
                             f"{row}: its runner left its TMPDIR")
        # What a process killed outright could not remove (its runner's
        # directory, the directory of its tmux socket), the next one to make
        # a directory of its own there removes, as the next test's runner
        # does: once the last process that held it has closed it (a
        # process goes from the list of the running, its memory let go,
        # a moment before its files are).
        kept = [pathlib.Path(test_tmpdir)]
        if socket != "-":
            kept.append(pathlib.Path(socket).parent.parent)
        for directory in kept:
            self.assertTrue(directory.is_relative_to(paths.TEMPORARY_DIR), directory)

        def cleared_by_the_next():
            locks.release(*locks.claim(paths.TEMPORARY_DIR))
            return not any(directory.exists() for directory in kept)
        try:
            timeouts.until(cleared_by_the_next, timeouts.REAP, "the next runner clearing")
        except TimedOut:
            self.fail(f"{row}: left after the next runner's making of its own: "
                      f"{[str(d) for d in kept if d.exists()]}")
        if server_dir is not None:
            # What a server killed with its test left, the next clone of
            # its prefix removes.
            winelib.clone_prefix(prefix, "win32")
            self.assertFalse(server_dir.exists(), "its server's directory is left in /tmp")


class NothingLeftInTheTemporaryDirectory(unittest.TestCase):
    """A Wine run and a terminal console, each as a test runs them, with
    TMPDIR (and tmux's TMUX_TMPDIR) an empty directory of this test's own:
    neither Wine's server nor tmux keeps anything there, and what they
    kept in their own temporary directories (the server's in /tmp, tmux's
    in this Python's own) has gone once they are done."""

    @waits_on(timeouts.RUN, *consoles.waits(timeouts.START, timeouts.KEY_ENDS_THE_WAIT,
                                            console=consoles.TerminalConsole))
    def test_a_run_and_a_terminal_leave_nothing(self):
        given = paths.output_dir(self.id() + ".tmp", "win32")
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

    @waits_on(*consoles.waits(timeouts.START, timeouts.KEY_ENDS_THE_WAIT,
                              console=consoles.WindowConsole))
    def test_a_window_leaves_no_x_socket(self):
        # Its X server's socket and lock, in /tmp: gone with it, or another
        # server's since (the display number is free again).
        with winelib.WinePrefix(self, "win32") as wine:
            with consoles.WindowConsole(wine) as console:
                console.wait_reading()
                number = console.display.name.lstrip(":")
                kept = [pathlib.Path(f"/tmp/.X11-unix/X{number}"),
                        pathlib.Path(f"/tmp/.X{number}-lock")]
                ours = {path: os.stat(path).st_ino for path in kept if path.exists()}
                self.assertIn(kept[0], ours, "no socket of its X server to show")
                console.key("q")
                self.assertEqual(console.wait_exit().status, 0)
        for path, inode in ours.items():
            with contextlib.suppress(FileNotFoundError):
                self.assertNotEqual(os.stat(path).st_ino, inode, f"{path} is left")

    def test_a_tests_socket_fits_however_deep_the_build_tree(self):
        # A test binds a socket in a directory it makes in its TMPDIR (the
        # interrupted release's test does), from build trees of three
        # depths: one of 49 bytes (a clone in /var/tmp) once failed with
        # "AF_UNIX path too long".
        out = paths.output_dir(self.id(), "win32")
        (out / "socket_case.py").write_text(textwrap.dedent(f"""
            import pathlib, socket, sys, tempfile
            pathlib.Path(sys.argv[1]).write_text(tempfile.gettempdir())
            directory = tempfile.mkdtemp(prefix="d" * ({paths.SOCKET_DIR} - 8))
            with socket.socket(socket.AF_UNIX) as listener:
                listener.bind(str(pathlib.Path(directory) / ("s" * {paths.SOCKET_NAME})))
        """))
        base = pathlib.Path(tempfile.mkdtemp(dir="/tmp", prefix="dunmarro-depth-"))
        self.addCleanup(shutil.rmtree, base, ignore_errors=True)
        for depth in (30, 49, 90):
            binary_dir = base / ("b" * (depth - len(str(base)) - 1))
            self.assertEqual(len(str(binary_dir)), depth)
            with self.subTest(depth=depth):
                env = dict(os.environ, DUNMARRO_BINARY_DIR=str(binary_dir),
                           PYTHONPATH=os.pathsep.join([str(out), os.environ["PYTHONPATH"]]))
                given = out / f"tmpdir-{depth}"
                done = process.run([sys.executable, "-B", "-m", "harness.turns", "socket_case",
                                    given], env=env, check=False, limit=timeouts.COMMAND,
                                   log=out / f"case-{depth}.log")
                self.assertEqual(done.returncode, 0, done.output)
                # The tests' directory of the tree (in /tmp for one this
                # deep), where the test's TMPDIR was made, goes with its
                # last run: the one the test was given, not the one
                # harness.paths says it would be.
                tests_dir = pathlib.Path(given.read_text()).parent
                self.assertEqual(tests_dir, paths.temporary_dir_of(binary_dir))
                self.assertFalse(tests_dir.exists())

    def test_a_test_leaves_nothing_in_the_temporary_directory(self):
        # A test as CTest runs it, that makes a directory of its own in
        # its TMPDIR and one for tmux's sockets, and fails: both go with it.
        out = paths.output_dir(self.id(), "win32")
        (out / "failing_case.py").write_text(textwrap.dedent("""
            import pathlib, sys, tempfile
            from harness import wine
            pathlib.Path(sys.argv[1]).write_text(
                tempfile.mkdtemp(prefix="dunmarro-") + " " + str(wine.temporary_dir("tmux-1")))
            sys.exit(1)
        """))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(out), os.environ["PYTHONPATH"]]))
        done = process.run([sys.executable, "-B", "-m", "harness.turns", "failing_case",
                            out / "made"], env=env, check=False, limit=timeouts.COMMAND,
                           log=out / "case.log")
        self.assertEqual(done.returncode, 1, done.output)
        made = [pathlib.Path(path) for path in (out / "made").read_text().split()]
        for path in made:
            self.assertTrue(path.is_relative_to(paths.TEMPORARY_DIR), path)
        self.assertEqual([path for path in made if path.exists()], [])

    def test_a_test_ends_though_a_thread_of_its_own_goes_on(self):
        # A plain Python waits, in its shutdown, for every thread that is
        # not a daemon; a test run as CTest runs it ends as its cases do.
        out = paths.output_dir(self.id(), "win32")
        (out / "thread_case.py").write_text(textwrap.dedent("""
            import threading
            threading.Thread(target=threading.Event().wait).start()
            raise SystemExit(4)
        """))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(out), os.environ["PYTHONPATH"]]))
        done = process.run([sys.executable, "-B", "-m", "harness.turns", "thread_case"],
                           env=env, check=False, limit=timeouts.COMMAND, log=out / "case.log")
        self.assertEqual(done.returncode, 4, done.output)


if __name__ == "__main__":
    unittest.main()
