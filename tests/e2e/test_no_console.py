"""The tool with no console at all, started the ways a script would start it.
(The plain run, with standard input from /dev/null, is in tests/wine.)"""

import os
import subprocess
import unittest

import harness


class WithoutConsole(unittest.TestCase):

    def run_tool(self, wine, name, args=(), stdin=subprocess.DEVNULL):
        """Runs the tool with no terminal and standard output to a file;
        returns (exit status, output)."""
        out = harness.output_path(name + ".stdout")
        try:
            status, _ = wine.run_tool(out, args=args, stdin=stdin, timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the tool still waits with no console to read a key from")
        return status, out.read_bytes()

    def test_input_pipe_left_open_does_not_hold_the_key_wait(self):
        # A pipe that stays open and never delivers: a key wait that fell
        # back to standard input would block on it for good.
        with harness.prefix("e2e-pipe") as wine:
            read_end, write_end = os.pipe()
            try:
                status, output = self.run_tool(wine, "e2e-pipe", stdin=read_end)
            finally:
                os.close(read_end)
                os.close(write_end)
        self.assertEqual(status, 0)
        self.assertEqual(output, harness.TRANSCRIPT)

    def test_arguments_change_nothing(self):
        with harness.prefix("e2e-arguments") as wine:
            wine.plant_marker()
            status, output = self.run_tool(
                wine, "e2e-arguments", args=["/?", "--help", "C:\\windows\\GsiRbt.txt", "extra"])
            left = wine.marker.exists()
        self.assertEqual(status, 0)
        self.assertEqual(output, harness.TRANSCRIPT)
        self.assertFalse(left, "the arguments kept the marker from being removed")


if __name__ == "__main__":
    unittest.main()
