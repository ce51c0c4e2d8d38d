"""The cases every console must pass, written once and run on each: on a
terminal (a user who starts the tool from a console prompt) and in a console
window of its own (a double-click, which is how most users meet it). The
messages and then the wait for one key, the keys that end it, a key typed
during the removal loop, and Ctrl+C during the loop.

Where Wine's two consoles differ, that is a column of CONSOLES, not a
second copy of a case. Each case, on each kind of Windows, runs in a Wine
prefix of its own.
"""

import collections
import time
import unittest

from harness import consoles, timeouts, product, wine as winelib
from harness.consoles import ENDING_KEYS, PROMPT, transcript_lines
from harness.discover import cost

CTEST_LABELS = ("e2e",)
CTEST_TIMEOUT = 400
ON_WINE = True

# The exit status of a process that Ctrl+C ends: Windows' default handler
# leaves STATUS_CONTROL_C_EXIT; Wine's exits with 0. Either way the run has
# not reached its end, which the screen, the trace and the marker show.
WINE_OR_WINDOWS_CONTROL_C_EXIT = (0xC000013A, 0)

# One row per console: the console, the CTest label of its cases, what it
# shows for a key typed before the key wait reads (Wine's terminal is in
# cooked mode until the tool asks for raw input, and echoes it; a Windows
# console, and Wine's window, echo nothing), and the statuses a Ctrl+C
# during the loop may end the run with.
Row = collections.namedtuple("Row", "console label echo_before_the_wait ctrl_c_statuses")
CONSOLES = [
    Row(consoles.TerminalConsole, "console", {"z": "z", "Ctrl+C": "^C"},
        WINE_OR_WINDOWS_CONTROL_C_EXIT),
    Row(consoles.WindowConsole, "window", {}, WINE_OR_WINDOWS_CONTROL_C_EXIT),
]


class SharedCases:
    """The cases; each concrete class below says which console's row they
    run with."""

    row = None

    def console(self, wine, **options):
        return self.enterContext(self.row.console(wine, **options))

    def assert_screen(self, console, lines, typed=()):
        """The console shows `lines` and nothing else: no echo of a key (but
        what this console echoes of the keys `typed` before the wait),
        nothing the console added. After the messages, the cursor stands at
        the start of the line below them, where a console knows it."""
        screen = console.screen()
        shown = screen.lines
        for key in typed:
            echo = self.row.echo_before_the_wait.get(key)
            if echo is not None:
                text = "\n".join(shown)
                self.assertEqual(text.count(echo), 1, f"{key} echoed other than once")
                shown = consoles.trimmed(text.replace(echo, "", 1).split("\n"))
        self.assertEqual(shown, lines)
        if lines == transcript_lines() and screen.cursor is not None:
            self.assertEqual(screen.cursor, (0, len(lines)))

    def test_messages_shown_then_waits_for_a_key(self):
        with winelib.WinePrefix(self) as wine:
            console = self.console(wine)
            console.wait_reading()
            self.assert_screen(console, transcript_lines())
            time.sleep(timeouts.STILL_WAITING)
            self.assertTrue(console.running(), "the tool ended without a key")
            console.key("q")
            self.assertEqual(console.wait_exit().status, 0)
            self.assert_screen(console, transcript_lines())

    def test_keys_that_end_the_wait(self):
        with winelib.WinePrefix(self) as wine:
            for key in ENDING_KEYS:
                with self.subTest(key=key), self.row.console(wine) as console:
                    console.wait_reading()
                    console.key(key)
                    self.assertEqual(console.wait_exit().status, 0)
                    self.assert_screen(console, transcript_lines())

    def start_in_the_loop(self, wine):
        """The tool with a directory where the marker would be, which it
        cannot delete: the loop spends its whole budget, about 30 s. Returns
        once the loop has made its first pause."""
        wine.marker.mkdir()
        console = self.console(wine, relay=True)
        console.wait_for("Program start")
        console.wait_until(lambda: console.launch.relay.exists()
                           and "KERNEL32.Sleep" in console.launch.relay.read_text(),
                           timeouts.START, "the first pause")
        return console

    @cost(30)
    def test_key_typed_during_the_loop_is_queued_and_ends_the_wait(self):
        with winelib.WinePrefix(self) as wine:
            console = self.start_in_the_loop(wine)
            console.key("z")
            time.sleep(timeouts.STILL_WAITING)
            self.assertTrue(console.running(), "the key ended the run")
            self.assert_screen(console, transcript_lines()[:-2], typed=["z"])
            console.wait_for(PROMPT, timeout=timeouts.WHOLE_LOOP)
            run = console.wait_exit()
            self.assertEqual(run.status, 0)
            self.assertEqual(run.pause_faults(product.ATTEMPTS), [], "the key cut the loop short")
            self.assert_screen(console, transcript_lines(), typed=["z"])
            self.assertTrue(wine.marker.is_dir())

    def test_ctrl_c_during_the_loop_ends_the_run_there(self):
        # Before the key wait the console is as Windows set it up, and the
        # tool installs no handler: an interrupt ends the process.
        with winelib.WinePrefix(self) as wine:
            console = self.start_in_the_loop(wine)
            console.key("Ctrl+C")
            run = console.wait_exit(timeout=timeouts.CTRL_C_ENDS_THE_RUN)
            self.assertIn(run.status, self.row.ctrl_c_statuses)
            self.assertLess(len(run.pauses()), product.ATTEMPTS, "the loop went on after Ctrl+C")
            self.assertFalse(run.key_wait_began(), "the run went on to the key wait")
            self.assert_screen(console, transcript_lines()[:-2], typed=["Ctrl+C"])
            self.assertTrue(wine.marker.is_dir())


class OnTheTerminal(SharedCases, unittest.TestCase):
    row = CONSOLES[0]
    ctest_labels = (row.label,)


class InTheWindow(SharedCases, unittest.TestCase):
    row = CONSOLES[1]
    ctest_labels = (row.label,)


if __name__ == "__main__":
    unittest.main()
