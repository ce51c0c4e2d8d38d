"""scripts/cpu_by_program.py: each program's CPU seconds, from the
kernel's events, under the name a reader knows it by."""

import importlib.util
import os
import pathlib
import shutil
import sys
import tempfile
import textwrap
import unittest

from harness import paths, process, timeouts

CTEST_LABELS = ("harness",)


def _tool():
    spec = importlib.util.spec_from_file_location(
        "cpu_by_program", paths.SOURCE_DIR / "scripts" / "cpu_by_program.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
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

# A Python that burns 0.3 s itself, forks a child that burns 0.5 s, and
# starts a daemon that leaves its group and session and burns 0.1 s: the
# command waits for the daemon's end by the file it writes.
FAMILY = textwrap.dedent("""
    import os, subprocess, sys, time
    burn, done = sys.argv[1], sys.argv[2]
    exec(burn.replace("float(sys.argv[1])", "0.3"))
    child = os.fork()
    if child == 0:
        exec(burn.replace("float(sys.argv[1])", "0.5"))
        os._exit(0)
    os.waitpid(child, 0)
    subprocess.Popen(["setsid", "sh", "-c", '"$2" -B -c "$0" 0.1; echo > "$1"', burn, done,
                      sys.executable])
    while not os.path.exists(done):
        time.sleep(0.01)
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


class CountedByTheKernel(unittest.TestCase):

    def setUp(self):
        try:
            self.listener = cpu_by_program.Listener()
        except cpu_by_program.Refused as refused:
            self.skipTest(f"the kernel tells this process nothing: {refused}")
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-cpu-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_each_process_its_own_cpu_under_its_programs_name(self):
        done = process.run([sys.executable, "-B", "-c", FAMILY, BURN, self.dir / "done"],
                           limit=timeouts.COMMAND, log=self.dir / "family.log")
        self.listener.stop()
        rows = self.listener.table(paths.SOURCE_DIR)
        self.assertEqual(done.returncode, 0)
        # The command and the daemon's Python, started for "python3 -c";
        # the fork apart, under its parent's name; the daemon's shell by
        # the kernel's name for it.
        cpu, processes, started = rows["python3 -c"]
        self.assertEqual((processes, started), (2, 2), rows)
        self.assertGreaterEqual(cpu, 0.4)
        cpu, processes, started = rows["python3 -c (fork)"]
        self.assertEqual((processes, started), (1, 0), rows)
        self.assertGreaterEqual(cpu, 0.5)
        # The fork's burn is its own, not its parent's.
        self.assertLess(rows["python3 -c"][0], 0.4 + 0.5)
        # The daemon's shell (setsid, then sh in the same process).
        self.assertEqual(rows["sh"][1:], [1, 2], rows)
        # Nothing of this test's own, nor of the machine's other work.
        self.assertEqual(sorted(rows), ["python3 -c", "python3 -c (fork)", "sh"])


if __name__ == "__main__":
    unittest.main()
