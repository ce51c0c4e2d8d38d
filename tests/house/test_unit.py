"""CTest's runner of a Python test (house.unit): a test that ran none of
its cases shows as Skipped, with its reasons on its last line, however it
skipped them; and make test's summary names each skipped test and why,
from CTest's own results file."""

import os
import pathlib
import shutil
import sys
import tempfile
import unittest

from harness import paths, process, timeouts

CTEST_LABELS = ("harness",)

# Sample cases, each skipping (or not) in one of the ways a test can.
SAMPLE_CASES = """
import unittest

class Cases(unittest.TestCase):
    def test_passes(self):
        pass

    @unittest.skip("not on this machine")
    def test_skips(self):
        pass

    def test_fails(self):
        self.fail("as it should")

    def test_skips_every_case(self):
        for case in ("one", "two"):
            with self.subTest(case):
                self.skipTest("no user nobody")

    def test_skips_a_case(self):
        with self.subTest("not here"):
            self.skipTest("no user nobody")
        with self.subTest("here"):
            pass

    def test_skips_in_set_up(self):
        self.skipTest("not as root")

    def test_fails_a_case(self):
        with self.subTest("skipped"):
            self.skipTest("no user nobody")
        with self.subTest("failed"):
            self.fail("as it should")


class SkippedWhole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("no second user")

    def test_never_runs(self):
        pass
"""

# A CTest directory of its own: each row's run as CTest runs it.
CTEST_FILE = """\
add_test([=[{name}]=] {command})
set_tests_properties([=[{name}]=] PROPERTIES SKIP_RETURN_CODE 77)
"""


class SkippedAsSkipped(unittest.TestCase):

    def setUp(self):
        self.directory = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        (self.directory / "sample_cases.py").write_text(SAMPLE_CASES)
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(
            [str(self.directory), str(paths.SOURCE_DIR / "tests"), str(paths.SOURCE_DIR)]))

    def argv(self, cases):
        return [sys.executable, "-B", "-m", "house.unit", "-v",
                *(f"sample_cases.{case}" for case in cases)]

    def test_a_test_that_ran_none_of_its_cases_says_why_on_its_last_line(self):
        for cases, status, last in (
                (["Cases.test_skips"], 77, "Skipped: not on this machine"),
                (["Cases.test_skips", "Cases.test_passes"], 0, None),
                (["Cases.test_skips", "Cases.test_fails"], 1, None),
                (["Cases.test_passes"], 0, None),
                (["Cases.test_skips_every_case"], 77, "Skipped: no user nobody"),
                (["Cases.test_skips_in_set_up", "Cases.test_skips_every_case"], 77,
                 "Skipped: not as root; no user nobody"),
                (["SkippedWhole"], 77, "Skipped: no second user"),
                (["SkippedWhole.test_never_runs"], 77, "Skipped: no second user"),
                (["Cases.test_skips_a_case"], 0, None),
                (["Cases.test_skips_every_case", "Cases.test_passes"], 0, None),
                (["Cases.test_fails_a_case"], 1, None)):
            with self.subTest(cases):
                done = process.run(self.argv(cases), limit=timeouts.COMMAND,
                                   log=self.directory / "unit.log", env=self.env,
                                   cwd=self.directory, check=False)
                self.assertEqual(done.returncode, status, done.output)
                lines = done.output.splitlines()
                if last is None:
                    self.assertFalse([line for line in lines if line.startswith("Skipped:")],
                                     done.output)
                else:
                    self.assertEqual(lines[-1], last, done.output)

    def test_ctest_takes_its_code_for_skipped(self):
        # In the file of the directory that lists the Python tests; a walk
        # of the whole build tree would meet prefixes that other tests are
        # removing.
        self.assertIn('SKIP_RETURN_CODE "77"',
                      (paths.BINARY_DIR / "CTestTestfile.cmake").read_text())

    def test_make_tests_summary_names_each_skipped_test_and_why(self):
        out = self.directory / "ctest"
        out.mkdir()
        rows = {"all cases skipped": ["Cases.test_skips_every_case"],
                "a case skipped": ["Cases.test_skips_a_case"],
                "its class skipped": ["SkippedWhole"],
                "no reason given": None}
        tests = []
        for name, cases in rows.items():
            argv = self.argv(cases) if cases else [shutil.which("sh"), "-c", "echo starting; exit 77"]
            command = " ".join(f"[=[{word}]=]" for word in argv)
            tests.append(CTEST_FILE.format(name=name, command=command))
        (out / "CTestTestfile.cmake").write_text("".join(tests))
        results = self.directory / "results.xml"
        process.run(["ctest", "--test-dir", out, "--output-junit", results],
                    limit=timeouts.COMMAND, log=self.directory / "ctest.log", env=self.env,
                    cwd=self.directory)
        done = process.run([sys.executable, "-B", paths.SOURCE_DIR / "tests/house/unit.py",
                            "--skipped", results], limit=timeouts.COMMAND,
                           log=self.directory / "summary.log", capture=True)
        self.assertEqual(done.stdout.splitlines(), [
            "3 tests skipped, each with its reason:",
            "  all cases skipped: no user nobody",
            "  its class skipped: no second user",
            "  no reason given: not said (SKIP_RETURN_CODE=77)"])


if __name__ == "__main__":
    unittest.main()
