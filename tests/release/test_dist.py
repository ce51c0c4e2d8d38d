"""The release files: what ships is the executable the tests ran."""

import hashlib
import subprocess
import unittest

from harness import build

CTEST_LABELS = ("release",)


class ReleaseFiles(unittest.TestCase):
    def test_shipped_file_is_the_tested_executable_and_its_checksum_verifies(self):
        tool = build.tool()
        out = build.BINARY_DIR / "dist-check"
        subprocess.run(["bash", str(build.SOURCE_DIR / "scripts" / "dist.sh"), str(tool), str(out)],
                       check=True, stdout=subprocess.DEVNULL)
        shipped = (out / "Dunmarro.exe").read_bytes()
        self.assertEqual(shipped, tool.read_bytes())
        digest = hashlib.sha256(tool.read_bytes()).hexdigest()
        self.assertEqual((out / "SHA256SUMS").read_text(), f"{digest}  Dunmarro.exe\n")
        subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=out, check=True)

        (out / "Dunmarro.exe").write_bytes(shipped[:-1] + bytes([shipped[-1] ^ 1]))
        check = subprocess.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], cwd=out,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertNotEqual(check.returncode, 0, "a damaged download must not verify")


if __name__ == "__main__":
    unittest.main()
