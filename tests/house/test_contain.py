"""supervise.contain: a command run so that nothing it starts outlives it,
in each of its two ways: a PID namespace of the command's own, and a child
subreaper (where the kernel refuses the namespace, or --subreaper asks).

The commands are small shell scripts; what they start carries a variable of
the test's own (house.processes), by which the test finds it again."""

import functools
import os
import pathlib
import shlex
import shutil
import signal
import sys
import tempfile
import textwrap
import unittest

from harness import process, timeouts
from house import processes
from house.processes import ALL_ENDED, tagged
from supervise import contain, locks
from supervise.limits import TimedOut

CTEST_LABELS = ("harness",)

MODES = {"namespaces": (), "subreaper": ("--subreaper",)}


# A daemon, as tmux's and Wine's servers are: it leaves its parent, its
# process group and its session, and writes its id to $1 when it runs.
DAEMON = """setsid sh -c 'sleep 300 & echo $! > "$0"' "$1"; while [ ! -s "$1" ]; do sleep 0.05; done"""
# A daemon that SIGTERM does not end.
STUBBORN = """setsid sh -c 'trap "" TERM; echo $$ > "$0"; while :; do sleep 0.1; done' "$1" &
while [ ! -s "$1" ]; do sleep 0.05; done"""
# A command that takes each signal it gets off its queue as it comes, and
# writes them to argv[1] ("NAME:kernel" for a terminal's, "NAME:process"
# for one a process sent), and argv[2] once it waits; it ends argv[4]
# seconds after the last one, or after argv[3] seconds of nothing.
COUNTS_SIGNALS = """
import pathlib, signal, sys
got, waiting, patience, after = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
wanted = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
signal.pthread_sigmask(signal.SIG_BLOCK, wanted)
pathlib.Path(waiting).write_text("waiting")
seen = []
while info := signal.sigtimedwait(wanted, after if seen else patience):
    sender = "kernel" if info.si_code == 0x80 else "process"
    seen.append(f"{signal.Signals(info.si_signo).name}:{sender}")
    pathlib.Path(got).write_text(" ".join(seen))
"""


@functools.cache
def namespaces_allowed():
    """Whether the kernel gives this process's runners a PID namespace."""
    done = process.run([sys.executable, "-B", "-S", "-m", "supervise.contain", "--",
                        "readlink", "/proc/self/ns/pid"], capture=True, limit=timeouts.COMMAND,
                       log=pathlib.Path(tempfile.mkdtemp()) / "probe.log")
    shutil.rmtree(done.log.parent)
    return done.stdout.strip() != processes.pid_namespace()


