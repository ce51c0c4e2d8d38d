"""What the tool does with no console, by what lies where the reboot marker
goes: what it prints, what the removal loop does to the Windows directory
(watched from the Linux side with inotify: the count of attempts and
removals comes from the file system), the platform calls it makes to get
there (Wine's relay trace, not the tool's own word) and how long it pauses:
the trace counts the pauses and what each asked for, the host's monotonic
clock, around the whole run, holds them end to end (readers.pause_faults)."""

import collections
import unittest

from harness import marker, product, wine as winelib
from house import discover
from house.discover import cost, waits_on

CTEST_LABELS = ("e2e", "marker", "wine")
ON_WINE = True

# What one run shows: the pauses the loop made (each of a second); the
# inotify counts on the marker, OPEN events (the delete attempts), DELETE
# events (the removals) and all events; what is left where the marker goes
# (one of marker.PLANTED); and, where a row pins them, the tool's platform
# calls in order. None: a count the row does not pin.
Expected = collections.namedtuple("Expected", "pauses attempts deletes events left calls")

# Each situation: what is planted, whether another process plants the
# marker again as soon as it is removed (during the pause that follows each
# delete), what the run shows, and whether another process lists a
# directory planted there during the loop (as whatever walks the tree does).
Situation = collections.namedtuple("Situation", "plant replant expected listed",
                                   defaults=(False,))

SITUATIONS = {
    # Also the run with no console at all: the key wait opens CONIN$, finds
    # none and returns at once (the run's limit fails a hang).
    "no marker goes straight to the closing messages": Situation(None, False, Expected(
        pauses=0, attempts=0, deletes=0, events=0, left=None,
        calls=["GetWindowsDirectoryA", "FindFirstFileA", "CreateFileA"])),
    "deletable marker is removed in one attempt": Situation("file", False, Expected(
        pauses=1, attempts=1, deletes=1, events=None, left=None,
        calls=["GetWindowsDirectoryA", "FindFirstFileA", "DeleteFileA", "Sleep", "FindClose",
               "FindFirstFileA", "CreateFileA"])),
    # Listed once by another process meanwhile: that open is no attempt.
    "directory with the marker name costs the whole budget": Situation("directory", False, Expected(
        pauses=product.ATTEMPTS, attempts=product.ATTEMPTS, deletes=0, events=None,
        left="directory", calls=None), listed=True),
    # Wine refuses the delete as Windows does, even to root.
    "read-only marker costs the whole budget": Situation("read-only file", False, Expected(
        pauses=product.ATTEMPTS, attempts=product.ATTEMPTS, deletes=0, events=None,
        left="read-only file", calls=None)),
    "marker planted again after each delete is deleted each time": Situation("file", True, Expected(
        pauses=product.ATTEMPTS, attempts=None, deletes=product.ATTEMPTS, events=None,
        left="file", calls=None)),
}

# The marker as the tool's calls name it, in Wine's quoting.
MARKER_PATH = '"C:\\\\windows\\\\' + product.MARKER_NAME + '"'


class RemovalLoop(unittest.TestCase):
    """Each situation runs in a prefix of its own, so that none can race
    another."""

    @cost(30)
    @discover.rows(SITUATIONS)
    @waits_on(*marker.waits())
    def test_situation(self):
        for name in discover.selected(SITUATIONS):
            plant, replant, expected, listed = SITUATIONS[name]
            with self.subTest(name), winelib.WinePrefix(
                    f"{self.id()}.{discover.row_slug(name)}") as wine:
                seen = marker.marker_run(wine, plant=plant, replant=replant, listed=listed,
                                        relay=True)
                self.assert_seen(name, seen, expected)

    def assert_seen(self, name, seen, expected):
        self.assertEqual(seen.status, 0, name)
        self.assertEqual(seen.output, product.TRANSCRIPT, name)
        self.assertEqual(seen.run.pause_faults(expected.pauses), [],
                         f"{name}: not {expected.pauses} pauses of a second")
        for count, want in (("attempts", expected.attempts), ("deletes", expected.deletes),
                            ("events", expected.events)):
            if want is not None:
                self.assertEqual(getattr(seen, count), want, f"{name}: {count}")
        self.assertEqual(seen.left, expected.left, f"{name}: what is left")
        if expected.calls is None:
            return
        self.assertEqual([call.name for call in seen.calls], expected.calls, name)
        for call in seen.calls:
            if call.name in ("FindFirstFileA", "DeleteFileA"):
                self.assertIn(MARKER_PATH, call.args, f"{name}: {call}")
            elif call.name == "Sleep":
                self.assertEqual(int(call.args, 16), product.PAUSE_MS, f"{name}: {call}")
        self.assertIn('"CONIN$"', seen.calls[-1].args, f"{name}: the key wait's console")


if __name__ == "__main__":
    unittest.main()
