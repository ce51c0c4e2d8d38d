"""What the removal loop does to the Windows directory, watched from the
Linux side with inotify, and how long it keeps the user waiting: the time
from "Program start" to "Program end" on the console."""

import collections
import unittest

import harness
from terminal import TerminalSession
from watch import MarkerWatch

Outcome = collections.namedtuple("Outcome", "status loop deletes attempts events left")

# One attempt is a delete and a one-second pause; 30 of them at most.
ONE_ATTEMPT = (0.9, 5.0)
WHOLE_BUDGET = (28.0, 45.0)


class RemovalLoop(unittest.TestCase):

    def run_with(self, name, plant=None, on_delete=None):
        """Runs the tool on a console with the Windows directory as `plant`
        leaves it, and presses a key at the end."""
        with harness.prefix(name) as wine:
            if plant is not None:
                plant(wine)
            # Stopped before the prefix is left: clearing the marker there
            # must not count, nor make `on_delete` plant it again.
            watch = MarkerWatch(wine.windows_dir, harness.MARKER_NAME,
                                on_delete and (lambda: on_delete(wine)))
            try:
                with TerminalSession(wine) as session:
                    start = session.wait_for("Program start")
                    end = session.wait_for("Program end", timeout=120)
                    session.wait_for("Please press any key to continue ...")
                    session.send("x")
                    status, _ = session.wait_exit()
            finally:
                watch.stop()
            if wine.marker.is_dir():
                left = "directory"
            elif wine.marker.exists():
                left = "file" if wine.marker.stat().st_mode & 0o222 else "read-only file"
            else:
                left = None
            return Outcome(status, end - start, watch.count("DELETE"),
                           watch.count("OPEN"), len(watch.events), left)

    def assert_between(self, seconds, bounds, what):
        low, high = bounds
        self.assertGreaterEqual(seconds, low, what)
        self.assertLess(seconds, high, what)

    def test_no_marker_goes_straight_to_the_closing_messages(self):
        outcome = self.run_with("e2e-absent")
        self.assertEqual(outcome.status, 0)
        self.assertLess(outcome.loop, ONE_ATTEMPT[0], "a pause without a marker")
        self.assertEqual(outcome.events, 0, "the tool touched a marker that isn't there")
        self.assertIsNone(outcome.left)

    def test_deletable_marker_is_removed_in_one_attempt(self):
        outcome = self.run_with("e2e-deletable", lambda wine: wine.plant_marker())
        self.assertEqual(outcome.status, 0)
        self.assert_between(outcome.loop, ONE_ATTEMPT, "one attempt")
        self.assertEqual((outcome.attempts, outcome.deletes), (1, 1))
        self.assertIsNone(outcome.left)

    def assert_whole_budget_spent(self, outcome, left):
        self.assertEqual(outcome.status, 0)
        self.assert_between(outcome.loop, WHOLE_BUDGET, "30 attempts")
        self.assertEqual(outcome.attempts, 30)
        self.assertEqual(outcome.deletes, 0)
        self.assertEqual(outcome.left, left)

    def test_directory_with_the_marker_name_costs_the_whole_budget(self):
        outcome = self.run_with("e2e-directory", lambda wine: wine.marker.mkdir())
        self.assert_whole_budget_spent(outcome, "directory")

    def test_read_only_marker_costs_the_whole_budget(self):
        # Wine keeps the read-only attribute as the file's lack of write
        # permission: `attrib +r` there does just this chmod. It then refuses
        # the delete as Windows does, even to root.
        def plant(wine):
            wine.plant_marker()
            wine.marker.chmod(0o444)
        outcome = self.run_with("e2e-read-only", plant)
        self.assert_whole_budget_spent(outcome, "read-only file")

    def test_marker_planted_again_after_each_delete_is_deleted_each_time(self):
        # Another process puts the marker back as soon as it is gone, that
        # is during the pause that follows each delete.
        outcome = self.run_with("e2e-recreated", lambda wine: wine.plant_marker(),
                                on_delete=lambda wine: wine.plant_marker())
        self.assertEqual(outcome.status, 0)
        self.assert_between(outcome.loop, WHOLE_BUDGET, "30 attempts")
        self.assertEqual(outcome.deletes, 30)
        self.assertEqual(outcome.left, "file")


if __name__ == "__main__":
    unittest.main()
