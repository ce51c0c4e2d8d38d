"""The prefixes the tests run in: clones of one base prefix per kind of
Windows. What a test does in its clone (plant and remove markers, write files
in the Windows directory, append to win.ini, write the registry) stays in
that clone: the base, and every other clone, are left as they were."""

import contextlib
import hashlib
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import unittest
from unittest import mock

from harness import paths, process, product, timeouts, wine as winelib
from house.discover import waits_on

CTEST_LABELS = ("wine",)
ON_WINE = True
# Two clones side by side, four runs in them, and their servers stopped
# midway.
CTEST_TIMEOUT = timeouts.outer(*2 * winelib.WinePrefix.WAITS, 4 * timeouts.RUN,
                               2 * timeouts.COMMAND)

WRITES = ("echo planted> C:\\windows\\" + product.MARKER_NAME
          + " & echo written> C:\\windows\\written.txt"
          + " & echo appended>> C:\\windows\\win.ini")
REGISTRY_KEY = "DunmarroIsolationProbe"


def fingerprint(root):
    """Every entry under `root` with what an in-place change would alter:
    its inode, type and permissions, size and modification time. (Not the
    link count or change time: every clone made or removed alters those.)"""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(directory, name)
            st = os.lstat(path)
            found[os.path.relpath(path, root)] = (st.st_ino, st.st_mode, st.st_size,
                                                  st.st_mtime_ns)
    st = os.lstat(root)
    found["."] = (st.st_ino, st.st_mode, st.st_size, st.st_mtime_ns)
    return found


