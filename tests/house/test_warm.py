"""The suite's warm interpreter (harness.warm) and the command CTest runs
for every Python test (harness/warm_run.py): a test handed over runs as
one started by its own runner would, its status, streams, directory,
environment and arguments its own; it ends, with all it started, when
its process at CTest is killed; the interpreter ends with the process it
serves; and with none serving, the command is the runner itself.
"""

import contextlib
import os
import pathlib
import signal
import sys
import tempfile
import textwrap
import unittest

from harness import paths, process, timeouts, warm_run
from house import processes
from house.processes import ALL_ENDED
from supervise import contain
from supervise.limits import TimedOut

CTEST_LABELS = ("harness",)

CLIENT = [sys.executable, "-B", "-S", str(paths.SOURCE_DIR / "harness" / "warm_run.py")]

# A test as the runner runs one: its first argument says how it ends.
SAMPLE = """\
import os, pathlib, signal, sys, time
from harness import process, timeouts
how = sys.argv[1]
print("cwd", os.getcwd())
print("argv", " ".join(sys.argv[1:]))
print("said", os.environ.get("DUNMARRO_SAMPLE_SAYS"))
print("read", sys.stdin.readline().strip())
print("to stderr", file=sys.stderr)
if how == "killed":
    sys.stdout.flush()
    os.kill(os.getpid(), signal.SIGKILL)
if how == "waits":
    import tempfile
    process.start(["sleep", f"{timeouts.BACKGROUND:g}"], limit=timeouts.BACKGROUND,
                  log=pathlib.Path(sys.argv[2]).with_suffix(".log"))
    pathlib.Path(sys.argv[2]).write_text(tempfile.gettempdir())
    time.sleep(timeouts.BACKGROUND)
sys.exit(int(how) if how.isdigit() else 0)
"""

# How the sample ends, and the runner's status then, as a shell gives it.
ENDINGS = {"0": 0, "3": 3, "77": 77, "killed": 128 + signal.SIGKILL}


def _ended(started):
    """wait_for_output's `ended` of a started process."""
    return lambda: None if started.running() else "ended"


