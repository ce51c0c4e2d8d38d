"""The suite among neighbours: it counts the CPUs it may use (affinity and
a cgroup's quota, never the machine's load), the suites that share those
CPUs take turns."""

import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
import unittest

from harness import cpus, paths, process, timeouts, turns
from house import processes

CTEST_LABELS = ("harness",)

# A wait in these tests that is meant to run out.
SHORT = timeouts.Limit("SAMPLE", 0.3)


def _mountinfo(*mounts):
    """A mountinfo text of cgroup mounts: (kind, options, root, point) each."""
    lines = [f"{30 + i} 1 0:{40 + i} {root} {point} rw,relatime shared:{i} - {kind} {kind} "
             f"rw,{options}" for i, (kind, options, root, point) in enumerate(mounts)]
    return "\n".join(["22 1 254:0 / / rw,relatime - ext4 /dev/vda rw"] + lines) + "\n"


# Each case: the process's /proc/self/cgroup, its cgroup mounts, the files
# of the cgroup tree (relative to the fake root), and the quota they give.
V1_MOUNTS = (("cgroup", "cpu,cpuacct", "/", "/sys/fs/cgroup/cpu,cpuacct"),
             ("cgroup", "memory", "/", "/sys/fs/cgroup/memory"))
V2_MOUNT = (("cgroup2", "nsdelegate", "/", "/sys/fs/cgroup"),)
QUOTAS = {
    "v2 without a quota": ("0::/user.slice\n", V2_MOUNT,
                           {"sys/fs/cgroup/user.slice/cpu.max": "max 100000\n"}, None),
    "v2 quota of one and a half CPUs": ("0::/ci/job\n", V2_MOUNT,
                                        {"sys/fs/cgroup/ci/job/cpu.max": "150000 100000\n",
                                         "sys/fs/cgroup/ci/cpu.max": "max 100000\n"}, 1.5),
    # A quota set on a cgroup above the process's own still binds it.
    "v2 quota on the parent": ("0::/ci/job\n", V2_MOUNT,
                               {"sys/fs/cgroup/ci/job/cpu.max": "max 100000\n",
                                "sys/fs/cgroup/ci/cpu.max": "200000 100000\n",
                                "sys/fs/cgroup/cpu.max": "400000 100000\n"}, 2.0),
    # A container's own cgroup is the top of its mount (a cgroup namespace).
    "v2 seen from inside a container": ("0::/\n", V2_MOUNT,
                                        {"sys/fs/cgroup/cpu.max": "300000 100000\n"}, 3.0),
    "v1 quota": ("5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n",
                 (("cgroup", "cpu,cpuacct", "/docker/abc", "/sys/fs/cgroup/cpu,cpuacct"),),
                 {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us": "50000\n",
                  "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us": "100000\n"}, 0.5),
    "v1 without a quota": ("4:cpu,cpuacct:/build\n", V1_MOUNTS,
                           {"sys/fs/cgroup/cpu,cpuacct/build/cpu.cfs_quota_us": "-1\n",
                            "sys/fs/cgroup/cpu,cpuacct/build/cpu.cfs_period_us": "100000\n",
                            "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us": "-1\n",
                            "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us": "100000\n"}, None),
    # The process's cgroup in another hierarchy is not its CPU cgroup, even
    # where the CPU hierarchy has a cgroup of that name with a quota.
    "v1 cgroup of the memory hierarchy": (
        "5:memory:/build\n4:cpu,cpuacct:/\n", V1_MOUNTS,
        {"sys/fs/cgroup/cpu,cpuacct/build/cpu.cfs_quota_us": "100000\n",
         "sys/fs/cgroup/cpu,cpuacct/build/cpu.cfs_period_us": "100000\n",
         "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us": "-1\n",
         "sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us": "100000\n"}, None),
}


