"""The release program's private work directories: a run killed outright
leaves its directory, which the next run of its kind removes, but never a
live run's; a run whose directory another run took for stale in the
moment before its lock (it was empty then) gets a fresh one, not an error;
and a signal during the clean-up comes once it is done.
"""

import os
import pathlib
import select
import shutil
import signal
import sys
import tempfile
import unittest
from unittest import mock

from harness import paths, process, timeouts
from release import workdir

import signing_fixture as fixture

CTEST_LABELS = ("release",)

# A run that holds its work directory until it is killed.
_HOLDER = """
import signal
from release import workdir
with workdir.private("probe") as path:
    (path / "work").write_text("half done")
    print(path, flush=True)
    while True:
        signal.pause()
"""


class WorkDirectories(unittest.TestCase):

    def setUp(self):
        self.tmp = pathlib.Path(self.enterContext(fixture.scratch("workdir")))
        self.logs = fixture.Logs.of(self)
        self.enterContext(mock.patch.object(tempfile, "tempdir", str(self.tmp)))

    def holder(self):
        """A run in a process of its own, holding its directory: the
        Process and the directory."""
        proc = process.start([sys.executable, "-B", "-c", _HOLDER], limit=timeouts.RELEASE,
                             log=self.logs("holder"), stdout=process.PIPE,
                             env=dict(os.environ, TMPDIR=str(self.tmp),
                                      PYTHONPATH=str(paths.SOURCE_DIR)))
        ready, _, _ = select.select([proc.stdout], [], [], timeouts.START)
        if not ready:
            proc.kill()
            raise process.Hung(f"the holder named no directory within {timeouts.START!r}")
        return proc, pathlib.Path(proc.stdout.readline().decode().strip())

    def test_a_killed_runs_directory_goes_with_the_next_run_and_a_live_ones_stays(self):
        with self.holder()[0] as live:
            killed, left = self.holder()
            killed.kill()
            self.assertTrue((left / "work").exists(), "the killed run's work went with it")
            with workdir.private("probe") as mine:
                self.assertTrue(mine.is_dir())
                kept = sorted(p for p in self.tmp.iterdir() if p != mine)
            self.assertTrue(live.running())
        self.assertFalse(left.exists(), "the killed run's directory is still there")
        self.assertEqual(len(kept), 1, "the live run's directory did not stay, or the "
                                       "killed run's did: " + str(kept))
        self.assertTrue(kept[0].name.startswith("dunmarro-probe."))
        # The live run, killed on the way out, is gone too: the next run
        # clears its directory as well.
        with workdir.private("probe"):
            pass
        self.assertEqual(list(self.tmp.iterdir()), [], "directories left at the end")

    def test_a_directory_taken_for_stale_while_empty_is_made_again(self):
        made = []
        real = tempfile.mkdtemp

        def made_then_cleared(*args, **kwargs):
            path = real(*args, **kwargs)
            made.append(path)
            if len(made) == 1:
                # Another run's clearing, in the moment before the lock.
                workdir._clear_stale(self.tmp, "dunmarro-probe.")
            return path

        with mock.patch.object(tempfile, "mkdtemp", made_then_cleared):
            with workdir.private("probe") as path:
                self.assertEqual(len(made), 2, "the cleared directory was not made again")
                self.assertFalse(pathlib.Path(made[0]).exists())
                (path / "work").write_text("safe")
                # Held: another run's clearing leaves it.
                workdir._clear_stale(self.tmp, "dunmarro-probe.")
                self.assertEqual((path / "work").read_text(), "safe")
        self.assertFalse(path.exists())

    def test_a_signal_during_the_clean_up_waits_for_its_end(self):
        class Told(BaseException):
            pass

        def told(signum, frame):
            raise Told()

        real = shutil.rmtree

        def signalled_then_removed(*args, **kwargs):
            os.kill(os.getpid(), signal.SIGTERM)  # as a kill would, right now
            return real(*args, **kwargs)

        before = signal.signal(signal.SIGTERM, told)
        self.addCleanup(signal.signal, signal.SIGTERM, before)
        with self.assertRaises(Told):
            with mock.patch.object(shutil, "rmtree", signalled_then_removed):
                with workdir.private("probe") as path:
                    (path / "work").write_text("half done")
        self.assertFalse(path.exists(), "the signal ended the clean-up half-way")

    def test_another_users_stale_directory_stays_and_this_users_goes(self):
        # Whoever runs, root too: removing another user's directory would
        # take away work of theirs that no run of ours made.
        if os.geteuid() != 0:
            self.skipTest("only root can make a directory another user owns")
        theirs = self.tmp / "dunmarro-probe.theirs"
        mine = self.tmp / "dunmarro-probe.mine"
        for path in (theirs, mine):
            path.mkdir(mode=0o700)
            (path / "work").write_text("left by a killed run")
        os.chown(theirs, 65534, 65534)
        # And a link of the name, to a directory of this user's elsewhere.
        elsewhere = self.tmp / "elsewhere"
        elsewhere.mkdir()
        (elsewhere / "work").write_text("kept")
        link = self.tmp / "dunmarro-probe.link"
        link.symlink_to(elsewhere)
        with workdir.private("probe") as path:
            self.assertEqual(sorted(p.name for p in self.tmp.iterdir() if p != path),
                             sorted([theirs.name, link.name, elsewhere.name]))
        self.assertEqual((theirs / "work").read_text(), "left by a killed run")
        self.assertEqual((elsewhere / "work").read_text(), "kept")


if __name__ == "__main__":
    unittest.main()
