"""The tool with no console at all, started the ways a script would start it.
(The plain run, with standard input from /dev/null, is in tests/wine.)"""

import os
import unittest

from harness import process, product, timeouts, wine as winelib

CTEST_LABELS = ("e2e", "no_console")
ON_WINE = True


class WithoutConsole(unittest.TestCase):

    def run_tool(self, wine, args=(), stdin=process.DEVNULL):
        """Runs the tool with no console and standard output to a file;
        returns (exit status, output)."""
        try:
            run = wine.run(args=args, stdin=stdin, limit=timeouts.KEY_ENDS_THE_WAIT)
        except process.Hung:
            self.fail("the tool still waits with no console to read a key from")
        return run.status, run.stdout.read_bytes()

    def test_input_pipe_left_open_does_not_hold_the_key_wait(self):
        # A pipe that stays open and never delivers: a key wait that fell
        # back to standard input would block on it for good.
        with winelib.WinePrefix(self) as wine:
            read_end, write_end = os.pipe()
            try:
                status, output = self.run_tool(wine, stdin=read_end)
            finally:
                os.close(read_end)
                os.close(write_end)
        self.assertEqual(status, 0)
        self.assertEqual(output, product.TRANSCRIPT)

    def test_arguments_change_nothing(self):
        with winelib.WinePrefix(self) as wine:
            wine.plant_marker()
            status, output = self.run_tool(
                wine, args=["/?", "--help", "C:\\windows\\GsiRbt.txt", "extra"])
            left = wine.marker.exists()
        self.assertEqual(status, 0)
        self.assertEqual(output, product.TRANSCRIPT)
        self.assertFalse(left, "the arguments kept the marker from being removed")


if __name__ == "__main__":
    unittest.main()
