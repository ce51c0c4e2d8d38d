"""What only the console window shows: it hands over every key as the
keyboard makes it (a key pressed alone as a key-down and a key-up with no
character, Esc with its character 27, Ctrl+C at the prompt as the
character 3), and takes input records that no keyboard makes.

Each case runs in a Wine prefix of its own, on an X server of its own.
"""

import time
import unittest

from harness import consoles, paths, timeouts, wine as winelib
from harness.consoles import ENDING_KEYS, KEYS, WindowConsole
from house.discover import cost, waits_on
from harness.product import PROMPT, transcript_lines

CTEST_LABELS = ("e2e", "window")
ON_WINE = True

# Keys that a keyboard can press alone and that yield no key code, by their
# names in KEYS. Each is pressed and released; the lock keys twice, to leave
# their state as it was.
KEYS_ALONE = ["left Shift", "right Shift", "left Ctrl", "right Ctrl", "Alt", "Windows key",
              "Caps Lock", "Caps Lock", "Num Lock", "Num Lock"]


class KeyDelivery(unittest.TestCase):
    """What the window console hands a program that reads it as the tool
    does (input mode 0) for each key of the cases, so that none of them
    passes because a key never arrived."""

    # Typed between the rows, to tell their events apart; known by its
    # virtual key alone, since Caps Lock changes its character.
    SEPARATOR = "x"

    @cost(30)
    @waits_on(*consoles.waits(timeouts.START, timeouts.COMMAND, timeouts.KEY_ENDS_THE_WAIT,
                              console=WindowConsole))
    def test_each_key_arrives_as_the_keyboard_makes_it(self):
        rows = KEYS_ALONE + [key for key in ENDING_KEYS if key != self.SEPARATOR]
        with winelib.WinePrefix(self) as wine:
            out = wine.output("recorded.txt")
            with WindowConsole(wine, program=paths.program("console_helper"),
                               args=["record", winelib.windows_path(out)]) as window:
                def ready():
                    # Asked before the file is read: a recorder that wrote
                    # it and ended between the two has written it.
                    ended = not window.running()
                    if out.exists() and out.read_text().startswith("ready"):
                        return True
                    if ended:
                        raise AssertionError(f"the recorder ended ({window.launch.run()}) "
                                             f"before it was ready\n" + window.logs())
                    return False

                window.wait_until(ready, timeouts.START, "the recorder is ready")
                typed = []
                for key in rows:
                    typed += [key, self.SEPARATOR]
                window.keys(*typed, "q")
                self.assertEqual(window.wait_exit().status, 0)

        segments, current = [], []
        separator_vk = KEYS[self.SEPARATOR].vk
        for line in out.read_text().splitlines()[1:]:
            words = line.split()
            if words[0] != "key":
                continue  # the window's own mouse and focus events
            event = (words[1] == "down", int(words[2], 16), int(words[3]))
            if event[1] == separator_vk:
                if event[0]:
                    segments.append(current)
                    current = []
                continue  # the separator's release may land anywhere
            current.append(event)
        self.assertEqual(len(segments), len(rows), out.read_text())

        for name, events in zip(rows, segments):
            key = KEYS[name]
            with self.subTest(name):
                downs = [e for e in events if e[0]]
                self.assertTrue(downs and any(not e[0] for e in events), events)
                if key.char is None:
                    # Alone: down and up, of that key only, typing nothing.
                    self.assertEqual({(e[1], e[2] if e[0] else 0) for e in events},
                                     {(key.vk, 0)})
                else:
                    # The first key-down with a code is the key itself (Ctrl
                    # goes down before the C).
                    ending = [e for e in downs if e[1] not in (0x10, 0x11, 0x12)]
                    self.assertEqual(ending[0], (True, key.vk, key.char), events)


# What wait_for_prompt() and assert_still_waiting() wait on.
PROMPT_SCREEN = (timeouts.START, timeouts.START)
STILL_WAITING = (timeouts.STILL_WAITING, timeouts.RUN)


class KeyWaitInTheWindow(unittest.TestCase):

    def wait_for_prompt(self, window):
        """Waits for the prompt to be written whole (the cursor on the row
        below it), then holds the screen to the whole prompt screen: a
        screen that differs fails at once, saying how. Returns it."""
        window.wait_for(PROMPT)

        def written():
            lines, cursor = window.screen()
            return cursor is not None and PROMPT in lines and cursor[1] > lines.index(PROMPT)

        window.wait_until(written, timeouts.START, "the prompt written whole")
        screen = window.screen()
        self.assertEqual(tuple(screen), (transcript_lines(), (0, len(transcript_lines()))),
                         "the prompt screen")
        return screen

    def assert_still_waiting(self, window, before, what):
        """The tool waits on with the screen as it was, and has read every
        event queued (rather than left them there unread)."""
        time.sleep(timeouts.STILL_WAITING)
        self.assertTrue(window.running(), f"{what} ended the wait")
        self.assertEqual(window.inject("none").split(),
                         ["written", "0", "left", "0"], f"the tool did not read {what}")
        self.assertEqual(window.screen(), before)

    def assert_ended_cleanly(self, window, before):
        self.assertEqual(window.wait_exit().status, 0)
        self.assertEqual(window.screen(), before)

    @waits_on(*consoles.waits(*PROMPT_SCREEN, timeouts.COMMAND, *STILL_WAITING,
                              timeouts.COMMAND, timeouts.KEY_ENDS_THE_WAIT, console=WindowConsole))
    def test_keys_pressed_alone_do_not_end_the_wait(self):
        with winelib.WinePrefix(self) as wine, WindowConsole(wine) as window:
            before = self.wait_for_prompt(window)
            window.keys(*KEYS_ALONE)
            self.assert_still_waiting(window, before, "a key pressed alone")
            window.key("x")
            self.assert_ended_cleanly(window, before)

    @waits_on(*consoles.waits(*PROMPT_SCREEN, timeouts.RUN, *STILL_WAITING, timeouts.RUN,
                              timeouts.KEY_ENDS_THE_WAIT, console=WindowConsole))
    def test_events_no_keyboard_makes_are_passed_over(self):
        # Focus, mouse, buffer size and menu events, a key release and
        # modifier and lock keys going down, written straight into the
        # console's input queue; then a key press with a character.
        with winelib.WinePrefix(self) as wine, WindowConsole(wine) as window:
            before = self.wait_for_prompt(window)
            written = window.inject("passover").split()
            self.assertEqual(written[:2], ["written", "11"])
            self.assert_still_waiting(window, before, "an event that is no key press")
            self.assertEqual(window.inject("key").split()[:2],
                             ["written", "1"])
            self.assert_ended_cleanly(window, before)


if __name__ == "__main__":
    unittest.main()
