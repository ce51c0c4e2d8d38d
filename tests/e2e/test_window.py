"""The tool as most users meet it: double-clicked, in a console window of its
own, with keys typed on a keyboard. Unlike a terminal, the window console
hands over every key as the keyboard makes it: a key pressed alone as a
key-down and a key-up with no character, Esc with its character 27, Ctrl+C
at the prompt as the character 3, and nothing is echoed before the key wait.

Each case runs in a Wine prefix of its own, on an X server of its own.
"""

import time
import unittest

import harness
from terminal import transcript_lines
from test_console import KEY_TO_EXIT, STILL_WAITING
from window import HELPER, WindowConsole

PROMPT = "Please press any key to continue ..."
# Column and row of the cursor after the seven messages.
CURSOR_AT_THE_END = (0, len(transcript_lines()))

# The exit status of a process that Ctrl+C ends: Windows' default handler
# leaves STATUS_CONTROL_C_EXIT; Wine's exits with 0. Either way the run has
# not reached its end, which the screen and the marker show.
WINE_OR_WINDOWS_CONTROL_C_EXIT = (0xC000013A, 0)

# Keys that a keyboard can press alone and that yield no key code, as X
# names them, with the virtual key the console reports for them. Each is
# pressed and released; the lock keys twice, to leave their state as it was.
KEYS_ALONE = [
    ("left Shift", "Shift_L", 0x10), ("right Shift", "Shift_R", 0x10),
    ("left Ctrl", "Control_L", 0x11), ("right Ctrl", "Control_R", 0x11),
    ("Alt", "Alt_L", 0x12), ("Windows key", "Super_L", 0x5B),
    ("Caps Lock", "Caps_Lock", 0x14), ("Caps Lock again", "Caps_Lock", 0x14),
    ("Num Lock", "Num_Lock", 0x90), ("Num Lock again", "Num_Lock", 0x90),
]

# Keys that end the wait, with the virtual key and the character of the
# key-down that the console reports for them (0: the key types nothing and
# ends the wait by its extended code).
ENDING_KEYS = [
    ("Ctrl+C", "ctrl+c", 0x43, 3), ("Esc", "Escape", 0x1B, 27), ("F1", "F1", 0x70, 0),
    ("Up", "Up", 0x26, 0), ("Home", "Home", 0x24, 0), ("End", "End", 0x23, 0),
    ("Delete", "Delete", 0x2E, 0), ("Space", "space", 0x20, 32), ("Enter", "Return", 0x0D, 13),
]


class KeyDelivery(unittest.TestCase):
    """What the window console hands a program that reads it as the tool
    does (input mode 0) for each key row of the cases below, so that none
    of them passes because a key never arrived."""

    # Typed between the rows, to tell their events apart; known by its
    # virtual key alone, since Caps Lock changes its character.
    SEPARATOR = ("x", 0x58)

    def test_each_key_arrives_as_the_keyboard_makes_it(self):
        out = harness.output_path("window-delivery.txt")
        if out.exists():
            out.unlink()
        rows = ([(name, key, vk, None) for name, key, vk in KEYS_ALONE]
                + [(name, key, vk, char) for name, key, vk, char in ENDING_KEYS])
        command = f'"{harness.windows_path(HELPER)}" record {harness.windows_path(out)}'
        with harness.prefix("window-delivery") as wine, \
                WindowConsole(wine, command=command, title=HELPER.name) as window:
            window.wait_until(lambda: out.exists() and out.read_text().startswith("ready"), 60,
                          "the recorder is ready")
            typed = []
            for _, key, _, _ in rows:
                typed += [key, self.SEPARATOR[0]]
            window.keys(*typed, "q")
            status, _ = window.wait_exit()
        self.assertEqual(status, 0)

        segments, current = [], []
        for line in out.read_text().splitlines()[1:]:
            words = line.split()
            if words[0] != "key":
                continue  # the window's own mouse and focus events
            event = (words[1] == "down", int(words[2], 16), int(words[3]))
            if event[1] == self.SEPARATOR[1]:
                if event[0]:
                    segments.append(current)
                    current = []
                continue  # the separator's release may land anywhere
            current.append(event)
        self.assertEqual(len(segments), len(rows), out.read_text())

        for (name, _, vk, char), events in zip(rows, segments):
            with self.subTest(name):
                downs = [e for e in events if e[0]]
                self.assertTrue(downs and any(not e[0] for e in events), events)
                if char is None:
                    # Alone: down and up, of that key only, typing nothing.
                    self.assertEqual({(e[1], e[2] if e[0] else 0) for e in events}, {(vk, 0)})
                else:
                    # The first key-down with a code is the key itself (Ctrl
                    # goes down before the C).
                    ending = [e for e in downs if e[1] not in (0x10, 0x11, 0x12)]
                    self.assertEqual(ending[0], (True, vk, char), events)


