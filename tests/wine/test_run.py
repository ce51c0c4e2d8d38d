"""The real executable under Wine, with no console: what it prints, what it
does to the Windows directory, and the platform calls it makes to get there
(read from Wine's relay trace, not from the tool's own word)."""

import unittest

import harness


class CleanupRunUnderWine(unittest.TestCase):
    """Each case uses a prefix of its own, so the marker cases can't race."""

    def run_case(self, name, plant):
        """Runs the tool once with standard output to a file and standard
        input from /dev/null, under a relay trace."""
        out, relay = harness.output_path(name + ".stdout"), harness.output_path(name + ".relay")
        with harness.prefix(name) as wine:
            if plant:
                wine.plant_marker()
            status, _ = wine.run_tool(out, relay_path=relay, timeout=60)
            left = wine.marker.exists()
        return status, out.read_bytes(), harness.calls(relay), left

    def test_planted_marker_is_removed_in_one_attempt(self):
        status, output, calls, left = self.run_case("run-marker", plant=True)
        self.assertEqual(status, 0)
        self.assertFalse(left, "the marker is still in the Windows directory")
        self.assertEqual(output, harness.TRANSCRIPT)
        path = '"C:\\\\windows\\\\GsiRbt.txt"'
        names = [name for name, _ in calls]
        self.assertEqual(names, ["GetWindowsDirectoryA", "FindFirstFileA", "DeleteFileA",
                                 "Sleep", "FindClose", "FindFirstFileA", "CreateFileA"])
        self.assertIn(path, calls[1][1])
        self.assertIn(path, calls[2][1])
        self.assertEqual(calls[3][1], "000003e8")  # 1000 ms
        self.assertIn('"CONIN$"', calls[-1][1])

    def test_no_marker_means_one_probe_and_no_pause(self):
        # Also the run with no console at all: the key wait opens CONIN$,
        # finds none and returns at once (the timeout fails a hang).
        status, output, calls, left = self.run_case("run-no-marker", plant=False)
        self.assertEqual(status, 0)
        self.assertFalse(left)
        self.assertEqual(output, harness.TRANSCRIPT)
        self.assertEqual([name for name, _ in calls],
                         ["GetWindowsDirectoryA", "FindFirstFileA", "CreateFileA"])


if __name__ == "__main__":
    unittest.main()
