"""unittest's command line, as CTest runs each Python test, with one thing
more: a run whose every test skipped itself exits with SKIPPED, which
CTest shows as Skipped (SKIP_RETURN_CODE), the reasons in its output. A
developer without root, say, then sees which tests did not run, where a
plain unittest run says OK and CTest Passed."""

import sys
import unittest

# CTest's own convention for a test that did not run (as Automake's).
SKIPPED = 77


def main():
    program = unittest.main(module=None, exit=False)
    result = program.result
    if not result.wasSuccessful():
        return 1
    # A case that skipped one of its subtests (test_case set) and ran the
    # rest did run.
    skipped = [test for test, _ in result.skipped if not hasattr(test, "test_case")]
    if result.testsRun and len(skipped) == result.testsRun:
        return SKIPPED
    return 0


if __name__ == "__main__":
    sys.exit(main())