class KeyWaitInTheWindow(unittest.TestCase):

    def assert_clean_screen(self, screen):
        """The seven messages and nothing else, the cursor on the line after
        them: no echo of a key, nothing the console added."""
        self.assertEqual(screen.lines, transcript_lines())
        self.assertEqual(screen.cursor, CURSOR_AT_THE_END)

    def wait_for_prompt(self, window):
        """Waits for the whole prompt screen; returns it."""
        window.wait_for(PROMPT)
        return window.wait_screen(transcript_lines(), CURSOR_AT_THE_END)

    def assert_still_waiting(self, window, before, what):
        """The tool waits on with the screen as it was, and has read every
        event queued (rather than left them there unread)."""
        time.sleep(STILL_WAITING)
        self.assertTrue(window.running(), f"{what} ended the wait")
        self.assertEqual(window.helper("inject", str(window.pid), "none").split(),
                         ["written", "0", "left", "0"], f"the tool did not read {what}")
        self.assertEqual(window.screen(), before)

    def assert_ends_the_wait(self, window, press):
        """`press` ends the wait at once, with status 0, and leaves the
        screen clean."""
        sent = time.monotonic()
        press()
        status, ended = window.wait_exit()
        self.assertEqual(status, 0)
        self.assertLess(ended - sent, KEY_TO_EXIT)
        self.assert_clean_screen(window.screen())

    def test_messages_in_the_window_then_one_key_ends_it(self):
        with harness.prefix("window-screen") as wine, WindowConsole(wine) as window:
            window.wait_for(PROMPT)
            time.sleep(STILL_WAITING)
            self.assertTrue(window.running(), "the tool ended without a key")
            self.assert_clean_screen(window.screen())
            self.assert_ends_the_wait(window, lambda: window.keys("q"))

    def test_keys_pressed_alone_do_not_end_the_wait(self):
        with harness.prefix("window-alone") as wine, WindowConsole(wine) as window:
            before = self.wait_for_prompt(window)
            window.keys(*(key for _, key, _ in KEYS_ALONE))
            self.assert_still_waiting(window, before, "a key pressed alone")
            self.assert_ends_the_wait(window, lambda: window.keys("x"))

    def test_keys_that_end_the_wait(self):
        # Ctrl+C among them: at the prompt it is an ordinary key.
        with harness.prefix("window-keys") as wine:
            for name, key, _, _ in ENDING_KEYS:
                with self.subTest(name), WindowConsole(wine) as window:
                    window.wait_for(PROMPT)
                    self.assert_ends_the_wait(window, lambda: window.keys(key))

    def test_events_no_keyboard_makes_are_passed_over(self):
        # Focus, mouse, buffer size and menu events, a key release and
        # modifier and lock keys going down, written straight into the
        # console's input queue; then a key press with a character.
        with harness.prefix("window-injected") as wine, WindowConsole(wine) as window:
            before = self.wait_for_prompt(window)
            written = window.helper("inject", str(window.pid), "passover").split()
            self.assertEqual(written[:2], ["written", "11"])
            self.assert_still_waiting(window, before, "an event that is no key press")
            self.assert_ends_the_wait(
                window, lambda: self.assertEqual(
                    window.helper("inject", str(window.pid), "key").split()[:2],
                    ["written", "1"]))


class KeysDuringTheRemovalLoop(unittest.TestCase):
    """A directory named like the marker keeps the loop going for about
    30 s."""

    def start(self, name):
        wine = self.enterContext(harness.prefix(name))
        wine.marker.mkdir()
        window = self.enterContext(WindowConsole(wine))
        return wine, window, window.wait_for("Program start")

    def test_key_typed_during_the_loop_is_queued_unechoed_and_ends_the_wait(self):
        wine, window, start = self.start("window-early-key")
        time.sleep(1.0)
        window.keys("z")
        time.sleep(1.0)
        self.assertTrue(window.running())
        self.assertNotIn("z", "".join(window.screen().lines), "the key was echoed")
        end = window.wait_for(PROMPT, timeout=90)
        status, ended = window.wait_exit()
        self.assertEqual(status, 0)
        self.assertGreaterEqual(end - start, 28, "the key cut the loop short")
        self.assertLess(ended - end, KEY_TO_EXIT, "the queued key did not end the wait")
        self.assertEqual(window.screen().lines, transcript_lines())
        self.assertTrue(wine.marker.is_dir())

    def test_ctrl_c_during_the_loop_ends_the_process_there(self):
        # Before the key wait the console is as Windows set it up, and the
        # tool installs no handler: Ctrl+C ends the process.
        wine, window, start = self.start("window-early-ctrl-c")
        time.sleep(1.0)
        self.assertTrue(window.running())
        window.keys("ctrl+c")
        status, ended = window.wait_exit(timeout=15)
        self.assertLess(ended - start, 10, "the loop went on after Ctrl+C")
        self.assertIn(status, WINE_OR_WINDOWS_CONTROL_C_EXIT)
        self.assertEqual(window.screen().lines, transcript_lines()[:-2])
        self.assertTrue(wine.marker.is_dir())


if __name__ == "__main__":
    unittest.main()
