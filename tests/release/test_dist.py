"""The release files: what ships is the executable the tests ran, and
`make dist` hands the signing settings to the script that writes them."""

import hashlib
import shutil
import subprocess
import unittest

from harness import build, timeouts

import signing_fixture as fixture

CTEST_LABELS = ("release",)


class ReleaseFiles(unittest.TestCase):
    def test_shipped_file_is_the_tested_executable_and_its_checksum_verifies(self):
        tool = build.tool()
        with fixture.scratch("dist") as tmp:
            out = tmp / "dist"
            # Signing settings of a maintainer's `make dist` must not reach
            # this release.
            result = fixture.run_dist(tool, out, fixture.dist_env(tmp))
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("unsigned", result.stdout, "an unsigned release must say so")
            shipped = (out / "Dunmarro.exe").read_bytes()
            self.assertEqual(shipped, tool.read_bytes())
            digest = hashlib.sha256(tool.read_bytes()).hexdigest()
            self.assertEqual((out / "SHA256SUMS").read_text(), f"{digest}  Dunmarro.exe\n")
            subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=out, check=True)

            (out / "Dunmarro.exe").write_bytes(shipped[:-1] + bytes([shipped[-1] ^ 1]))
            check = subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=out,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.assertNotEqual(check.returncode, 0, "a damaged download must not verify")
            self.assertEqual(sorted(p.name for p in tmp.iterdir()), ["dist"],
                             "the staging directory is left behind")


class MakeDist(unittest.TestCase):
    """`make dist` as a maintainer types it, on a copy of the Makefile and
    the scripts beside an executable, with the tests it depends on taken as
    done (make -o test)."""

    def make_dist(self, tmp, *assignments):
        tree = tmp / "tree"
        (tree / "build" / "windows").mkdir(parents=True)
        (tree / "scripts").mkdir()
        shutil.copy(build.SOURCE_DIR / "Makefile", tree)
        for script in ("dist.sh", "sign.sh"):
            shutil.copy(build.SOURCE_DIR / "scripts" / script, tree / "scripts")
        shutil.copy(build.tool(), tree / "build" / "windows" / "Dunmarro.exe")
        result = subprocess.run(["make", "-s", "-o", "test", "dist", *assignments], cwd=tree,
                                env=fixture.dist_env(tmp), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=timeouts.RELEASE)
        return result, tree / "dist" / "Dunmarro.exe"

    def test_certificate_given_on_the_command_line_signs_the_release(self):
        with fixture.scratch("make-dist") as tmp:
            pki = fixture.TestPKI(tmp / "pki")
            result, exe = self.make_dist(tmp, f"SIGN_PKCS12={pki.signer()}",
                                         f"SIGN_PASSWORD_FILE={pki.password_file}")
            self.assertEqual(result.returncode, 0, result.stderr)
            verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(pki.ca_cert),
                                     "-in", str(exe)], capture_output=True, text=True)
            self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
            self.assertNotIn(fixture.PASSPHRASE, result.stdout + result.stderr)

    def test_without_a_certificate_the_release_is_unsigned_and_says_so(self):
        with fixture.scratch("make-dist") as tmp:
            result, exe = self.make_dist(tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(exe.read_bytes(), build.tool().read_bytes())
            self.assertIn("unsigned", result.stdout)


if __name__ == "__main__":
    unittest.main()