class Contained(unittest.TestCase):

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-contain-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.tag = processes.new_tag()
        self.addCleanup(self.kill_tagged)

    def kill_tagged(self, tag=None):
        for pid in tagged(tag or self.tag):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    @staticmethod
    def runner(mode, options=()):
        return [sys.executable, "-B", "-S", "-m", "supervise.contain", *MODES[mode], *options,
                "--"]

    def argv(self, mode, script, *args, runner=()):
        return [*self.runner(mode, runner), "sh", "-c", script, "sh", *map(str, args)]

    def counting(self, mode, got, waiting):
        return [*self.runner(mode), sys.executable, "-B", "-c", COUNTS_SIGNALS, str(got),
                str(waiting), str(float(timeouts.COMMAND)), str(float(contain.GRACE))]

    def start(self, argv, **options):
        return process.start(argv, env=processes.tagged_env(self.tag), limit=timeouts.COMMAND,
                             log=self.dir / "runner.log", **options)

    def run_to_end(self, argv):
        return process.run(argv, env=processes.tagged_env(self.tag), check=False,
                           limit=timeouts.COMMAND, log=self.dir / "runner.log")

    def left(self):
        try:
            timeouts.until(lambda: not tagged(self.tag), ALL_ENDED, "the tagged processes ending")
        except TimedOut:
            pass
        return tagged(self.tag)

    def wait_for(self, path, runner):
        def written():
            if path.exists() and path.read_text().strip():
                return True
            if not runner.running():
                self.fail(f"the runner ended first: {process.tail(self.dir / 'runner.log')}")
            return False
        timeouts.until(written, timeouts.COMMAND, f"{path.name} written", error=AssertionError)

    def modes(self):
        """The ways a runner takes here: both, or the subreaper alone where
        the kernel refuses a namespace (the other shown as skipped)."""
        if namespaces_allowed():
            return list(MODES)
        with self.subTest("namespaces"):
            self.skipTest("the kernel refuses this process a PID namespace")
        return ["subreaper"]

    def test_the_status_is_the_commands(self):
        for mode in self.modes():
            with self.subTest(mode):
                for script, status in (("exit 0", 0), ("exit 3", 3), ("kill -TERM $$", 128 + 15),
                                       ("exec /nonexistent/program", 127)):
                    with self.subTest(script=script):
                        self.assertEqual(self.run_to_end(self.argv(mode, script)).returncode, status)

    def test_what_the_command_left_ends_with_it(self):
        for mode in self.modes():
            with self.subTest(mode):
                for name, script in (("a daemon", DAEMON), ("one that SIGTERM does not end", STUBBORN)):
                    with self.subTest(name):
                        pid_file = self.dir / f"{mode}-{name}.pid"
                        done = self.run_to_end(self.argv(mode, script, pid_file))
                        self.assertEqual(done.returncode, 0, done.output)
                        self.assertTrue(pid_file.read_text().strip(), "the daemon never ran")
                        self.assertEqual(self.left(), {})

    def test_signals_reach_the_command_once(self):
        for mode in self.modes():
            with self.subTest(mode):
                for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
                    with self.subTest(signal=signum.name):
                        got, waiting = self.dir / f"{mode}-{signum.name}", self.dir / "waiting"
                        waiting.unlink(missing_ok=True)
                        with self.start(self.counting(mode, got, waiting)) as runner:
                            self.wait_for(waiting, runner)
                            os.kill(runner.pid, signum)
                            self.wait_for(got, runner)
                            runner.wait()
                        self.assertEqual(got.read_text().split(), [f"{signum.name}:process"])

    def test_ctrl_c_on_its_terminal_reaches_the_command_once(self):
        # The terminal sends it to the whole foreground group, the command
        # included: passed on as well, the command would have it twice.
        for mode in self.modes():
            with self.subTest(mode):
                got, waiting = self.dir / f"{mode}-ctrl-c", self.dir / f"{mode}-waiting"
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                with self.start(["setsid", "--ctty", "--wait", *self.counting(mode, got, waiting)],
                                stdin=slave) as runner:
                    os.close(slave)
                    self.wait_for(waiting, runner)
                    os.write(master, b"\x03")
                    self.wait_for(got, runner)
                    runner.wait()
                self.assertEqual(got.read_text().split(), ["SIGINT:kernel"])

    def test_the_terminal_comes_back_to_its_group(self):
        # A command that gives its terminal to a group of its own, as make
        # run gives it to the tool's, and ends without handing it back: the
        # shell that ran the runner has it again once the runner ends.
        take = ("import os, signal; signal.signal(signal.SIGTTOU, signal.SIG_IGN); "
                "os.setpgid(0, 0); os.tcsetpgrp(0, os.getpgrp())")
        for mode in self.modes():
            with self.subTest(mode):
                groups = self.dir / f"{mode}-groups"
                runner = shlex.join([*self.runner(mode), sys.executable, "-c", take])
                # The runner's status too: one that failed before its
                # command took the terminal would leave it where it was.
                script = (f"{runner}; echo $? $(cut -d' ' -f5,8 /proc/self/stat) "
                          f"> {shlex.quote(str(groups))}")
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                with self.start(["setsid", "--ctty", "--wait", "sh", "-c", script],
                                stdin=slave) as shell:
                    os.close(slave)
                    self.assertEqual(shell.wait(), 0, process.tail(self.dir / "runner.log"))
                status, group, foreground = groups.read_text().split()
                self.assertEqual(status, "0", process.tail(self.dir / "runner.log"))
                self.assertEqual(foreground, group, "the terminal is left to the command's group")

    def test_its_parents_end_ends_it(self):
        # As a test goes when the ctest that started it is killed.
        for mode in self.modes():
            with self.subTest(mode):
                pid_file = self.dir / f"{mode}.pid"
                runner = shlex.join(self.argv(mode, DAEMON + "; sleep 300", pid_file))
                with self.start(["sh", "-c", f"{runner} & wait"]) as parent:
                    self.wait_for(pid_file, parent)
                    os.kill(parent.pid, signal.SIGKILL)
                    # Looked at before the parent's group is killed on the
                    # way out of the with, the runner with it.
                    self.assertEqual(self.left(), {})

    def test_a_killed_runner(self):
        for mode in self.modes():
            with self.subTest(mode):
                pid_file = self.dir / f"{mode}.pid"
                with self.start(self.argv(mode, DAEMON + "; sleep 300", pid_file)) as runner:
                    self.wait_for(pid_file, runner)
                    os.kill(runner.pid, signal.SIGKILL)
                    runner.wait()
                if mode == "namespaces":
                    # The kernel ends the namespace, and all in it.
                    self.assertEqual(self.left(), {})
                else:
                    # Not covered under a subreaper: the daemon goes on, handed
                    # to the subreaper above (docs/testing.md).
                    self.assertIn(int(pid_file.read_text()), tagged(self.tag))
                    self.kill_tagged()

    def test_a_refused_namespace_is_run_under_a_subreaper(self):
        # As in a container whose seccomp filter refuses unshare.
        refusing = textwrap.dedent("""
            import sys
            from supervise import contain
            class Refusing:
                def __getattr__(self, name):
                    return getattr(real, name)
                @staticmethod
                def unshare(flags):
                    return -1
            real, contain._libc = contain._libc, Refusing()
            sys.exit(contain.main(sys.argv[1:]))
        """)
        pid_file, namespace = self.dir / "daemon.pid", self.dir / "namespace"
        script = DAEMON + f'; readlink /proc/self/ns/pid > "{namespace}"; exit 5'
        done = process.run([sys.executable, "-B", "-c", refusing, "--", "sh", "-c", script, "sh",
                            pid_file], env=processes.tagged_env(self.tag), check=False,
                           limit=timeouts.COMMAND, log=self.dir / "refused.log")
        self.assertEqual(done.returncode, 5, done.output)
        self.assertEqual(namespace.read_text().strip(), processes.pid_namespace())
        self.assertEqual(self.left(), {})

    def test_its_temporary_directory_goes_with_it(self):
        parent = self.dir / "tmp"
        made = self.dir / "made"
        done = self.run_to_end(self.argv("subreaper", f'echo "$TMPDIR" > "{made}"; '
                                         'touch "$TMPDIR/kept"', runner=("--tmp", parent)))
        self.assertEqual(done.returncode, 0, done.output)
        given = pathlib.Path(made.read_text().strip())
        self.assertEqual(given.parent, parent)
        self.assertFalse(given.exists())
        # A killed runner's goes with the next runner's making of its own;
        # a runner's that still runs stays.
        script = f'echo "$TMPDIR" > "{made}"; sleep 300'
        with self.start(self.argv("subreaper", script, runner=("--tmp", parent))) as killed:
            self.wait_for(made, killed)
            left_by_killed = pathlib.Path(made.read_text().strip())
            os.kill(killed.pid, signal.SIGKILL)
            killed.wait()
        self.kill_tagged()
        made.unlink()
        with self.start(self.argv("subreaper", script, runner=("--tmp", parent))) as running:
            self.wait_for(made, running)
            live = pathlib.Path(made.read_text().strip())
            self.assertFalse(left_by_killed.exists(), "a killed runner's directory is left")
            path, fd = locks.claim(parent)
            locks.release(path, fd)
            self.assertTrue(live.is_dir(), "a running runner's directory was taken")

    def told(self, fifo, runner):
        """Whether a line went to `fifo`, which `runner`'s command waits to
        read (False while it has not opened it yet)."""
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # no reader yet
            if not runner.running():
                self.fail(f"the runner ended first: {process.tail(self.dir / 'runner.log')}")
            return False
        try:
            os.write(fd, b"end\n")
        finally:
            os.close(fd)
        return True

    def test_its_end_takes_what_runners_killed_meanwhile_left_beside_it(self):
        # As make test's runner of ctest outlives the tests' runners that its
        # end kills: nothing after them makes a directory there.
        parent = self.dir / "tmp"
        outer_made, inner_made, go = self.dir / "outer", self.dir / "inner", self.dir / "go"
        os.mkfifo(go)
        waits = f'echo "$TMPDIR" > "{outer_made}"; read line < "{go}"'
        with self.start(self.argv("subreaper", waits, runner=("--tmp", parent))) as outer:
            self.wait_for(outer_made, outer)
            inner_tag = processes.new_tag()
            script = f'echo "$TMPDIR" > "{inner_made}"; exec sleep 300'
            with process.start(self.argv("subreaper", script, runner=("--tmp", parent)),
                               env=processes.tagged_env(inner_tag), limit=timeouts.COMMAND,
                               log=self.dir / "killed.log") as killed:
                self.wait_for(inner_made, killed)
                os.kill(killed.pid, signal.SIGKILL)
                killed.wait()
            self.kill_tagged(inner_tag)  # its command, handed up
            left = pathlib.Path(inner_made.read_text().strip())
            self.assertTrue(left.is_dir(), "the killed runner's directory went with it")
            timeouts.until(lambda: self.told(go, outer), timeouts.COMMAND,
                           "the outer runner's command told to end", error=AssertionError)
            self.assertEqual(outer.wait(), 0, process.tail(self.dir / "runner.log"))
        self.assertFalse(left.exists(), "a killed runner's directory outlived the last runner")
        self.assertFalse(parent.exists(), "the runners' directory outlived the last runner")


if __name__ == "__main__":
    unittest.main()
