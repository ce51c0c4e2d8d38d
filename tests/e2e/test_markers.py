"""What the removal loop does to the Windows directory, watched from the
Linux side with inotify, and how long it pauses, by the tool's own clock
(the timestamps of Wine's relay trace): the count of attempts and removals
comes from the file system, the pauses from the tool's Sleep calls."""

import collections
import unittest

from harness import product, wine as winelib
from harness.discover import cost
from harness.watch import MarkerWatch

CTEST_LABELS = ("e2e", "marker")
CTEST_TIMEOUT = 400
ON_WINE = True

Outcome = collections.namedtuple("Outcome", "status run deletes attempts events left")


class RemovalLoop(unittest.TestCase):

    def run_with(self, plant=None, on_delete=None):
        """Runs the tool with no console and the Windows directory as
        `plant` leaves it."""
        with winelib.WinePrefix(self) as wine:
            if plant is not None:
                plant(wine)
            # Stopped before the prefix is left: clearing the marker there
            # must not count, nor make `on_delete` plant it again.
            with MarkerWatch(wine.windows_dir, product.MARKER_NAME,
                             on_delete and (lambda: on_delete(wine))) as watch:
                run = wine.run(relay=True)
            if wine.marker.is_dir():
                left = "directory"
            elif wine.marker.exists():
                left = "file" if wine.marker.stat().st_mode & 0o222 else "read-only file"
            else:
                left = None
            return Outcome(run.status, run, watch.count("DELETE"), watch.count("OPEN"),
                           len(watch.events), left)

    def assert_pauses(self, outcome, count):
        """`count` pauses of one second each."""
        self.assertEqual(outcome.run.pause_faults(count), [], f"not {count} pauses of a second")

    def test_no_marker_goes_straight_to_the_closing_messages(self):
        outcome = self.run_with()
        self.assertEqual(outcome.status, 0)
        self.assert_pauses(outcome, 0)
        self.assertEqual(outcome.events, 0, "the tool touched a marker that isn't there")
        self.assertIsNone(outcome.left)

    def test_deletable_marker_is_removed_in_one_attempt(self):
        outcome = self.run_with(lambda wine: wine.plant_marker())
        self.assertEqual(outcome.status, 0)
        self.assert_pauses(outcome, 1)
        self.assertEqual((outcome.attempts, outcome.deletes), (1, 1))
        self.assertIsNone(outcome.left)

    def assert_whole_budget_spent(self, outcome, left):
        self.assertEqual(outcome.status, 0)
        self.assert_pauses(outcome, product.ATTEMPTS)
        self.assertEqual(outcome.attempts, product.ATTEMPTS)
        self.assertEqual(outcome.deletes, 0)
        self.assertEqual(outcome.left, left)

    @cost(30)
    def test_directory_with_the_marker_name_costs_the_whole_budget(self):
        outcome = self.run_with(lambda wine: wine.marker.mkdir())
        self.assert_whole_budget_spent(outcome, "directory")

    @cost(30)
    def test_read_only_marker_costs_the_whole_budget(self):
        # Wine keeps the read-only attribute as the file's lack of write
        # permission: `attrib +r` there does just this chmod. It then refuses
        # the delete as Windows does, even to root.
        def plant(wine):
            wine.plant_marker()
            wine.marker.chmod(0o444)
        outcome = self.run_with(plant)
        self.assert_whole_budget_spent(outcome, "read-only file")

    @cost(30)
    def test_marker_planted_again_after_each_delete_is_deleted_each_time(self):
        # Another process puts the marker back as soon as it is gone, that
        # is during the pause that follows each delete.
        outcome = self.run_with(lambda wine: wine.plant_marker(),
                                on_delete=lambda wine: wine.plant_marker())
        self.assertEqual(outcome.status, 0)
        self.assert_pauses(outcome, product.ATTEMPTS)
        self.assertEqual(outcome.deletes, product.ATTEMPTS)
        self.assertEqual(outcome.left, "file")


if __name__ == "__main__":
    unittest.main()
