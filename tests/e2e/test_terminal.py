"""What only a terminal can do to the tool: redirect its standard input or
its standard output while it still has a console to read the key from."""

import time
import unittest

from harness import consoles, product, timeouts, wine as winelib
from harness.consoles import TerminalConsole
from house.discover import cost, waits_on
from harness.product import PROMPT, transcript_lines

CTEST_LABELS = ("e2e", "console")
ON_WINE = True


class Redirections(unittest.TestCase):

    @cost(30)
    @waits_on(*consoles.waits(timeouts.START, timeouts.STILL_WAITING, timeouts.KEY_ENDS_THE_WAIT,
                              console=TerminalConsole))
    def test_input_from_a_file_does_not_end_the_wait(self):
        # The key comes from the console: what standard input holds is no
        # key press, not even a whole line of it. Wine gives a program whose
        # standard input is not the terminal no console input at all, so
        # the redirection is made inside the console, by cmd.
        with winelib.WinePrefix(self) as wine:
            keys = wine.output("keys.txt")
            keys.write_bytes(b"y\r\nyes\r\n")
            with TerminalConsole(wine, through_cmd="< " + winelib.windows_path(keys)) as console:
                console.wait_for(PROMPT)
                time.sleep(timeouts.STILL_WAITING)
                self.assertTrue(console.running(), "standard input ended the wait")
                console.key("x")
                self.assertEqual(console.wait_exit().status, 0)
                self.assertEqual(console.screen().lines, transcript_lines())

    @waits_on(*consoles.waits(timeouts.RUN, timeouts.STILL_WAITING, timeouts.KEY_ENDS_THE_WAIT,
                              console=TerminalConsole))
    def test_output_to_a_file_arrives_after_the_key(self):
        with winelib.WinePrefix(self) as wine:
            out = wine.output("tool.stdout")
            with TerminalConsole(wine, redirect=f"> '{out}'") as console:
                # Nothing on the screen says when the wait has begun, so the
                # terminal's mode does.
                console.wait_reading(timeout=timeouts.RUN)
                time.sleep(timeouts.STILL_WAITING)
                self.assertTrue(console.running(), "the tool ended without a key")
                self.assertEqual(out.read_bytes(), b"", "output written before the key")
                console.key("x")
                self.assertEqual(console.wait_exit().status, 0)
                self.assertEqual(out.read_bytes(), product.TRANSCRIPT)
                self.assertEqual(console.screen().lines, [], "messages shown on the screen")


if __name__ == "__main__":
    unittest.main()