def digests(root):
    """The contents of the files that Wine and these writes rewrite."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest()
            for p in winelib.rewritten_files(root)}


class SharedBasePrefix(unittest.TestCase):

    def test_what_a_test_does_in_its_clone_stays_there(self):
        with winelib.BasePrefix().locked() as base:
            before, before_digests = fingerprint(base), digests(base)
            self.assertIn(f"#arch={winelib.ARCH}",
                          (base / "system.reg").read_text(errors="replace"))

            with winelib.WinePrefix(self.id() + ".a") as a, winelib.WinePrefix(self.id() + ".b") as b:
                self.assertEqual(os.stat(a.path / "drive_c" / "windows" / "win.ini").st_nlink, 1,
                                 "win.ini is shared with the base")
                # Two clones side by side: a marker in one is not in the other.
                a.plant_marker()
                self.assertEqual(b.run().status, 0)
                self.assertTrue(a.marker.exists(), "a run in one clone removed another's marker")
                self.assertEqual(a.run().status, 0)
                self.assertFalse(a.marker.exists())

                # Windows programs writing into the clone's Windows directory
                # and registry, new files and existing ones alike.
                for argv in (["/c", WRITES],
                             ["/c", f"reg add HKCU\\Software\\{REGISTRY_KEY} /v probe /d 1 /f"]):
                    run = a.run("cmd", argv, name="cmd")
                    self.assertEqual(run.status, 0, run.stdout.read_bytes())
                # A stopping server writes the registry out.
                a.stop()
                b.stop()

                windows = a.path / "drive_c" / "windows"
                self.assertTrue(a.marker.exists())
                self.assertTrue((windows / "written.txt").exists())
                self.assertTrue((windows / "win.ini").read_bytes().endswith(b"appended\r\n"))
                self.assertIn(REGISTRY_KEY, (a.path / "user.reg").read_text(errors="replace"))

                for other in (base, b.path):
                    with self.subTest(unchanged=str(other)):
                        other_windows = other / "drive_c" / "windows"
                        self.assertFalse((other_windows / product.MARKER_NAME).exists())
                        self.assertFalse((other_windows / "written.txt").exists())
                        self.assertNotIn(b"appended", (other_windows / "win.ini").read_bytes())
                        self.assertNotIn(REGISTRY_KEY,
                                         (other / "user.reg").read_text(errors="replace"))

            self.assertEqual(digests(base), before_digests)
            after = fingerprint(base)
            changed = sorted(k for k in before.keys() | after.keys()
                             if before.get(k) != after.get(k))
            self.assertEqual(changed, [], "entries of the base prefix changed")

    def test_nothing_is_written_in_the_developers_home(self):
        # Wine's menu builder, left to run, writes menu entries and file
        # types under ~/.config and ~/.local/share for what a prefix holds.
        with tempfile.TemporaryDirectory() as home:
            with mock.patch.dict(os.environ, HOME=home), winelib.WinePrefix(self) as wine:
                self.assertEqual(wine.run().status, 0)
                self.assertEqual(wine.run("cmd", ["/c", "echo written"], name="cmd").status, 0)
                # Whatever the prefix's services were about is done once
                # its server has stopped.
                wine.stop()
            written = sorted(str(p.relative_to(home)) for p in pathlib.Path(home).rglob("*"))
            self.assertEqual(written, [])



# A test's start, as every Wine test starts: a fresh Python that clones its
# prefix from the base.
CLONE = "import sys; from harness import wine; wine.clone_prefix(wine.paths.WINE_DIR / sys.argv[1])"

# As many tests as start at once on a machine of a few cores.
AT_ONCE = 8


class ClonesMadeAtOnce(unittest.TestCase):
    """Tests that start together all clone the one base: none takes it for
    stale and makes it again under the others, which would cost every
    waiting test the making of a prefix."""

    # Should the base be made again, a clone waits for that.
    @waits_on(timeouts.MAKE_PREFIX, timeouts.COMMAND)
    def test_all_link_to_the_one_base(self):
        system32 = pathlib.PurePath("drive_c", "windows", "system32", "kernel32.dll")
        with winelib.BasePrefix().locked() as base:
            made = os.stat(base / system32).st_ino
        names = [f"{winelib.ARCH}/{paths.test_name(self)}.{i}" for i in range(AT_ONCE)]
        env = dict(os.environ, PYTHONPATH=f"{paths.SOURCE_DIR}:{paths.SOURCE_DIR / 'tests'}")
        out = paths.output_dir(self, winelib.ARCH)
        with contextlib.ExitStack() as running:
            for name in names:
                running.callback(shutil.rmtree, paths.WINE_DIR / name, ignore_errors=True)
            started = [running.enter_context(process.start(
                           [sys.executable, "-B", "-c", CLONE, name], env=env,
                           limit=timeouts.MAKE_PREFIX, log=out / f"clone-{i}.log"))
                       for i, name in enumerate(names)]
            for clone in started:
                clone.check(clone.wait())
            self.assertEqual({os.stat(paths.WINE_DIR / name / system32).st_ino for name in names},
                             {made}, "a clone links to another base than the one made first")
        with winelib.BasePrefix().locked() as base:
            self.assertEqual(os.stat(base / system32).st_ino, made, "the base was made again")


# A test's Python with a prefix's server running, until a signal ends it.
SERVING = ("import sys, time; from harness import wine\n"
           "with wine.WinePrefix(sys.argv[1]):\n"
           "    print('serving', flush=True)\n"
           "    time.sleep(wine.timeouts.BACKGROUND)\n")

# The ways a test's Python is ended from outside mid-test: Ctrl+C, and
# the runner passing on ctest's end (or a kill).
ENDINGS = {"Ctrl+C": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}


class ServerDirectoryOnTheWayOut(unittest.TestCase):
    """Wine's server makes its directory in /tmp, which nothing of Wine's
    removes: a test's Python ended mid-test removes its prefix's, as one
    that ends by itself does."""

    @waits_on(*len(ENDINGS) * (*winelib.WinePrefix.WAITS, timeouts.START, timeouts.COMMAND))
    def test_goes_with_the_python_however_it_is_ended(self):
        env = dict(os.environ, PYTHONPATH=f"{paths.SOURCE_DIR}:{paths.SOURCE_DIR / 'tests'}")
        out = paths.output_dir(self, winelib.ARCH)
        for name, signum in ENDINGS.items():
            with self.subTest(name):
                prefix = f"{paths.test_name(self)}.{signum.name}"
                log = out / f"{signum.name}.log"
                with process.start([sys.executable, "-B", "-c", SERVING, prefix], env=env,
                                   limit=timeouts.START, log=log,
                                   stdout=log.with_suffix(".out").open("w")) as python:
                    process.wait_for_output(log.with_suffix(".out"), "serving",
                                            lambda: None if python.running() else "ended",
                                            timeouts.START, "the prefix's server started")
                    made = winelib.server_dir(paths.WINE_DIR / winelib.ARCH / prefix)
                    self.assertIsNotNone(made, "the prefix names no server directory")
                    self.assertTrue(made.is_dir(), f"{made}, which the prefix names")
                    os.kill(python.pid, signum)
                    python.wait()
                self.assertFalse(made.exists(), f"{made} left after {name}")


if __name__ == "__main__":
    unittest.main()