class CpusOfTheSuite(unittest.TestCase):
    """How many CPUs the suite has, and so how many tests run at a time."""

    def tree(self, case):
        cgroup, mounts, files, _ = QUOTAS[case]
        top = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-cgroups-"))
        self.addCleanup(shutil.rmtree, top)
        proc = top / "proc"
        proc.mkdir()
        (proc / "cgroup").write_text(cgroup)
        (proc / "mountinfo").write_text(_mountinfo(*mounts))
        for name, text in files.items():
            (top / name).parent.mkdir(parents=True, exist_ok=True)
            (top / name).write_text(text)
        return proc, top

    def test_a_cgroups_cpu_quota_bounds_the_cpus(self):
        mine = len(os.sched_getaffinity(0))
        for case, (_, _, _, expected) in QUOTAS.items():
            with self.subTest(case):
                proc, root = self.tree(case)
                self.assertEqual(cpus.quota(proc, root), expected)
                # A part of a CPU is one; never more than the affinity allows.
                whole = mine if expected is None else min(mine, -(-expected // 1))
                self.assertEqual(cpus.usable(proc, root), whole)

    def test_the_cpus_this_process_may_run_on_count_not_the_machines(self):
        # As taskset pins a suite: two CPUs, whatever the machine has.
        before = os.sched_getaffinity(0)
        if len(before) < 2:
            self.skipTest("this process may run on one CPU only")
        pinned = sorted(before)[-2:]
        os.sched_setaffinity(0, pinned)
        self.addCleanup(os.sched_setaffinity, 0, before)
        share = cpus.quota()
        expected = 2 if share is None else min(2, max(1, -(-share // 1)))
        self.assertEqual(cpus.usable(), expected)
        self.assertEqual(cpus.tests_at_a_time(), expected * cpus.TESTS_PER_CPU)
        self.assertEqual(cpus.cpu_set_name(), f"{pinned[0]}-{pinned[1]}"
                         if pinned[1] == pinned[0] + 1 else f"{pinned[0]},{pinned[1]}")

    def test_a_cpu_set_is_named_by_its_runs(self):
        for numbers, name in (([3], "3"), ([13, 14], "13-14"), ([0, 1, 2, 3], "0-3"),
                              ([4, 0, 2, 3], "0,2-4"), ([1, 3, 5], "1,3,5"),
                              ([0, 1, 2, 8, 13, 14], "0-2,8,13-14")):
            with self.subTest(numbers):
                self.assertEqual(cpus.cpu_set_name(numbers), name)


# A program that holds one turn of a pool and says so, until it is killed.
HOLDER = """
import pathlib, sys, time
from harness import timeouts, turns
fd = turns.take(pathlib.Path(sys.argv[1]), "tests", 1, timeouts.COMMAND)
print("held" if fd is not None else "none", flush=True)
time.sleep(timeouts.COMMAND)
"""

# A module run by harness.turns: it reports its arguments and the turns
# held in the pool while it runs, then exits with status 3.
REPORTER = """
import fcntl, json, os, sys
from harness import turns
pool = turns.pool()
held = []
for path in sorted(pool.iterdir()):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        held.append(path.name.split(".")[0])
    os.close(fd)
print(json.dumps({"argv": sys.argv[1:], "main": __name__, "held": sorted(held),
                  "pid namespace": os.readlink("/proc/self/ns/pid")}))
sys.exit(3)
"""


class SuitesTakeTurns(unittest.TestCase):
    """The pool that the suites on the same CPUs share."""

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-turns-"))
        self.addCleanup(shutil.rmtree, self.dir)

    def close_later(self, fd):
        if fd is not None:
            self.addCleanup(os.close, fd)
        return fd

    def test_no_more_turns_than_slots_and_a_freed_one_is_taken(self):
        pool = turns.pool("13-14", pools=self.dir)
        self.assertNotEqual(pool, turns.pool("0-14", pools=self.dir))
        first = turns.take(pool, "tests", 2, SHORT)
        second = self.close_later(turns.take(pool, "tests", 2, SHORT))
        self.assertIsNotNone(first)
        self.assertIsNotNone(second)
        # Another kind of turn is a pool of its own.
        self.assertIsNotNone(self.close_later(turns.take(pool, "cpu", 1, SHORT)))
        said = []
        started = time.monotonic()
        self.assertIsNone(turns.take(pool, "tests", 2, SHORT, say=said.append))
        self.assertGreaterEqual(time.monotonic() - started, SHORT)
        self.assertEqual(len(said), 1)
        self.assertIn("waiting for a turn", said[0])
        os.close(first)
        self.assertIsNotNone(self.close_later(turns.take(pool, "tests", 2, SHORT)))

    def test_a_turn_held_by_another_process_ends_with_it(self):
        pool = turns.pool("0", pools=self.dir)
        env = dict(os.environ, PYTHONPATH=str(paths.SOURCE_DIR))
        log = self.dir / "holder.log"
        with process.start([sys.executable, "-B", "-c", HOLDER, pool], limit=timeouts.COMMAND,
                           log=log, env=env) as holder:
            def said():
                running = holder.running()
                text = log.read_text().strip()
                self.assertTrue(text or running, "the holder ended saying nothing")
                return text

            self.assertEqual(timeouts.until(said, timeouts.START, "the holder's answer",
                                            error=AssertionError), "held", process.tail(log))
            self.assertIsNone(turns.take(pool, "tests", 1, SHORT))
        # Killed, as CTest kills a test that ran out of time.
        self.assertIsNotNone(self.close_later(turns.take(pool, "tests", 1, SHORT)))

    def test_the_module_runs_as_main_with_its_arguments_and_status_once_it_has_turns(self):
        (self.dir / "reporter.py").write_text(REPORTER)
        # The pool in this test's TMPDIR: not the one this test's own turns
        # are in, which harness.turns tells the tests it starts.
        env = dict(os.environ, PYTHONPATH=str(paths.SOURCE_DIR), TMPDIR=str(self.dir))
        env.pop(turns.POOLS_VARIABLE, None)
        env.pop(turns.TAKEN_VARIABLE, None)
        for options, held in (([], ["tests"]), (["--cpu"], ["cpu", "tests"]),
                              (["--subreaper", "--cpu"], ["cpu", "tests"])):
            with self.subTest(options=options):
                done = process.run([sys.executable, "-B", "-m", "harness.turns", *options,
                                    "reporter", "-v", "a b"],
                                   limit=timeouts.COMMAND, log=self.dir / "reporter.log",
                                   capture=True, check=False, env=env, cwd=self.dir)
                self.assertEqual(done.returncode, 3, process.tail(done.log))
                report = json.loads(done.stdout)
                namespace = report.pop("pid namespace")
                self.assertEqual(report,
                                 {"argv": ["-v", "a b"], "main": "__main__", "held": held})
                if "--subreaper" in options:
                    # Under the subreaper, in this test's own namespace.
                    self.assertEqual(namespace, processes.pid_namespace())
        # A test that a test starts runs in its starter's turn: it takes
        # none of its own in the pool its starter has its turns in.
        pools = str(self.dir / "dunmarro-turns")
        started_by_a_test = dict(env, **{turns.POOLS_VARIABLE: pools, turns.TAKEN_VARIABLE: pools})
        done = process.run([sys.executable, "-B", "-m", "harness.turns", "--cpu", "reporter"],
                           limit=timeouts.COMMAND, log=self.dir / "reporter.log", capture=True,
                           check=False, env=started_by_a_test, cwd=self.dir)
        self.assertEqual(done.returncode, 3, process.tail(done.log))
        self.assertEqual(json.loads(done.stdout)["held"], [], process.tail(done.log))
