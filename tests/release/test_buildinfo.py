"""The toolchain a build-info names, read from what the configure wrote
out (the compiler) and from dpkg-query (the compiler's package, and every
package's version), here with a dpkg-query of the test's own on PATH: only
installed packages count, each of several architectures by name:arch, and
a diversion of the compiler's path is not its package."""

import os
import pathlib
import tempfile
import unittest
from unittest import mock

from release import buildinfo

CTEST_LABELS = ("release",)

# dpkg-query -W: the tree's "status" lines (package, architecture,
# multi-arch, version, state) of each name asked; -S PATH: the tree's
# "search" file, as it stands.
FAKE_DPKG_QUERY = """#!/usr/bin/python3
import pathlib, sys
here = pathlib.Path(sys.argv[0]).parent
if sys.argv[1] == "-S":
    with open(here / "asked", "a") as asked:
        asked.write(sys.argv[2] + "\\n")
    print((here / "search").read_text(), end="")
    sys.exit(0)
assert sys.argv[1:3] == ["-W", "-f"], sys.argv
rows = [line.split("\\t") for line in (here / "status").read_text().splitlines()]
for row in rows:
    if row[0] in sys.argv[4:]:
        print("\\t".join(row))
sys.exit(0 if all(any(r[0] == name for r in rows) for name in sys.argv[4:]) else 1)
"""

STATUS = """\
dpkg\tamd64\tforeign\t1.21.22\tinstalled
cmake\tamd64\t\t3.25.1-1\tinstalled
binutils-mingw-w64-i686\tamd64\t\t2.40-2+10.4\tinstalled
gcc-mingw-w64-base\tamd64\tsame\t12.2.0-14\tinstalled
gcc-mingw-w64-base\ti386\tsame\t12.2.0-14\tconfig-files
g++-mingw-w64-i686-posix\tamd64\t\t12.2.0-14\tinstalled
gcc-mingw-w64-i686-posix\tamd64\t\t12.2.0-14\tinstalled
g++-mingw-w64-i686-win32\tamd64\t\t12.2.0-13\tinstalled
gcc-mingw-w64-i686-win32\tamd64\t\t12.2.0-13\thalf-configured
libwine\tamd64\tsame\t8.0~repack-4\tinstalled
libwine\ti386\tsame\t8.0~repack-4\tinstalled
wine64\tamd64\tforeign\t8.0~repack-4\tconfig-files
"""

COMPILER = "/usr/bin/i686-w64-mingw32-g++-posix"


class ThisMachine(unittest.TestCase):

    def setUp(self):
        self.tree = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        (self.tree / "bin").mkdir()
        tool = self.tree / "bin" / "dpkg-query"
        tool.write_text(FAKE_DPKG_QUERY)
        tool.chmod(0o755)
        (self.tree / "bin" / "status").write_text(STATUS)
        self.enterContext(mock.patch.dict(
            os.environ, PATH=f"{self.tree / 'bin'}:{os.environ['PATH']}"))
        self.build = self.tree / "build"
        self.build.mkdir()

    def test_the_compiler_and_the_installed_packages_as_dpkg_gives_them(self):
        everything = (("binutils-mingw-w64-i686", "2.40-2+10.4"), ("cmake", "3.25.1-1"),
                      ("g++-mingw-w64-i686-posix", "12.2.0-14"),
                      ("gcc-mingw-w64-base:amd64", "12.2.0-14"),
                      ("gcc-mingw-w64-i686-posix", "12.2.0-14"),
                      ("libwine:amd64", "8.0~repack-4"), ("libwine:i386", "8.0~repack-4"))
        unknown = tuple(sorted(everything + (("g++-mingw-w64-i686-win32", "12.2.0-13"),)))
        for way, written, search, compiler, package, packages in (
                ("its package, as dpkg-query -S names it",
                 f"CMAKE_CXX_COMPILER\t{COMPILER}\n", f"g++-mingw-w64-i686-posix: {COMPILER}\n",
                 COMPILER, "g++-mingw-w64-i686-posix", everything),
                ("a diversion of its path is not its package",
                 f"CMAKE_CXX_COMPILER\t{COMPILER}\n",
                 f"diversion by local-gcc from: {COMPILER}\n"
                 f"diversion by local-gcc to: {COMPILER}.real\n"
                 f"g++-mingw-w64-i686-posix: {COMPILER}\n",
                 COMPILER, "g++-mingw-w64-i686-posix", everything),
                ("no package has it: every compiler package is named",
                 f"CMAKE_CXX_COMPILER\t{COMPILER}\n", "", COMPILER, None, unknown),
                ("no record of the configure", None, "", None, None, unknown)):
            with self.subTest(way):
                (self.tree / "bin" / "search").write_text(search)
                # A build directory of its own: nothing recorded of another.
                build = pathlib.Path(tempfile.mkdtemp(dir=self.tree))
                if written is not None:
                    (build / buildinfo.TOOLCHAIN_FILE).write_text(written)
                toolchain = buildinfo.this_machine(build)
                self.assertEqual((toolchain.compiler, toolchain.compiler_package),
                                 (compiler and str(pathlib.Path(compiler).resolve()), package))
                self.assertEqual(toolchain.packages, packages)
                self.assertEqual(toolchain.architecture, "amd64")

    def test_the_compilers_package_is_asked_again_once_its_file_changed(self):
        compiler = self.tree / "i686-w64-mingw32-g++-posix"
        compiler.write_text("a compiler\n")
        (self.build / buildinfo.TOOLCHAIN_FILE).write_text(f"CMAKE_CXX_COMPILER\t{compiler}\n")
        asked = self.tree / "bin" / "asked"
        for step, answer, package, asks in (
                ("the first release", "g++-mingw-w64-i686-posix", "g++-mingw-w64-i686-posix", 1),
                ("the next, of the same file", "another", "g++-mingw-w64-i686-posix", 1),
                ("the file replaced (an upgrade)", "g++-mingw-w64-i686-win32",
                 "g++-mingw-w64-i686-win32", 2),
                ("no package has it now", "", None, 3),
                ("nor still: an answer of none is not kept", "", None, 4)):
            with self.subTest(step):
                if step == "the file replaced (an upgrade)":
                    replaced = compiler.with_name("new")
                    replaced.write_text("another compiler\n")
                    replaced.replace(compiler)
                if step == "no package has it now":
                    compiler.write_text("changed in place\n")
                (self.tree / "bin" / "search").write_text(
                    f"{answer}: {compiler}\n" if answer else "")
                self.assertEqual(buildinfo.this_machine(self.build).compiler_package, package)
                self.assertEqual(asked.read_text().splitlines(), [str(compiler)] * asks)

    def test_without_dpkg_nothing_is_named(self):
        with mock.patch.dict(os.environ, PATH=str(self.tree / "nowhere")):
            toolchain = buildinfo.this_machine(self.build)
        self.assertEqual((toolchain.packages, toolchain.architecture), ((), None))


if __name__ == "__main__":
    unittest.main()
