"""Lists every test of the Python test files for CTest, as
gtest_discover_tests does for the host tests: a test method added to any
test class becomes a CTest test at the next configure, with no list to
keep by hand.

    python3 -m harness.discover DIR...     (from tests/, as CMake runs it)

Each line is one CTest test, fields separated by tabs:

    NAME  DIR  UNITTEST-ID  LABELS(,)  COST  TIMEOUT  ON-WINE

One CTest test per test method, so that ctest -j runs them side by side;
a class whose methods share what setUpClass made is one CTest test. What a
test module tells CTest it says in module-level names: CTEST_LABELS (labels
of all its tests), CTEST_TIMEOUT (seconds, default 300) and ON_WINE (True:
the test runs once per kind of Windows, as win32.NAME and win64.NAME, in a
clone of that kind's base prefix). A class adds labels in `ctest_labels`;
@cost(seconds) marks a long test, so that ctest starts it first on a fresh
build, when it knows no run times.
"""

import importlib
import inspect
import pathlib
import sys
import unittest

DEFAULT_TIMEOUT = 300


def cost(seconds):
    """Marks a test method (or class) as taking about `seconds`."""
    def mark(test):
        test.ctest_cost = seconds
        return test
    return mark


def _methods(case_class):
    loader = unittest.TestLoader()
    return loader.getTestCaseNames(case_class)


def units(directory):
    """The CTest tests of one directory's test_*.py files: (name, id,
    labels, cost, timeout, on_wine) each."""
    directory = pathlib.Path(directory).resolve()
    sys.path.insert(0, str(directory))
    try:
        for path in sorted(directory.glob("test_*.py")):
            module = importlib.import_module(path.stem)
            labels = list(getattr(module, "CTEST_LABELS", ()))
            timeout = getattr(module, "CTEST_TIMEOUT", DEFAULT_TIMEOUT)
            on_wine = bool(getattr(module, "ON_WINE", False))
            short_module = path.stem.removeprefix("test_")
            for _, case_class in inspect.getmembers(module, inspect.isclass):
                if (not issubclass(case_class, unittest.TestCase)
                        or case_class.__module__ != module.__name__):
                    continue
                methods = _methods(case_class)
                if not methods:
                    continue
                class_labels = labels + list(getattr(case_class, "ctest_labels", ()))
                base = f"{directory.name}.{short_module}.{case_class.__name__}"
                class_id = f"{path.stem}.{case_class.__name__}"
                if "setUpClass" in vars(case_class):
                    costs = [getattr(getattr(case_class, m), "ctest_cost", 0) for m in methods]
                    yield (base, class_id, class_labels,
                           max([getattr(case_class, "ctest_cost", 0)] + costs), timeout, on_wine)
                    continue
                for method in methods:
                    function = getattr(case_class, method)
                    yield (f"{base}.{method.removeprefix('test_')}", f"{class_id}.{method}",
                           class_labels,
                           getattr(function, "ctest_cost", getattr(case_class, "ctest_cost", 0)),
                           timeout, on_wine)
    finally:
        sys.path.remove(str(directory))


def main(directories):
    for directory in directories:
        for name, test_id, labels, seconds, timeout, on_wine in units(directory):
            print("\t".join([name, str(pathlib.Path(directory).resolve()), test_id,
                             ",".join(labels), str(seconds), str(timeout), str(int(on_wine))]))


if __name__ == "__main__":
    main(sys.argv[1:])
