"""Two builds of the same sources give the same Dunmarro.exe, byte for byte,
whatever directory they are built in: no build time, no build path, nothing
of the machine's state ends up in the image."""

import contextlib
import os
import shutil
import unittest

import built_image
from harness import paths as tree, process, timeouts

# Two builds side by side keep CPUs busy throughout (harness/turns.py).
CTEST_LABELS = ("packaging", "reproducible", "cpu")
# The two trees are configured side by side, then built side by side, each
# step with a limit of BUILD: the test waits on one configure and one build.
CTEST_TIMEOUT = timeouts.outer(timeouts.BUILD, timeouts.BUILD)

TOOLCHAIN = tree.SOURCE_DIR / "cmake" / "mingw-i686.cmake"

# Names of different lengths, so a path that leaks into the image moves
# everything after it instead of changing a byte or two.
BUILD_DIRS = ("repro-a", "reproducible-build-b")


def steps(directory):
    """A fresh configure and build of the windows preset's sources in
    `directory`, step by step: (name, argv) each."""
    return [
        ("configure", ["cmake", "-S", tree.SOURCE_DIR, "-B", directory,
                       f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}", "-DCMAKE_BUILD_TYPE=MinSizeRel"]),
        ("build", ["cmake", "--build", directory, "--target", "Dunmarro"]),
    ]


def environment():
    """This environment without the flags that would make another build."""
    env = dict(os.environ)
    for name in ("CFLAGS", "CXXFLAGS", "LDFLAGS", "RCFLAGS", "SOURCE_DATE_EPOCH"):
        env.pop(name, None)
    return env


class ReproducibleBuild(unittest.TestCase):

    def test_two_fresh_builds_and_the_main_build_are_identical(self):
        # The test's own directory: both trees, and a log of each step.
        root = tree.BINARY_DIR / "packaging-repro"
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        env = environment()
        # The trees do not depend on each other, so each step runs in both
        # at once; a step that fails or hangs names its tree's log.
        plans = [steps(root / name) for name in BUILD_DIRS]
        for step in zip(*plans):
            with contextlib.ExitStack() as running:
                started = [running.enter_context(process.start(
                               argv, limit=timeouts.BUILD, env=env,
                               log=root / f"{name}.{what}.log"))
                           for name, (what, argv) in zip(BUILD_DIRS, step)]
                # Should one fail or hang, leaving the `with` kills the other.
                for proc in started:
                    proc.check(proc.wait())
        first, second = ((root / name / "Dunmarro.exe").read_bytes() for name in BUILD_DIRS)
        self.assertEqual(first, second,
                         "two fresh builds differ: " + built_image.first_difference(first, second))
        main = tree.tool().read_bytes()
        self.assertEqual(main, first, "the main build differs from a fresh one: "
                         + built_image.first_difference(main, first))


if __name__ == "__main__":
    unittest.main()
