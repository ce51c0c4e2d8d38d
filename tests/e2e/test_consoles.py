"""The cases every console must pass, written once and run on each: on a
terminal (a user who starts the tool from a console prompt) and in a console
window of its own (a double-click, which is how most users meet it). The
messages and then the wait for one key, the keys that end it, a key typed
during the removal loop, and Ctrl+C during the loop.

Where Wine's two consoles differ, that is a field of the console's Traits,
not a second copy of a case. Each case, on each kind of Windows, runs in a
Wine prefix of its own.
"""

import collections
import time
import unittest

from harness import consoles, product, timeouts, wine as winelib
from house import discover
from harness.consoles import ENDING_KEYS
from house.discover import cost, waits_on
from harness.product import PROMPT, transcript_lines

CTEST_LABELS = ("e2e",)
ON_WINE = True

# The exit status of a process that Ctrl+C ends: Windows' default handler
# leaves STATUS_CONTROL_C_EXIT; Wine's exits with 0. Either way the run has
# not reached its end, which the screen, the trace and the marker show.
WINE_OR_WINDOWS_CONTROL_C_EXIT = (0xC000013A, 0)


def _terminal_ends_in_the_read():
    """The keys that end the process inside the key wait's read on Wine's
    terminal, whatever the input mode. Before Wine 10 (Debian 12's Wine 8)
    the terminal takes Ctrl+C for a signal even in raw mode, and the tool
    never gets to set the mode back; Wine 10 delivers it at mode 0 as
    character 3, a key, as Windows does. Asked of the Wine that runs the
    test, so that each Wine is held to what it does."""
    return {"Ctrl+C"} if winelib.major_version() < 10 else set()


# How one console behaves where the consoles differ: the console, the CTest
# label of its cases, what it shows for a key typed before the key wait
# reads (Wine's terminal is in cooked mode until the tool asks for raw
# input, and echoes it; a Windows console, and Wine's window, echo nothing),
# the statuses a Ctrl+C during the loop may end the run with, and the keys
# that end the process inside the key wait's read, whatever its input mode
# (a function of the Wine in use: Windows and Wine's window deliver Ctrl+C
# as character 3).
Traits = collections.namedtuple(
    "Traits", "console label echo_before_the_wait ctrl_c_statuses end_in_the_read")
TERMINAL = Traits(consoles.TerminalConsole, "console", {"z": "z", "Ctrl+C": "^C"},
                  WINE_OR_WINDOWS_CONTROL_C_EXIT, _terminal_ends_in_the_read)
WINDOW = Traits(consoles.WindowConsole, "window", {}, WINE_OR_WINDOWS_CONTROL_C_EXIT, set)

# What one ending key's console waits on: the key wait reading, then the end.
ONE_ENDING_KEY = (timeouts.START, timeouts.KEY_ENDS_THE_WAIT)
# What the cases that start in the loop wait on before the key: the first
# output, the first pause.
IN_THE_LOOP = (timeouts.START, timeouts.START)


