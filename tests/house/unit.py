"""unittest's command line, as CTest runs each Python test, with one thing
more: a run whose every test skipped itself, or skipped every one of its
cases (subtests), exits with SKIPPED, which CTest shows as Skipped
(SKIP_RETURN_CODE), and says why on its last line ("Skipped: REASON",
each reason once). A developer without root, say, then sees which tests
did not run, where a plain unittest run says OK and CTest Passed; a run
of no test at all fails.

    python3 -m house.unit [unittest's arguments]
    python3 -B tests/house/unit.py --skipped RESULTS.xml

The second form is make test's summary: each test that CTest's own JUnit
results file (ctest --output-junit) has as skipped, and its reason, one
line each.
"""

import sys
import unittest
import xml.etree.ElementTree as ElementTree

# CTest's own convention for a test that did not run (as Automake's).
SKIPPED = 77
# The start of the last line of a run that skipped.
REASON = "Skipped: "


class _Result(unittest.TextTestResult):
    """unittest's result, which also keeps, for each test, whether it
    skipped itself, and how many of its cases passed and skipped."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        # test id: [skipped itself, cases that passed, cases skipped]
        self.cases = {}
        self.reasons = []

    def _of(self, test):
        return self.cases.setdefault(test.id(), [False, 0, 0])

    def startTest(self, test):
        super().startTest(test)
        self._of(test)

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        if reason not in self.reasons:
            self.reasons.append(reason)
        case = getattr(test, "test_case", None)
        if case is None:
            # The test itself, or a whole class or module (setUpClass's
            # skip, which runs none of its tests).
            self._of(test)[0] = True
        else:
            self._of(case)[2] += 1

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is None:
            self._of(test)[1] += 1

    def ran_any(self):
        """Whether any test ran something: it did not skip itself, and
        either had no cases or passed one at least."""
        return any(not itself and (passed or not skipped)
                   for itself, passed, skipped in self.cases.values())


class _Runner(unittest.TextTestRunner):
    resultclass = _Result


def main():
    program = unittest.main(module=None, exit=False, testRunner=_Runner)
    result = program.result
    if not result.wasSuccessful():
        return 1
    if result.ran_any():
        return 0
    sys.stderr.flush()
    if not result.cases:
        print("no test ran", flush=True)
        return 1
    print(REASON + "; ".join(result.reasons), flush=True)
    return SKIPPED


def skipped(results):
    """(CTest's name, reason) of each test that CTest's JUnit file
    `results` has as skipped, the reason from the test's last line."""
    found = []
    for case in ElementTree.parse(results).getroot().iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.findtext("system-out") or ""
        lines = [line for line in out.splitlines() if line.strip()]
        last = lines[-1] if lines else ""
        reason = (last[len(REASON):] if last.startswith(REASON)
                  else f"not said ({case.find('skipped').get('message')})")
        found.append((case.get("name"), reason))
    return found


def summary(results):
    try:
        found = skipped(results)
    except FileNotFoundError:
        return 0  # ctest ended before it wrote any: its own output says why
    if found:
        print(f"{len(found)} tests skipped, each with its reason:")
        for name, reason in found:
            print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--skipped"] and len(sys.argv) == 3:
        sys.exit(summary(sys.argv[2]))
    sys.exit(main())
