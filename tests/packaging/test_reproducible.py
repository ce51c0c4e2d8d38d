"""Two builds of the same sources give the same Dunmarro.exe, byte for byte,
whatever directory they are built in: no build time, no build path, nothing
of the machine's state ends up in the image."""

import os
import shutil
import subprocess
import unittest

import built_image
from harness import build as tree, timeouts

CTEST_LABELS = ("packaging", "reproducible")
CTEST_TIMEOUT = 1800

TOOLCHAIN = built_image.SOURCE_DIR / "cmake" / "mingw-i686.cmake"

# Names of different lengths, so a path that leaks into the image moves
# everything after it instead of changing a byte or two.
BUILD_DIRS = ("repro-a", "reproducible-build-b")


def build(directory, log):
    """A fresh configure and build of the windows preset's sources."""
    if directory.exists():
        shutil.rmtree(directory)
    env = dict(os.environ)
    # Flags from the caller's environment would make this another build.
    for name in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "RCFLAGS", "SOURCE_DATE_EPOCH"):
        env.pop(name, None)
    with open(log, "wb") as out:
        for argv in (
            ["cmake", "-S", str(built_image.SOURCE_DIR), "-B", str(directory),
             f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}", "-DCMAKE_BUILD_TYPE=MinSizeRel"],
            ["cmake", "--build", str(directory), "--target", "Dunmarro"],
        ):
            subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.STDOUT, check=True, timeout=timeouts.BUILD)
    return (directory / "Dunmarro.exe").read_bytes()


class ReproducibleBuild(unittest.TestCase):

    def test_two_fresh_builds_and_the_main_build_are_identical(self):
        root = tree.BINARY_DIR / "packaging-repro"
        root.mkdir(parents=True, exist_ok=True)
        images = {}
        for name in BUILD_DIRS:
            try:
                images[name] = build(root / name, root / (name + ".log"))
            except subprocess.CalledProcessError as error:
                self.fail(f"{name} did not build ({error}); see {root / (name + '.log')}")
        first, second = (images[name] for name in BUILD_DIRS)
        self.assertEqual(first, second,
                         "two fresh builds differ: " + built_image.first_difference(first, second))
        main = built_image.exe().read_bytes()
        self.assertEqual(main, first, "the main build differs from a fresh one: "
                         + built_image.first_difference(main, first))


if __name__ == "__main__":
    unittest.main()
