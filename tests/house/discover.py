"""Lists every test of the Python test files for CTest, as
gtest_discover_tests does for the host tests: a test method added to any
test class becomes a CTest test at the next configure, with no list to
keep by hand.

    python3 -m house.discover DIR...     (tests/ on PYTHONPATH, as CMake runs it)

Each line is one CTest test, fields separated by tabs:

    NAME  DIR  UNITTEST-ID  LABELS(,)  COST  TIMEOUT  ON-WINE  ROW  FIXTURES(,)

One CTest test per test method, so that ctest -j runs them side by side;
a class whose methods share what setUpClass made is one CTest test. What a
test module tells CTest it says in module-level names: CTEST_LABELS (labels
of all its tests), CTEST_TIMEOUT (seconds: timeouts.outer() of the limits
its tests can wait on; by default those of one short run), CTEST_FIXTURES
(CTest fixtures its tests need, set up by a test of their own before them;
a class adds its own in `ctest_fixtures`)
and ON_WINE (True: the test runs once per kind of Windows, as win32.NAME and
win64.NAME, in a clone of that kind's base prefix). A class adds labels in
`ctest_labels`. On a method or a class:

- @cost(seconds) marks a long test, so that ctest starts it first on a
  fresh build, when it knows no run times;
- @waits_on(limit, ...) gives it a CTest timeout of its own, worked out
  from the limits it can wait on;
- @rows(names) makes each row of a table that a method goes through a CTest
  test of its own, NAME.ROW, that runs that row alone (the method asks
  `selected(names)` which rows to go through): so a row can be run by name
  with ctest -R, beside the others, and fail on its own.
"""

import importlib
import inspect
import os
import pathlib
import re
import sys
import unittest

from harness import timeouts

# One short run of a Windows program, and its start.
DEFAULT_TIMEOUT = timeouts.outer(timeouts.START, timeouts.RUN)

# The row a CTest test of a table's row runs (see rows()).
ROW_VARIABLE = "DUNMARRO_ROW"


def cost(seconds):
    """Marks a test method (or class) as taking about `seconds`."""
    def mark(test):
        test.ctest_cost = seconds
        return test
    return mark


def waits_on(*limits):
    """Marks a test method (or class) with the CTest timeout worked out
    from the limits it can wait on (see timeouts.outer)."""
    def mark(test):
        test.ctest_timeout = timeouts.outer(*limits)
        return test
    return mark


def rows(names):
    """Marks a test method that goes through the rows `names` (by the
    names it gives them) as one CTest test per row."""
    def mark(test):
        test.ctest_rows = list(names)
        return test
    return mark


def selected(names):
    """The rows of `names` this run goes through: the one CTest asked for,
    or all of them when the test runs whole (python -m unittest)."""
    names = list(names)
    row = os.environ.get(ROW_VARIABLE)
    if row is None:
        return names
    if row not in names:
        raise LookupError(f"{ROW_VARIABLE}={row!r} is not a row of {names}")
    return [row]


def row_slug(row):
    """A row's name as a part of a CTest name."""
    return re.sub(r"[^A-Za-z0-9_-]+", "-", row).strip("-") or "row"


def _methods(case_class):
    loader = unittest.TestLoader()
    return loader.getTestCaseNames(case_class)


def units(directory):
    """The CTest tests of one directory's test_*.py files: (name, id,
    labels, cost, timeout, on_wine, row, fixtures) each; row is "" but for
    a table's row."""
    directory = pathlib.Path(directory).resolve()
    sys.path.insert(0, str(directory))
    try:
        for path in sorted(directory.glob("test_*.py")):
            module = importlib.import_module(path.stem)
            labels = list(getattr(module, "CTEST_LABELS", ()))
            timeout = getattr(module, "CTEST_TIMEOUT", DEFAULT_TIMEOUT)
            on_wine = bool(getattr(module, "ON_WINE", False))
            fixtures = list(getattr(module, "CTEST_FIXTURES", ()))
            short_module = path.stem.removeprefix("test_")
            for _, case_class in inspect.getmembers(module, inspect.isclass):
                if (not issubclass(case_class, unittest.TestCase)
                        or case_class.__module__ != module.__name__):
                    continue
                methods = _methods(case_class)
                if not methods:
                    continue
                class_labels = labels + list(getattr(case_class, "ctest_labels", ()))
                class_fixtures = fixtures + list(getattr(case_class, "ctest_fixtures", ()))
                base = f"{directory.name}.{short_module}.{case_class.__name__}"
                class_id = f"{path.stem}.{case_class.__name__}"
                class_timeout = getattr(case_class, "ctest_timeout", timeout)
                if "setUpClass" in vars(case_class):
                    costs = [getattr(getattr(case_class, m), "ctest_cost", 0) for m in methods]
                    yield (base, class_id, class_labels,
                           max([getattr(case_class, "ctest_cost", 0)] + costs), class_timeout,
                           on_wine, "", class_fixtures)
                    continue
                for method in methods:
                    function = getattr(case_class, method)
                    name = f"{base}.{method.removeprefix('test_')}"
                    unit = (f"{class_id}.{method}", class_labels,
                            getattr(function, "ctest_cost", getattr(case_class, "ctest_cost", 0)),
                            getattr(function, "ctest_timeout", class_timeout), on_wine)
                    table = getattr(function, "ctest_rows", None)
                    if table is None:
                        yield (name, *unit, "", class_fixtures)
                        continue
                    for row in table:
                        yield (f"{name}.{row_slug(row)}", *unit, row, class_fixtures)
    finally:
        sys.path.remove(str(directory))


def main(directories):
    for directory in directories:
        for name, test_id, labels, seconds, timeout, on_wine, row, fixtures in units(directory):
            print("\t".join([name, str(pathlib.Path(directory).resolve()), test_id,
                             ",".join(labels), str(seconds), str(timeout), str(int(on_wine)),
                             row, ",".join(fixtures)]))


if __name__ == "__main__":
    main(sys.argv[1:])
