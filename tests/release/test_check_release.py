"""`make check-release FILE=...`: anyone can prove that a release is this
source's build. A signed release is the build with its signature taken off
and names its signer; a release with one code byte changed is told apart,
at that byte; an unsigned one is the build itself; a signature that does
not reach the root given, or whose chain nobody checked, says so."""

import unittest

from harness import build, timeouts

import signing_fixture as fixture
import test_token

CHECK_SCRIPT = build.SOURCE_DIR / "scripts" / "check-release.sh"

CTEST_LABELS = ("release", "token")
# The PKI, the token and one release, then a check per file.
CTEST_TIMEOUT = timeouts.outer(10 * timeouts.COMMAND, 8 * timeouts.RELEASE)

SIGNER = f'"{fixture.SIGNER_SUBJECT}"'
THIS = r"this source's build( \([0-9a-f]+(-dirty)?\))?"


class CheckRelease(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.setting = s = test_token.Setting(cls, "check-release")
        # Gone even when this set-up fails.
        cls.addClassCleanup(cls.setting.close)
        cls.dist = s.tmp / "dist"
        result = s.release(cls.dist, s.token_settings(), spied=False)
        if result.returncode != 0:
            raise AssertionError("signing failed: " + result.output)
        cls.signed = cls.dist / "Dunmarro.exe"
        cls.changed, cls.changed_at = fixture.one_code_byte_changed(cls.signed, s.tmp / "changed.exe")
        cls.another_root = test_token.another_root(s)

    def check(self, file, ca_file=None):
        s = self.setting
        env = fixture.clean_env(s.tmpdir)
        if ca_file:
            env["SIGN_CA_FILE"] = str(ca_file)
        return fixture.run(["bash", CHECK_SCRIPT, file, build.tool()], s.logs,
                           limit=timeouts.RELEASE, env=env, check=False)

    def test_each_file_is_told_in_one_line(self):
        for name, file, ca_file, status, line in (
                ("signed release", self.signed, self.setting.pki.root_cert, 0,
                 rf"Dunmarro\.exe is {THIS}, signed by {SIGNER} \(timestamped [^)]+\), verified "
                 rf"against {test_token.ROOT} \(SIGN_CA_FILE\)"),
                ("one code byte changed", self.changed, self.setting.pki.root_cert, 1,
                 rf"changed\.exe is NOT {THIS}: with its signature taken off, it differs from "
                 rf"the build first at byte {self.changed_at} \({self.changed_at:#x}, in \.text\)"),
                ("unsigned build", build.tool(), None, 0, rf"Dunmarro\.exe is {THIS}, unsigned"),
                ("signed, no root given", self.signed, None, 0,
                 rf"Dunmarro\.exe is {THIS}, signed in the name of {SIGNER} \(timestamped [^)]+\);"
                 r" its chain was not verified: give SIGN_CA_FILE=FILE, the root the signer's"
                 r" certificate chains to"),
                ("signed, another root given", self.signed, self.another_root, 1,
                 rf"Dunmarro\.exe is {THIS} with its signature taken off, but the signature by "
                 rf'{SIGNER} does not verify against "CN = Another Root" \(SIGN_CA_FILE\) '
                 r"\(Signature verification: failed\)"),
        ):
            with self.subTest(name):
                result = self.check(file, ca_file)
                self.assertEqual(result.returncode, status, result.output)
                lines = result.stdout.splitlines()
                self.assertEqual(len(lines), 1, result.stdout)
                self.assertRegex(lines[0], "^check-release: " + line + "$")

    def test_a_file_the_build_does_not_start_with_names_its_size(self):
        shorter = self.setting.tmp / "shorter.exe"
        shorter.write_bytes(build.tool().read_bytes()[:-512])
        result = self.check(shorter)
        self.assertEqual(result.returncode, 1, result.output)
        size = len(build.tool().read_bytes())
        self.assertIn(f"first at byte {size - 512} ", result.stdout)
        self.assertIn(f"it is {size - 512} bytes, the build {size}", result.stdout)

    def test_make_check_release_as_the_readme_types_it(self):
        if build.BINARY_DIR != build.SOURCE_DIR / "build" / "windows":
            self.skipTest(f"make check-release checks build/windows, not {build.BINARY_DIR}")
        s = self.setting
        # The build is there already: make -o build takes it as it is.
        done = fixture.run_make(build.SOURCE_DIR, ["-s", "-o", "build", "check-release",
                                                   f"FILE={self.signed}",
                                                   f"SIGN_CA_FILE={s.pki.root_cert}"],
                                fixture.clean_env(s.tmpdir), s.logs)
        self.assertEqual(done.returncode, 0, done.output)
        self.assertRegex(done.stdout, rf"^check-release: Dunmarro\.exe is {THIS}, signed by ")


if __name__ == "__main__":
    unittest.main()
