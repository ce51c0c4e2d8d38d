"""The test house itself: the listing that CTest makes its Python tests from
has every test method of every test class, so that none is left out of the
run; and one module, alone, starts Wine."""

import pathlib
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

from harness import discover, wine as winelib

CTEST_LABELS = ("harness",)

FIXTURE = '''
import unittest
from harness.discover import cost

CTEST_LABELS = ("kind",)
ON_WINE = True


class Plain(unittest.TestCase):
    ctest_labels = ("extra",)

    def test_one(self):
        pass

    @cost(30)
    def test_two(self):
        pass

    def helper(self):
        pass


class Shared(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pass

    def test_a(self):
        pass

    @cost(12)
    def test_b(self):
        pass


class Mixin:
    def test_inherited(self):
        pass


class FromMixin(Mixin, unittest.TestCase):
    pass
'''


class Listing(unittest.TestCase):
    """CTest's list of the Python tests."""

    def test_every_method_of_every_class_is_listed_once(self):
        with tempfile.TemporaryDirectory() as temporary:
            directory = pathlib.Path(temporary) / "fixture"
            directory.mkdir()
            (directory / "test_sample.py").write_text(textwrap.dedent(FIXTURE))
            (directory / "sample_helper.py").write_text("class NotATest:\n    pass\n")
            try:
                units = list(discover.units(directory))
            finally:
                sys.modules.pop("test_sample", None)
        self.assertEqual(sorted(units), sorted([
            ("fixture.sample.FromMixin.inherited", "test_sample.FromMixin.test_inherited",
             ["kind"], 0, 300, True),
            ("fixture.sample.Plain.one", "test_sample.Plain.test_one", ["kind", "extra"], 0,
             300, True),
            ("fixture.sample.Plain.two", "test_sample.Plain.test_two", ["kind", "extra"], 30,
             300, True),
            # Methods that share setUpClass's work run together, as one test
            # that costs what its longest method costs.
            ("fixture.sample.Shared", "test_sample.Shared", ["kind"], 12, 300, True),
        ]))

    def test_the_trees_own_test_files_are_all_listed(self):
        # Every test_*.py of the tree yields at least one test: a module
        # whose classes the listing missed would run nothing.
        tests = pathlib.Path(__file__).resolve().parents[1]
        for path in sorted(tests.glob("*/test_*.py")):
            with self.subTest(path.relative_to(tests)):
                ids = [unit[1] for unit in discover.units(path.parent)]
                self.assertTrue(any(i.startswith(path.stem + ".") for i in ids), ids)


def _trace(*calls, pid=0x20):
    """A relay trace in Wine's format: (name, args, called, returned) each,
    one thread of process `pid`."""
    lines = []
    for name, args, called, returned in calls:
        lines.append(f"{called:.3f}:{pid:04x}:0024:Call KERNEL32.{name}({args}) ret=0040186b")
        if returned is not None:
            lines.append(f"{returned:.3f}:{pid:04x}:0024:Ret  KERNEL32.{name}() "
                         f"retval=00000000 ret=0040186b")
    return "\n".join(lines) + "\n"


class PausesByTheToolsClock(unittest.TestCase):
    """Reading the tool's pauses from its relay trace: what makes a run of
    pauses "N pauses of a second", and what does not."""

    def faults(self, text, count, pid=0x20):
        with tempfile.TemporaryDirectory() as temporary:
            relay = pathlib.Path(temporary) / "relay"
            relay.write_text(text)
            return winelib.Run(pid, 0, 0.0, relay).pause_faults(count)

    def test_pauses_of_a_second_end_to_end_pass(self):
        # Stamps a busy machine gives: one pause short by a late stamp, the
        # gap after it long by as much.
        trace = _trace(("FindFirstFileA", '0060fcfc "C:\\\\windows\\\\GsiRbt.txt"', 10.0, 10.0),
                       ("Sleep", "000003e8", 10.001, 10.93),
                       ("Sleep", "000003e8", 11.08, 12.082),
                       ("Sleep", "000003e8", 12.1, 13.1))
        self.assertEqual(self.faults(trace, 3), [])
        # Another process's calls are not the tool's.
        self.assertEqual(self.faults(trace + _trace(("Sleep", "0000000a", 20.0, 20.01),
                                                    pid=0x38), 3), [])

    def test_what_is_not_pauses_of_a_second_fails(self):
        cases = {
            "one too few": (_trace(("Sleep", "000003e8", 1.0, 2.0)), 2),
            "asked for less": (_trace(("Sleep", "000001f4", 1.0, 2.0)), 1),
            "cut short": (_trace(("Sleep", "000003e8", 1.0, 1.5)), 1),
            "never returned": (_trace(("Sleep", "000003e8", 1.0, None)), 1),
            # Each stamped long enough, but 30 of them over 27 s.
            "short end to end": (_trace(*[("Sleep", "000003e8", 0.9 * i, 0.9 * i + 0.8)
                                          for i in range(30)]), 30),
        }
        for name, (trace, count) in cases.items():
            with self.subTest(name):
                self.assertNotEqual(self.faults(trace, count), [])


# A Wine program named as a command: the first word of an argv list in
# Python, the first word of a shell command (after env assignments)
# elsewhere.
_STARTS_WINE = re.compile(
    r"""\[\s*["'](wine|wine64|wineserver|wineboot)["']"""
    r"""|(^|[;&|(]\s*|\benv\s+(\w+=\S+\s+)*)(wine|wine64|wineserver|wineboot)\s""", re.M)


class OneModuleStartsWine(unittest.TestCase):
    """How Wine is started (its environment, the launcher, the server) is
    known in one place, so a change to it is made once."""

    ONE = "tests/harness/wine.py"

    def test_no_other_file_of_the_tree_starts_a_wine_program(self):
        root = pathlib.Path(__file__).resolve().parents[2]
        files = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                               cwd=root, capture_output=True, text=True, check=True).stdout.split()
        starting = []
        for name in files:
            path = root / name
            if name == self.ONE or path.suffix not in (".py", ".sh", ".cmake", "") \
                    or not path.is_file():
                continue
            text = path.read_text(errors="replace")
            for number, line in enumerate(text.splitlines(), 1):
                if not line.lstrip().startswith("#") and _STARTS_WINE.search(line):
                    starting.append(f"{name}:{number}: {line.strip()}")
        self.assertEqual(starting, [])
        self.assertRegex((root / self.ONE).read_text(), _STARTS_WINE)


if __name__ == "__main__":
    unittest.main()
