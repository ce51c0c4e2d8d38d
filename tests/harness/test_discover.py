"""The listing that CTest makes its Python tests from: every test method of
every test class is in it, so that none is left out of the run."""

import pathlib
import sys
import tempfile
import textwrap
import unittest

from harness import discover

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


if __name__ == "__main__":
    unittest.main()
