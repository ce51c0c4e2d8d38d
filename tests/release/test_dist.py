"""The release files: what ships is the executable the tests ran, and
`make dist` hands the signing settings to the script that writes them, and
to nothing else: the suite it runs first takes none of them."""

import hashlib
import sys
import unittest

from harness import build, timeouts
from house import discover

import signing_fixture as fixture

CTEST_LABELS = ("release",)


class ReleaseFiles(unittest.TestCase):
    def test_shipped_file_is_the_tested_executable_and_its_checksum_verifies(self):
        tool = build.tool()
        logs = fixture.Logs.of(self)
        with fixture.scratch("dist") as tmp:
            out = tmp / "dist"
            # Signing settings of a maintainer's `make dist` must not reach
            # this release.
            result = fixture.run_dist(tool, out, fixture.dist_env(tmp), logs)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("unsigned", result.stdout, "an unsigned release must say so")
            shipped = (out / "Dunmarro.exe").read_bytes()
            self.assertEqual(shipped, tool.read_bytes())
            digest = hashlib.sha256(tool.read_bytes()).hexdigest()
            self.assertEqual((out / "SHA256SUMS").read_text(), f"{digest}  Dunmarro.exe\n")
            fixture.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], logs, cwd=out)

            (out / "Dunmarro.exe").write_bytes(shipped[:-1] + bytes([shipped[-1] ^ 1]))
            check = fixture.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], logs,
                                cwd=out, check=False)
            self.assertNotEqual(check.returncode, 0, "a damaged download must not verify")
            self.assertEqual(sorted(p.name for p in tmp.iterdir()), ["dist"],
                             "the staging directory is left behind")


class CommandLine(unittest.TestCase):
    """The release program asked wrongly says how to ask, status 2; a
    release it cannot make is one line, status 1, and nothing is made."""

    def test_each_wrong_way_of_asking_is_one_line(self):
        logs = fixture.Logs.of(self)
        with fixture.scratch("command-line") as tmp:
            missing = tmp / "nowhere.exe"
            for name, args, status, line in (
                    ("no command", [], 2,
                     "usage: python3 -m release dist EXE DIR | check FILE BUILT"),
                    ("an unknown command", ["publish", "x"], 2,
                     "usage: python3 -m release dist EXE DIR | check FILE BUILT"),
                    ("dist without its directory", ["dist", build.tool()], 2,
                     "usage: python3 -m release dist EXE DIR"),
                    ("check with nothing to check", ["check"], 2,
                     "usage: python3 -m release check FILE BUILT"),
                    ("no executable", ["dist", missing, tmp / "dist"], 1,
                     f"dist: no executable at {missing}"),
            ):
                with self.subTest(name):
                    result = fixture.run(fixture.release_argv(*args), logs,
                                         env=fixture.release_env(fixture.dist_env(tmp)),
                                         check=False)
                    self.assertEqual(result.returncode, status, result.output)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.strip(), line)
            self.assertEqual(sorted(p.name for p in tmp.iterdir()), [],
                             "a release that was refused made something")


# A makefile whose recipe runs release tests as `make dist` runs the suite:
# with the settings of make's own command line in MAKEFLAGS and the rest of
# what make hands down. It keeps MAKEFLAGS as the tests saw it.
_SUITE_UNDER_MAKE = """\
suite:
\tprintenv MAKEFLAGS >{makeflags}
\tcd {tests} && {python} -B -m unittest -v {ids}
"""




class MakeDist(unittest.TestCase):
    """`make dist` as a maintainer types it, on a copy of the Makefile and
    the release program beside an executable, with the tests it depends on
    taken as done (make -o test)."""

    def setUp(self):
        self.logs = fixture.Logs.of(self)

    def make_dist(self, tmp, *assignments):
        tree = fixture.release_tree(tmp / "tree")
        result = fixture.run_make(tree, ["-s", "-o", "test", "dist", *assignments],
                                  fixture.dist_env(tmp), self.logs)
        return result, tree / "dist" / "Dunmarro.exe"

    def test_certificate_given_on_the_command_line_signs_the_release(self):
        with fixture.scratch("make-dist") as tmp:
            pki = fixture.PKI(tmp / "pki", self.logs)
            result, exe = self.make_dist(tmp, f"SIGN_PKCS12={pki.signer()}",
                                         f"SIGN_PASSWORD_FILE={pki.password_file}")
            self.assertEqual(result.returncode, 0, result.stderr)
            verify = fixture.verify(exe, pki.ca_cert, self.logs)
            self.assertEqual(verify.returncode, 0, verify.output)
            self.assertNotIn(fixture.PASSPHRASE, result.stdout + result.stderr)

    def test_without_a_certificate_the_release_is_unsigned_and_says_so(self):
        with fixture.scratch("make-dist") as tmp:
            result, exe = self.make_dist(tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(exe.read_bytes(), build.tool().read_bytes())
            self.assertIn("unsigned", result.stdout)

    @discover.waits_on(timeouts.RELEASE_TESTS, 6 * timeouts.COMMAND)
    def test_the_unsigned_release_tests_pass_under_a_make_dist_with_signing_settings(self):
        # As `make dist SIGN_PKCS12=... SIGN_PASSWORD_FILE=... -j2` starts
        # the suite, with a maintainer's token settings in the environment
        # too: the releases those tests make are still unsigned.
        with fixture.scratch("make-dist-settings") as tmp:
            pki = fixture.PKI(tmp / "pki", self.logs)
            makeflags = self.logs.dir / "MAKEFLAGS"
            makefile = tmp / "suite.mk"
            makefile.write_text(_SUITE_UNDER_MAKE.format(
                makeflags=makeflags, tests=build.SOURCE_DIR / "tests" / "release",
                python=sys.executable,
                ids=" ".join(["test_dist.ReleaseFiles",
                              "test_dist.MakeDist.test_without_a_certificate_the_release_is"
                              "_unsigned_and_says_so"])))
            env = dict(fixture.clean_env(tmp), SOFTHSM2_CONF=str(tmp / "softhsm2.conf"),
                       SIGN_TIMESTAMP_URL=fixture.refusing_url(),
                       DUNMARRO_RELEASE_OUT=str(self.logs.dir / "suite"))
            result = fixture.run(
                ["make", "-s", "-j2", "-f", makefile, "suite", f"SIGN_PKCS12={pki.signer()}",
                 f"SIGN_PASSWORD_FILE={pki.password_file}"],
                self.logs, limit=timeouts.RELEASE_TESTS, env=env, check=False)
            self.assertRegex(makeflags.read_text(), r"SIGN_PKCS12=\S+\.p12",
                             "make did not hand its settings down as make dist does")
            self.assertEqual(result.returncode, 0, result.output)
            self.assertRegex(result.stderr, r"Ran 2 tests.*\n\nOK")


if __name__ == "__main__":
    unittest.main()
