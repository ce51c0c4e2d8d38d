"""The fresh Debian root that runs the suite on the other release
(scripts/debian_root.py): it reaches the archive this machine's own apt
sources name, for the other release, and it never removes a root through
a mount. Its whole run is the continuous integration's second suite."""

import os
import pathlib
import tempfile
import unittest

import house
from harness import paths, process, timeouts

CTEST_LABELS = ("harness",)


debian_root = house.script("debian_root")

DEB822 = """Types: deb
URIs: http://archive.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://archive.invalid/debian-security
Suites: bookworm-security
Components: main
"""
ONE_LINE = """# bookworm, as installed
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.invalid/debian bookworm main
deb http://mirror.invalid/debian-security bookworm-security main
"""

# Debian 13's own file, as it comes: comments, and the sources' stanza
# after a deb-src one's.
DEB822_WITH_SOURCE = """# Modernized from /etc/apt/sources.list
Types: deb-src
URIs: http://source.invalid/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://archive.invalid/debian
# the backports too
Suites: bookworm bookworm-backports
Components: main contrib
"""
# Options with spaces, a source commented out, a deb-src line first, and a
# mirror whose path holds the codename in another word.
ONE_LINE_OTHERWISE = """deb-src http://source.invalid/debian bookworm main
# deb http://old.invalid/debian bookworm main
deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.invalid/bookworm-mirror/debian bookworm main contrib  # the main one
"""


class AptSources(unittest.TestCase):

    def sources(self, files):
        with tempfile.TemporaryDirectory() as etc:
            (pathlib.Path(etc) / "sources.list.d").mkdir()
            for name, text in files.items():
                (pathlib.Path(etc) / name).write_text(text)
            return debian_root.apt_sources("trixie", "bookworm", etc)

    def test_the_other_release_from_this_machines_archives(self):
        cases = {
            "deb822": ({"sources.list.d/debian.sources": DEB822},
                       "http://archive.invalid/debian",
                       ["Suites: trixie trixie-updates", "Suites: trixie-security"]),
            "one-line": ({"sources.list": ONE_LINE}, "http://mirror.invalid/debian",
                         ["http://mirror.invalid/debian trixie main",
                          "debian-security trixie-security main"]),
            "deb822 with a deb-src stanza and comments": (
                {"sources.list.d/debian.sources": DEB822_WITH_SOURCE},
                "http://archive.invalid/debian",
                ["Types: deb-src\nURIs: http://source.invalid/debian\nSuites: trixie\n",
                 "Suites: trixie trixie-backports\nComponents: main contrib\n"]),
            "one-line otherwise": (
                {"sources.list.d/mirror.list": ONE_LINE_OTHERWISE},
                "http://mirror.invalid/bookworm-mirror/debian",
                ["deb-src http://source.invalid/debian trixie main\n",
                 "deb [ arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] "
                 "http://mirror.invalid/bookworm-mirror/debian trixie main contrib\n"]),
        }
        for name, (files, archive, lines) in cases.items():
            with self.subTest(name):
                sources = self.sources(files)
                self.assertEqual(sorted(sources), sorted(files))
                text = "".join(sources.values())
                self.assertNotIn("bookworm", text.replace("/bookworm-mirror/", "/"))
                self.assertNotIn("old.invalid", text)
                for line in lines:
                    self.assertIn(line, text)
                # debootstrap takes the release's own archive, not the
                # security one listed beside it.
                self.assertEqual(debian_root.archive(sources, "trixie"), archive)

    def test_no_archive_for_the_release_is_said(self):
        with self.assertRaisesRegex(SystemExit, "no apt source of this machine serves trixie"):
            debian_root.archive({"sources.list": "deb http://mirror.invalid/debian sid main\n"},
                                "trixie")


# A tmpfs mounted on the root's dev, as the run mounts the machine's /dev,
# and the removal asked for.
PROBE = """
import pathlib, sys
sys.path.insert(0, "{source}/tests")
from harness import process, timeouts
import house
root = pathlib.Path("{root}")
process.run(["mount", "-t", "tmpfs", "none", root / "dev"], limit=timeouts.COMMAND, log="{log}")
house.script("debian_root").remove(root)
"""


def root_is_a_mount():
    """Whether this process's root directory is a mount point, as the
    kernel lists its mounts: in a plain chroot (a directory of another
    system's tree) it is not, and a mount namespace of its own cannot then
    be made private: its mounts would reach the machine's."""
    return "/" in [line.split()[4] for line in
                   pathlib.Path("/proc/self/mountinfo").read_text().splitlines()]


class Removal(unittest.TestCase):

    def test_a_root_with_a_mount_inside_is_not_removed(self):
        if os.geteuid() != 0:
            self.skipTest("mounting takes root")
        if not root_is_a_mount():
            self.skipTest("the root directory is not a mount point (a plain chroot): a mount "
                          "namespace of its own cannot be made private here")
        with tempfile.TemporaryDirectory() as top:
            root = pathlib.Path(top) / "root"
            (root / "dev").mkdir(parents=True)
            (root / "kept").write_text("a file of the machine's own, seen through a mount\n")
            out = paths.BINARY_DIR / "house" / "debian-root"
            # Mounted in a mount namespace of its own, so that nothing is
            # left mounted however the test ends.
            probe = PROBE.format(source=paths.SOURCE_DIR, root=root, log=out / "mount.log")
            done = process.run(["unshare", "--mount", "--propagation", "private",
                                "/usr/bin/python3", "-B", "-c", probe],
                               limit=timeouts.COMMAND, log=out / "remove.log", check=False,
                               env=dict(os.environ, PYTHONPATH=str(paths.SOURCE_DIR)))
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("still has mounts", done.output)
            self.assertTrue((root / "kept").exists(), "removed through a mount")
            # Without the mount, it goes.
            debian_root.remove(root)
            self.assertFalse(root.exists())


if __name__ == "__main__":
    unittest.main()