class WarmInterpreter(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="warm-"))
        cls.socket = cls.dir / "warm" / "socket"
        if len(os.fsencode(cls.socket)) > warm_run.LONGEST_SOCKET_PATH:
            raise unittest.SkipTest(f"this TMPDIR is too deep for a socket: {cls.socket}")
        (cls.dir / "warm_sample.py").write_text(SAMPLE)
        cls.env = dict(os.environ, DUNMARRO_SAMPLE_SAYS="hello",
                       PYTHONPATH=os.pathsep.join([str(cls.dir), os.environ["PYTHONPATH"]]))
        cls.env[warm_run.SOCKET_VARIABLE] = str(cls.socket)
        # The process the interpreter serves, as it serves a ctest: once the
        # start has returned it waits, until the test ends it.
        cls.served = process.start(
            ["sh", "-c", '"$@" && exec sleep "$0"', f"{timeouts.BACKGROUND:g}", sys.executable,
             "-B", "-m", "harness.warm", "start"], env=cls.env, limit=timeouts.BACKGROUND,
            log=cls.dir / "served.log", cwd=paths.SOURCE_DIR)
        try:
            process.wait_for_output(cls.dir / "served.log", "warm: ", _ended(cls.served),
                                    timeouts.WARM_START, "the warm interpreter's start")
        except BaseException:
            cls.served.kill()
            raise
        cls.said = (cls.dir / "served.log").read_text()

    @classmethod
    def tearDownClass(cls):
        cls.served.kill()
        timeouts.until(lambda: not cls.socket.exists(), timeouts.REAP,
                       "the warm interpreter removing its socket")

    def client(self, name, *args, env=None):
        """Runs the sample through the command CTest runs: its Done."""
        stdin = self.dir / f"{name}.stdin"
        stdin.write_text("typed\n")
        with open(stdin) as typed:
            return process.run([*CLIENT, "warm_sample", *args], env=env or self.env,
                               cwd=self.dir, stdin=typed, limit=timeouts.COMMAND,
                               log=self.dir / f"{name}.log", capture=True, check=False)

    def test_a_test_handed_over_runs_as_its_own_runner_would_run_it(self):
        self.assertIn(f"warm: serving {self.socket}", self.said)
        cold = dict(self.env)
        del cold[warm_run.SOCKET_VARIABLE]
        for how, status in ENDINGS.items():
            for kind, env in (("warm", self.env), ("cold", cold)):
                with self.subTest(how=how, kind=kind):
                    done = self.client(f"{kind}-{how}", how, "and more", env=env)
                    self.assertEqual(done.returncode, status, done.stdout)
                    self.assertEqual(done.stdout.splitlines()[:4], [
                        f"cwd {self.dir}", f"argv {how} and more", "said hello", "read typed"])
                    self.assertIn("to stderr", (self.dir / f"{kind}-{how}.log").read_text())

    def test_the_test_runs_in_the_warm_interpreters_fork_and_ends_with_its_command(self):
        tag = processes.new_tag()
        started = self.dir / "started"
        with process.start([*CLIENT, "warm_sample", "waits", str(started)],
                           env=processes.tagged_env(tag, self.env), cwd=self.dir,
                           limit=timeouts.BACKGROUND, log=self.dir / "waits.log") as command:
            timeouts.until(lambda: started.exists() or not command.running(), timeouts.START,
                           "the sample's start")
            self.assertTrue(started.exists(), process.tail(self.dir / "waits.log"))
            # Started by no Python of the command's own: the warm one's.
            self.assertEqual(contain.descendants(command.pid), [])
            running = processes.tagged(tag)
            self.assertTrue(any(line.startswith("sleep") for line in running.values()),
                            running)
            # As CTest kills a test at its limit.
            os.kill(command.pid, signal.SIGKILL)
            command.wait()
            try:
                timeouts.until(lambda: not processes.tagged(tag), ALL_ENDED,
                               "the test's processes ending")
            except TimedOut:
                pass
            self.assertEqual(processes.tagged(tag), {})

    def test_a_signal_to_its_command_ends_the_test_before_the_command_ends(self):
        # As a Ctrl+C reaches ctest's tests, or make passes a SIGTERM on:
        # by the command's end, the test has ended all it started and its
        # runner has removed its TMPDIR, warm as cold, with the same status.
        cold = dict(self.env)
        del cold[warm_run.SOCKET_VARIABLE]
        statuses = {}
        for signum in (signal.SIGINT, signal.SIGTERM):
            for kind, env in (("warm", self.env), ("cold", cold)):
                with self.subTest(signal=signum.name, kind=kind):
                    tag = processes.new_tag()
                    started = self.dir / f"started-{kind}-{signum.name}"
                    with process.start([*CLIENT, "warm_sample", "waits", str(started)],
                                       env=processes.tagged_env(tag, env), cwd=self.dir,
                                       limit=timeouts.BACKGROUND,
                                       log=self.dir / f"{started.name}.log") as command:
                        timeouts.until(lambda: started.exists() and started.read_text()
                                       or not command.running(), timeouts.START,
                                       "the sample's start")
                        tmpdir = pathlib.Path(started.read_text())
                        self.assertTrue(tmpdir.is_dir(), tmpdir)
                        os.kill(command.pid, signum)
                        statuses[kind, signum] = command.wait()
                    self.assertEqual(processes.tagged(tag), {})
                    self.assertFalse(tmpdir.exists(), f"{kind}: the runner's TMPDIR is left")
            self.assertEqual(statuses["warm", signum], statuses["cold", signum])

    @unittest.skipUnless(os.geteuid() == 0, "another user is made as root only")
    def test_no_other_user_reaches_it(self):
        probe = textwrap.dedent(f"""
            import os, socket
            os.setgid(65534); os.setuid(65534)
            connection = socket.socket(socket.AF_UNIX)
            try:
                connection.connect({str(self.socket)!r})
            except PermissionError:
                raise SystemExit(0)
            raise SystemExit("connected")
        """)
        done = process.run([sys.executable, "-B", "-c", probe], limit=timeouts.COMMAND,
                           log=self.dir / "other-user.log", check=False)
        self.assertEqual(done.returncode, 0, process.tail(self.dir / "other-user.log"))


