"""Where things are: the source tree, the build directory of the Windows
programs, each program in it, and each test's own output directory.

The build directory is the one thing to be told (DUNMARRO_BINARY_DIR, which
CTest sets); it defaults to the preset's, build/windows. Each Windows program
is found by its CMake target name in the list the build writes beside them
(programs.tsv), so a new program needs no new variable anywhere.
"""

import functools
import hashlib
import os
import pathlib
import re
import shutil

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
BINARY_DIR = pathlib.Path(
    os.environ.get("DUNMARRO_BINARY_DIR", SOURCE_DIR / "build" / "windows")).resolve()

# Where the Wine prefixes and the tests' output live, inside the build.
WINE_DIR = BINARY_DIR / "wine"

# Where each test's runner makes the test's TMPDIR, and each Python of the
# house its directory for tmux's sockets (supervise.locks.claim): under
# the build tree, unless that is too deep for a socket's path; then in a
# directory of this build tree's own in /tmp. A socket's path holds 107
# bytes (sun_path), and a test's socket lies in a directory it made with
# tempfile in its TMPDIR: TEMPORARY_DIR, /run-XXXXXXXX, a directory's name
# of up to SOCKET_DIR bytes and a socket's of up to SOCKET_NAME, each
# after its slash.
_SUN_PATH = 107
SOCKET_DIR, SOCKET_NAME = 40, 16
_LONGEST_TEMPORARY_DIR = _SUN_PATH - len("/run-XXXXXXXX") - (1 + SOCKET_DIR) - (1 + SOCKET_NAME)


def temporary_dir_of(binary_dir):
    """TEMPORARY_DIR of the build directory `binary_dir`."""
    inside = binary_dir / "tmp"
    if len(os.fsencode(inside)) <= _LONGEST_TEMPORARY_DIR:
        return inside
    digest = hashlib.sha256(os.fsencode(binary_dir)).hexdigest()[:12]
    return pathlib.Path("/tmp") / f"dunmarro-{digest}"


TEMPORARY_DIR = temporary_dir_of(BINARY_DIR)


@functools.cache
def _programs():
    listing = BINARY_DIR / "programs.tsv"
    try:
        lines = listing.read_text().splitlines()
    except FileNotFoundError:
        raise SystemExit(f"{listing} is missing: build the windows preset first") from None
    return dict(line.split("\t", 1) for line in lines if line)


def program(target):
    """The built Windows program of CMake target `target`."""
    try:
        return pathlib.Path(_programs()[target])
    except KeyError:
        raise KeyError(f"no Windows program {target!r} in {BINARY_DIR / 'programs.tsv'}") from None


def tool():
    return program("Dunmarro")


def _slug(text):
    return re.sub(r"[^A-Za-z0-9_.-]+", "-", text)


def test_name(test):
    """A short, file-name-safe name for a test (a TestCase, a TestCase class
    or a string): its id without the module's "test_" and the method's."""
    if isinstance(test, str):
        name = test
    elif isinstance(test, type):
        name = f"{test.__module__}.{test.__qualname__}"
    else:
        name = test.id()
    parts = [part.removeprefix("test_") for part in name.split(".")]
    return _slug(".".join(parts))


def output_dir(test, arch):
    """A directory of its own for a test's output (made, empty), apart from
    the same test's on the other kind of Windows."""
    directory = WINE_DIR / "out" / arch / test_name(test)
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    return directory
