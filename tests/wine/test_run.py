"""The real executable under Wine, with no console: what it prints, what it
does to the Windows directory, and the platform calls it makes to get there
(read from Wine's relay trace, not from the tool's own word)."""

import unittest

from harness import product, wine as winelib

CTEST_LABELS = ("wine",)
ON_WINE = True


class CleanupRunUnderWine(unittest.TestCase):
    """Each case uses a prefix of its own, so the marker cases can't race."""

    def run_case(self, plant):
        """Runs the tool once with standard output to a file and standard
        input from /dev/null, under a relay trace."""
        with winelib.WinePrefix(self) as wine:
            if plant:
                wine.plant_marker()
            run = wine.run(relay=True)
            output = run.stdout.read_bytes()
            left = wine.marker.exists()
        return run, output, run.calls(), left

    def test_planted_marker_is_removed_in_one_attempt(self):
        run, output, calls, left = self.run_case(plant=True)
        self.assertEqual(run.status, 0)
        self.assertFalse(left, "the marker is still in the Windows directory")
        self.assertEqual(output, product.TRANSCRIPT)
        path = '"C:\\\\windows\\\\GsiRbt.txt"'
        self.assertEqual([call.name for call in calls],
                         ["GetWindowsDirectoryA", "FindFirstFileA", "DeleteFileA",
                          "Sleep", "FindClose", "FindFirstFileA", "CreateFileA"])
        self.assertIn(path, calls[1].args)
        self.assertIn(path, calls[2].args)
        self.assertEqual(calls[3].args, "000003e8")  # 1000 ms
        self.assertIn('"CONIN$"', calls[-1].args)

    def test_no_marker_means_one_probe_and_no_pause(self):
        # Also the run with no console at all: the key wait opens CONIN$,
        # finds none and returns at once (the timeout fails a hang).
        run, output, calls, left = self.run_case(plant=False)
        self.assertEqual(run.status, 0)
        self.assertFalse(left)
        self.assertEqual(output, product.TRANSCRIPT)
        self.assertEqual([call.name for call in calls],
                         ["GetWindowsDirectoryA", "FindFirstFileA", "CreateFileA"])


if __name__ == "__main__":
    unittest.main()
