"""When a console's wait for a text gives up before its limit: as soon as
the screen shows that the text cannot come (consoles.gone_past), so that
a message changed in the tool fails its cases at once, naming what the
screen shows instead, while a message the console is still writing, or
one that has not come yet, is waited for. Screens as samples, no Wine."""

import unittest

from harness import consoles, product
from harness.readers import Screen

CTEST_LABELS = ("harness",)

LINES = product.transcript_lines()
START_ROW = LINES.index(product.START)
# The opening messages up to the row before "Program start".
BEFORE_START = LINES[:START_ROW]
CHANGED_START = "Program Start"

# text waited for, the screen, whether it is the tool's last, and what
# gone_past must say: None (wait on), or words its reason must hold.
CASES = {
    "the row not reached yet": (
        product.START, Screen(BEFORE_START, (0, START_ROW)), False, None),
    "the row being written, half of it shown": (
        product.START, Screen(BEFORE_START + ["Program st"], (10, START_ROW)), False, None),
    "the row written otherwise, the cursor below it": (
        product.START, Screen(BEFORE_START + [CHANGED_START], (0, START_ROW + 1)), False,
        repr(CHANGED_START)),
    "the row written otherwise, a row below it written": (
        product.START, Screen(BEFORE_START + [CHANGED_START, product.END], None), False,
        repr(CHANGED_START)),
    "the row left empty, the console gone on below it": (
        product.START, Screen(BEFORE_START + ["", product.END], (0, START_ROW + 2)), False,
        "''"),
    "the tool ended without it": (
        product.START, Screen(BEFORE_START, None), True, "ended"),
    # A key typed during the loop, echoed on the terminal's next row: the
    # prompt's row is not reached yet.
    "an echo on the row before the prompt's": (
        product.PROMPT, Screen(LINES[:START_ROW + 1] + ["z"], (1, START_ROW + 1)), False, None),
    "the prompt changed": (
        product.PROMPT, Screen(LINES[:-1] + [product.PROMPT.replace(" ...", "...")],
                               (0, len(LINES))), False, "continue...'"),
    # Not a line of the tool's: only its end tells.
    "another program's text, the screen full": (
        "ready", Screen(LINES, (0, len(LINES))), False, None),
    "another program's text, the program ended": (
        "ready", Screen(LINES, None), True, "ended"),
}


class GonePast(unittest.TestCase):

    def test_a_wait_gives_up_only_once_the_text_cannot_come(self):
        for name, (text, screen, ended, expected) in CASES.items():
            with self.subTest(name):
                past = consoles.gone_past(text, screen, ended)
                if expected is None:
                    self.assertIsNone(past)
                else:
                    self.assertIsNotNone(past)
                    self.assertIn(expected, past)


if __name__ == "__main__":
    unittest.main()