class SharedCases:
    """The cases; each concrete class below says which console's traits they
    run with."""

    traits = None

    def console(self, wine, **options):
        return self.enterContext(self.traits.console(wine, **options))

    def assert_screen(self, console, lines, typed=()):
        """The console shows `lines` and nothing else: no echo of a key (but
        what this console echoes of the keys `typed` before the wait),
        nothing the console added. After the messages, the cursor stands at
        the start of the line below them, where a console knows it."""
        screen = console.screen()
        shown = screen.lines
        for key in typed:
            echo = self.traits.echo_before_the_wait.get(key)
            if echo is not None:
                text = "\n".join(shown)
                self.assertEqual(text.count(echo), 1, f"{key} echoed other than once")
                shown = product.trimmed(text.replace(echo, "", 1).split("\n"))
        self.assertEqual(shown, lines)
        if lines == transcript_lines() and screen.cursor is not None:
            self.assertEqual(screen.cursor, (0, len(lines)))

    def assert_read_with_processed_input_off(self, run, key):
        """The key wait read `key` with the input mode at 0 and gave the
        console its mode back, as the relay trace shows: with processed
        input on, Ctrl+C would be no key but the end of the process
        (STATUS_CONTROL_C_EXIT on Windows)."""
        ends_in_the_read = key in self.traits.end_in_the_read()
        self.assertEqual(run.key_wait_faults(ends_in_the_read), [],
                         f"the key wait, for {key}, on {winelib.version_text()}, where it "
                         + ("ends the process inside the read" if ends_in_the_read
                            else "is read as a key"))

    @waits_on(*consoles.waits(timeouts.START, timeouts.STILL_WAITING, timeouts.KEY_ENDS_THE_WAIT))
    def test_messages_shown_then_waits_for_a_key(self):
        with winelib.WinePrefix(self) as wine:
            console = self.console(wine, relay=True)
            console.wait_reading()
            self.assert_screen(console, transcript_lines())
            time.sleep(timeouts.STILL_WAITING)
            self.assertTrue(console.running(), "the tool ended without a key")
            console.key("q")
            run = console.wait_exit()
            self.assertEqual(run.status, 0)
            self.assert_screen(console, transcript_lines())
            self.assert_read_with_processed_input_off(run, "q")

    # The keys run in series, each in a console of its own, all in one
    # prefix and one session (one display and desktop): a CTest test per
    # key (a Python, a prefix clone and a server per key, the clones
    # contending for the base's inodes) took longer on two cores, and no
    # less on fifteen. DUNMARRO_ROW=KEY runs one alone;
    # a failure names its key either way. On two cores they take longer
    # than a whole removal loop: they start first.
    @cost(60)
    @waits_on(*consoles.Session.opening,
              *consoles.waits(*ONE_ENDING_KEY, times=len(ENDING_KEYS)))
    def test_keys_that_end_the_wait(self):
        keys = discover.selected(ENDING_KEYS)
        name = self.id() if len(keys) > 1 else f"{self.id()}.{discover.row_slug(keys[0])}"
        with winelib.WinePrefix(name) as wine, \
                consoles.Session(wine, self.traits.console) as session:
            for key in keys:
                with self.subTest(key=key), session.console(
                        name=f"{self.traits.label}.{discover.row_slug(key)}",
                        relay=True) as console:
                    console.wait_reading()
                    console.key(key)
                    run = console.wait_exit()
                    self.assertEqual(run.status, 0, f"after {key}")
                    self.assert_screen(console, transcript_lines())
                    self.assert_read_with_processed_input_off(run, key)

    def start_in_the_loop(self, wine):
        """The tool with a directory where the marker would be, which it
        cannot delete: the loop spends its whole budget, about 30 s. Returns
        once the loop has made its first pause."""
        wine.marker.mkdir()
        console = self.console(wine, relay=True)
        console.wait_for(product.START)

        def paused():
            if console.launch.relay.exists() and "KERNEL32.Sleep" in console.launch.relay.read_text():
                return True
            # A run that ended has made every pause it will make.
            if not console.running():
                raise AssertionError(f"the tool ended ({console.launch.run()}) before its first "
                                     f"pause")
            return False

        console.wait_until(paused, timeouts.START, "the first pause")
        return console

    @cost(30)
    @waits_on(*consoles.waits(*IN_THE_LOOP, timeouts.STILL_WAITING, timeouts.WHOLE_LOOP,
                              timeouts.KEY_ENDS_THE_WAIT))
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
            self.assert_read_with_processed_input_off(run, "z")
            self.assert_screen(console, transcript_lines(), typed=["z"])
            self.assertTrue(wine.marker.is_dir())

    @waits_on(*consoles.waits(*IN_THE_LOOP, timeouts.CTRL_C_ENDS_THE_RUN))
    def test_ctrl_c_during_the_loop_ends_the_run_there(self):
        # Before the key wait the console is as Windows set it up, and the
        # tool installs no handler: an interrupt ends the process.
        with winelib.WinePrefix(self) as wine:
            console = self.start_in_the_loop(wine)
            console.key("Ctrl+C")
            run = console.wait_exit(timeout=timeouts.CTRL_C_ENDS_THE_RUN)
            self.assertIn(run.status, self.traits.ctrl_c_statuses)
            # The trace holds the pause that was waited for before Ctrl+C:
            # one that holds none of the tool's calls says nothing of where
            # the run ended.
            self.assertGreaterEqual(len(run.pauses()), 1, "no pause of the tool's in the trace")
            self.assertLess(len(run.pauses()), product.ATTEMPTS, "the loop went on after Ctrl+C")
            self.assertFalse(run.key_wait_began(), "the run went on to the key wait")
            self.assert_screen(console, transcript_lines()[:-2], typed=["Ctrl+C"])
            self.assertTrue(wine.marker.is_dir())


class OnTheTerminal(SharedCases, unittest.TestCase):
    traits = TERMINAL
    ctest_labels = (traits.label,)


class InTheWindow(SharedCases, unittest.TestCase):
    traits = WINDOW
    ctest_labels = (traits.label,)


if __name__ == "__main__":
    unittest.main()
