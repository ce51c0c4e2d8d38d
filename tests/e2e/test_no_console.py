"""The tool with no console at all, started the ways a script would start it.
(The plain run, with standard input from /dev/null, is in test_markers.)"""

import os
import unittest

from harness import marker, process, product, timeouts, wine as winelib

CTEST_LABELS = ("e2e", "no_console")
ON_WINE = True
# A run that still waited for a key would be ended at KEY_ENDS_THE_WAIT.
CTEST_TIMEOUT = timeouts.outer(*marker.waits(timeouts.KEY_ENDS_THE_WAIT))


class WithoutConsole(unittest.TestCase):

    def run_tool(self, wine, **run):
        """Runs the tool with no console, standard output to a file, while
        inotify watches the marker; returns the MarkerRun."""
        try:
            return marker.marker_run(wine, limit=timeouts.KEY_ENDS_THE_WAIT, **run)
        except process.Hung as hung:
            self.fail(f"the tool still waits with no console to read a key from: {hung}")

    def test_input_pipe_left_open_does_not_hold_the_key_wait(self):
        # A pipe that stays open and never delivers: a key wait that fell
        # back to standard input would block on it for good.
        with winelib.WinePrefix(self) as wine:
            read_end, write_end = os.pipe()
            try:
                seen = self.run_tool(wine, stdin=read_end)
            finally:
                os.close(read_end)
                os.close(write_end)
        self.assertEqual(seen.status, 0)
        self.assertEqual(seen.output, product.TRANSCRIPT)

    def test_arguments_change_nothing(self):
        with winelib.WinePrefix(self) as wine:
            seen = self.run_tool(wine, plant="file",
                                 args=["/?", "--help", "C:\\windows\\" + product.MARKER_NAME,
                                       "extra"])
        self.assertEqual(seen.status, 0)
        self.assertEqual(seen.output, product.TRANSCRIPT)
        self.assertIsNone(seen.left, "the arguments kept the marker from being removed")


if __name__ == "__main__":
    unittest.main()