@contextlib.contextmanager
def _served(env, log):
    """A process that starts the warm interpreter and lives on, as a ctest
    does, for the `with`; the interpreter's start is said in `log`."""
    with process.start(["sh", "-c", '"$@" && exec sleep "$0"', f"{timeouts.BACKGROUND:g}",
                        sys.executable, "-B", "-m", "harness.warm", "start"],
                       env=env, limit=timeouts.BACKGROUND, log=log,
                       cwd=paths.SOURCE_DIR) as served:
        process.wait_for_output(log, "warm: ", _ended(served), timeouts.WARM_START,
                                "the warm interpreter's start")
        yield served


class Lifetime(unittest.TestCase):

    def test_it_ends_with_the_process_it_serves_and_takes_its_socket(self):
        directory = pathlib.Path(tempfile.mkdtemp(prefix="warm-"))
        socket_path = directory / "warm" / "socket"
        # What a killed interpreter left in the suite's shared directory.
        shared = socket_path.parent / "shared"
        (shared / "pki").mkdir(parents=True)
        env = dict(os.environ, **{warm_run.SOCKET_VARIABLE: str(socket_path)})
        log = directory / "served.log"
        with _served(env, log):
            self.assertTrue(socket_path.exists(), log.read_text())
            self.assertEqual(list(shared.iterdir()), [], "the shared directory is not made empty")
            self.assertEqual(shared.stat().st_mode & 0o777, 0o700)
            # A second start finds it, and starts no other.
            again = process.run([sys.executable, "-B", "-m", "harness.warm", "start"], env=env,
                                cwd=paths.SOURCE_DIR, limit=timeouts.COMMAND,
                                log=directory / "again.log", capture=True)
            self.assertEqual(again.stdout.strip(), f"warm: one already serves {socket_path}")
        timeouts.until(lambda: not socket_path.exists() and not shared.exists(), contain.ENDING,
                       "the warm interpreter's end, its socket and shared directory gone",
                       error=AssertionError)

    def test_sigterm_ends_it_and_takes_its_socket_and_shared_directory(self):
        # As the runner of make test's ctest sends it what is left, at
        # once as the ctest ends.
        directory = pathlib.Path(tempfile.mkdtemp(prefix="warm-"))
        socket_path = directory / "warm" / "socket"
        tag = processes.new_tag()
        env = processes.tagged_env(tag, {**os.environ,
                                         warm_run.SOCKET_VARIABLE: str(socket_path)})
        with _served(env, directory / "served.log"):
            shared = socket_path.parent / "shared"
            (shared / "made").write_text("a key, say")

            def the_interpreter_alone():
                # Once the start that made it, and the shell that ran the
                # start (now sleep), have gone on.
                found = [pid for pid, command in processes.tagged(tag).items()
                         if "harness.warm" in command]
                return found if len(found) == 1 else None

            interpreter, = timeouts.until(the_interpreter_alone, timeouts.COMMAND,
                                          "the warm interpreter, its start gone",
                                          error=AssertionError)
            os.kill(interpreter, signal.SIGTERM)
            timeouts.until(lambda: not socket_path.exists() and not shared.exists(),
                           contain.ENDING, "the end SIGTERM asks for, its socket and shared "
                           "directory gone", error=AssertionError)

    def test_a_socket_path_too_long_starts_nothing_and_the_tests_start_as_before(self):
        long_path = "/tmp/" + "d" * warm_run.LONGEST_SOCKET_PATH + "/socket"
        env = dict(os.environ, **{warm_run.SOCKET_VARIABLE: long_path})
        directory = pathlib.Path(tempfile.mkdtemp(prefix="warm-"))
        done = process.run([sys.executable, "-B", "-m", "harness.warm", "start"], env=env,
                           cwd=paths.SOURCE_DIR, limit=timeouts.COMMAND,
                           log=directory / "start.log", capture=True)
        self.assertIn("not started", done.stdout)
        self.assertFalse(pathlib.Path(long_path).parent.exists())


if __name__ == "__main__":
    unittest.main()
