"""scripts/cpu_by_program.py: each program's CPU seconds, from the
kernel's events, under the name a reader knows it by."""

import importlib.util
import pathlib
import re
import shutil
import sys
import tempfile
import textwrap
import unittest

from harness import paths, process, timeouts

# The kernel tells its process events only to a listener in its first PID
# namespace: the test's runner is a subreaper (harness.turns --subreaper).
CTEST_LABELS = ("harness", "kernel_events")


def _tool():
    found = importlib.util.spec_from_file_location(
        "cpu_by_program", paths.SOURCE_DIR / "scripts" / "cpu_by_program.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


cpu_by_program = _tool()

# Burns CPU for argv[1] seconds of its own (the kernel's count, as
# process_time reads it).
BURN = textwrap.dedent("""
    import sys, time
    until = time.process_time() + float(sys.argv[1])
    while time.process_time() < until:
        pass
""")

# A Python that burns 0.3 s itself, runs a function that burns 0.5 s in
# a fork of its own (as harness.turns runs a test: supervise.contain, here
# its subreaper, one fork), and starts a daemon that leaves its session
# and burns 0.1 s; it waits for the daemon's end by the pipe the daemon
# holds.
FAMILY = textwrap.dedent("""
    import pathlib, sys
    from harness import process, timeouts
    from supervise import contain
    burn, log = sys.argv[1], sys.argv[2]
    exec(burn.replace("float(sys.argv[1])", "0.3"))
    contain.run(lambda: exec(burn.replace("float(sys.argv[1])", "0.5")), namespace=False)
    with process.start(["sh", "-c", 'setsid "$1" -B -c "$0" 0.1 &', burn, sys.executable],
                       stdout=process.PIPE, limit=timeouts.COMMAND, log=log) as shell:
        shell.stdout.read()
""")


class ProgramNames(unittest.TestCase):

    def test_a_python_by_its_module_or_script_and_any_other_by_none(self):
        source = pathlib.Path("/src")
        for argv, name in (
                (["/usr/bin/python3", "-B", "-m", "harness.turns", "house.unit", "-v"],
                 "python3 -m harness.turns"),
                (["python3", "-mrelease", "dist"], "python3 -m release"),
                (["python3", "-X", "importtime", "-W", "error", "-m", "release"],
                 "python3 -m release"),
                (["/usr/bin/python3.11", "-B", "/src/tests/release/token_fixture.py", "-m"],
                 "python3 tests/release/token_fixture.py"),
                (["python3", "/tmp/run-1/bin/dpkg", "-l"], "python3 dpkg"),
                (["python3", "-B", "-c", "import sys", "-m", "x"], "python3 -c"),
                (["python3", "-Bc", "pass"], "python3 -c"),
                (["python3"], "python3"),
                (["sh", "-c", "python3 -m release"], None),
                (["/usr/bin/wineserver64", "-f"], None)):
            with self.subTest(argv=argv):
                self.assertEqual(cpu_by_program.program_name(argv, source), name)


ME, OTHER = 50, 60
SECOND = 1_000_000_000
TURNS = ["/usr/bin/python3", "-B", "-m", "harness.turns", "house.unit"]
# What the kernel told, as a Listener keeps it: forks (stamp, parent,
# child), execs (stamp, pid, argv), thread ends (stamp, thread, process,
# the kernel's name, CPU seconds); and the table it gives.
TOLD = {
    "a child's fork told before its parent's": (
        [(10, 100, 101), (20, ME, 100)], [(9, 100, TURNS)],
        [(30, 101, 101, "python3", 1.0), (31, 100, 100, "python3", 0.5)],
        {"python3 -m harness.turns": [0.5, 1, 1], "python3 -m harness.turns (fork)": [1.0, 1, 0]}),
    "an exec told before its fork": (
        [(10, ME, 100)], [(9, 100, ["/bin/sh", "-c", "x"])], [(30, 100, 100, "sh", 0.25)],
        {"sh": [0.25, 1, 1]}),
    "a pid given out again, to a process of the machine's": (
        [(10, ME, 100), (5 * SECOND, OTHER, 100)], [(11, 100, ["sh"])],
        [(20, 100, 100, "sh", 0.1), (6 * SECOND, 100, 100, "make", 9.0)],
        {"sh": [0.1, 1, 1]}),
    "threads counted with their process, by its main thread's name": (
        [(10, ME, 100)], [(11, 100, ["/usr/lib/wine/wineserver64"])],
        [(20, 100, 100, "wineserver64", 0.3), (21, 102, 100, "worker", 0.2)],
        {"wineserver64": [0.5, 1, 1]}),
    "a daemon handed to init is still the command's; the machine's others are not": (
        [(10, ME, 100), (11, 100, 101), (12, OTHER, 200)], [(13, 101, ["Xvfb", ":1"])],
        [(20, 100, 100, "sh", 0.0), (40, 101, 101, "Xvfb", 2.0), (41, 200, 200, "make", 7.0)],
        {"sh": [0.0, 1, 0], "Xvfb": [2.0, 1, 1]}),
    "a process that has not ended is left out": (
        [(10, ME, 100), (11, 100, 101)], [], [(20, 100, 100, "sh", 0.1)], {"sh": [0.1, 1, 0]}),
}


class TheTable(unittest.TestCase):

    def test_what_the_kernel_told_by_program(self):
        for case, (forks, execs, ends, table) in TOLD.items():
            with self.subTest(case):
                listener = object.__new__(cpu_by_program.Listener)
                listener.me, listener.lost = ME, 0
                listener.forks, listener.execs, listener.ends = forks, execs, ends
                rows = {name: [round(row[0], 6), *row[1:]]
                        for name, row in listener.table(pathlib.Path("/src")).items()}
                self.assertEqual(rows, table)


class CountedByTheKernel(unittest.TestCase):

    def setUp(self):
        try:
            self.listener = cpu_by_program.Listener()
        except cpu_by_program.Refused as refused:
            self.skipTest(f"the kernel tells this process nothing: {refused} (under make "
                          "test's PID namespace, say: `ctest --preset windows -R "
                          "cpu_by_program` from a shell runs it)")
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-cpu-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_each_process_its_own_cpu_under_its_programs_name(self):
        done = process.run([sys.executable, "-B", "-c", FAMILY, BURN, self.dir / "shell.log"],
                           limit=timeouts.COMMAND, log=self.dir / "family.log")
        self.listener.stop()
        rows = self.listener.table(paths.SOURCE_DIR)
        self.assertEqual(done.returncode, 0)
        # The command and the daemon's Python (started for setsid, then
        # for Python), under "python3 -c"; the fork apart, under its
        # parent's name; the shell by the kernel's name for it.
        cpu, processes, started = rows["python3 -c"]
        self.assertEqual((processes, started), (2, 3), rows)
        self.assertGreaterEqual(cpu, 0.3 + 0.1)
        cpu, processes, started = rows["python3 -c (fork)"]
        self.assertEqual((processes, started), (1, 0), rows)
        self.assertGreaterEqual(cpu, 0.5)
        # The fork's burn is its own, not its parent's.
        self.assertLess(rows["python3 -c"][0], 0.4 + 0.5)
        self.assertEqual(rows["sh"][1:], [1, 1], rows)
        # Nothing of this test's own, nor of the machine's other work.
        self.assertEqual(sorted(rows), ["python3 -c", "python3 -c (fork)", "sh"])

    def test_a_daemon_the_command_left_behind_is_in_its_rusage(self):
        # The command ends once its daemon, in a session of its own (out of
        # the group that the process function ends with the command), has
        # burnt 0.5 s and says so; the daemon, handed up to the tool, ends
        # just after the command, as the suite's warm interpreter lives on
        # after its ctest for a moment. It burns before it lets the command
        # end: burnt after, it took more than SERVER_ENDS on two cores the
        # suite kept busy, and the tool rightly left it out.
        burn = (BURN.replace("float(sys.argv[1])", "0.5")
                + "\nimport os; print('out', flush=True); os.close(1)\n")
        done = process.run(
            [sys.executable, "-B", paths.SOURCE_DIR / "scripts" / "cpu_by_program.py",
             "--log", self.dir / "tool.log", "--", "sh", "-c",
             '{ setsid "$1" -B -c "$0" </dev/null 2>/dev/null & } | head -c 1 >/dev/null',
             burn, sys.executable],
            limit=timeouts.COMMAND, log=self.dir / "run.log", capture=True)
        rusage = re.search(r"CPU by the command's rusage ([0-9.]+) s", done.stdout)
        self.assertIsNotNone(rusage, done.stdout)
        self.assertGreaterEqual(float(rusage.group(1)), 0.5, done.stdout)


if __name__ == "__main__":
    unittest.main()
