"""Publishing dist/: whatever is killed when, and however many releases run
at once, dist/ holds an executable, its build-info and the SHA256SUMS that
matches both, the release before or the new one; a later run clears what a killed one left;
a release told to end (Ctrl+C, SIGTERM, a closed terminal) ends at once
with dist/ as it was, or with the new release whole once it was swapped
in, and leaves nothing behind.

Each run is the release program's command line, stopped at a step of its
publishing by release_until.py."""

import errno
import hashlib
import os
import pathlib
import select
import signal
import sys
import threading
import time
import unittest
from unittest import mock

from harness import paths, process, timeouts
from house import discover
from release import publish
from release.errors import Refused

import signing_fixture as fixture

CTEST_LABELS = ("release",)
# A few short runs of the release program per row.
CTEST_TIMEOUT = timeouts.outer(6 * timeouts.RELEASE)

UNTIL = pathlib.Path(__file__).resolve().parent / "release_until.py"
# Before the swap, dist/ must still be the release before; from it on, the
# new one.
BEFORE_THE_SWAP = ("locked", "copied", "described", "staged")
ENDINGS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def release_files(directory):
    """dist/'s executable, build-info and SHA256SUMS, read through one
    handle on the directory, so that all come from the same directory even
    while a release swaps another in; None if it went meanwhile."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    except FileNotFoundError:
        return None
    try:
        def read(name):
            with open(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as file:
                return file.read()
        return read(publish.EXE), read(publish.BUILDINFO), read(publish.SUMS)
    except FileNotFoundError:
        return None
    finally:
        os.close(fd)


def described(exe):
    """A build-info of `exe`, as far as these tests read one: its checksum."""
    return (f"Format: 1.0\nChecksums-Sha256:\n {hashlib.sha256(exe).hexdigest()} {len(exe)} "
            f"{publish.EXE}\n").encode()


def matched(files):
    """Whether the three are one unsigned release's: the build-info of
    that executable (it gives the executable's checksum), and the sums of
    both."""
    exe, buildinfo, sums = files
    exe_sum = hashlib.sha256(exe).hexdigest()
    buildinfo_sum = hashlib.sha256(buildinfo).hexdigest()
    return (f"\n {exe_sum} {len(exe)} {publish.EXE}\n".encode() in buildinfo
            and sums.decode() == f"{exe_sum}  {publish.EXE}\n{buildinfo_sum}  {publish.BUILDINFO}\n")


def leftovers(directory):
    """What runs left beside `directory`: their staging directories."""
    return sorted(p.name for p in directory.parent.iterdir() if p.name != directory.name)


def work_left(tmpdir):
    return sorted(p.name for p in tmpdir.iterdir() if p.name.startswith("dunmarro-"))


class Releases:
    """A scratch directory with a release already in dist/ (`dist`, or one
    of its own), matched, and executables to release over it, with the
    signing settings `sign` (none: unsigned) and `path_prefix` first on
    PATH."""

    def __init__(self, test, tmp, logs=None, path_prefix=None, dist=None, **sign):
        self.test, self.tmp = test, tmp
        self.logs = logs or fixture.Logs.of(test)
        self.dist = dist or tmp / "out" / "dist"
        self.dist.mkdir(parents=True)
        exe = b"MZ the release before this one"
        buildinfo = described(exe)
        (self.dist / publish.EXE).write_bytes(exe)
        (self.dist / publish.BUILDINFO).write_bytes(buildinfo)
        (self.dist / publish.SUMS).write_text(publish.sums_line(exe)
                                              + publish.sums_line(buildinfo, publish.BUILDINFO))
        self.before = release_files(self.dist)
        self.tmpdir = tmp / "tmpdir"
        self.tmpdir.mkdir()
        self.env = fixture.release_env(fixture.dist_env(self.tmpdir, path_prefix, **sign))

    def exe(self, name, data=None):
        path = self.tmp / name
        path.write_bytes(paths.tool().read_bytes() if data is None else data)
        return path

    def start_until(self, step, exe):
        """The release of `exe` into dist/, stopped at `step`: the Process,
        once it is there."""
        proc = process.start([sys.executable, "-B", UNTIL, step, "dist", exe, self.dist],
                             limit=timeouts.RELEASE, log=self.logs(f"until-{step}"),
                             env=self.env, stdout=process.PIPE)
        try:
            self._wait_for_line(proc, f"at {step}")
            self._wait_until_stopped(proc)
        except BaseException:
            proc.kill()
            raise
        return proc

    @staticmethod
    def _wait_until_stopped(proc):
        """Until the release has stopped itself: a signal sent before, and
        the SIGCONT after it, would reach it while it still runs, and it
        would then stop for good."""
        stat = pathlib.Path(f"/proc/{proc.pid}/stat")

        def stopped():
            state = stat.read_text().rsplit(")", 1)[1].split()[0]
            if state == "Z":
                raise AssertionError(f"the release ended instead of stopping; "
                                     f"{process.tail(proc.log)}")
            return state == "T"

        timeouts.until(stopped, timeouts.START, "the release stops, as it said",
                       error=process.Hung)

    @staticmethod
    def _wait_for_line(proc, wanted):
        line = wanted.encode() + b"\n"
        seen = b""

        def said():
            nonlocal seen
            # What its output holds by now, up to the line.
            while line not in seen and select.select([proc.stdout], [], [], 0)[0]:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    raise AssertionError(f"the release ended before {wanted!r}: {seen!r}; "
                                         f"{process.tail(proc.log)}")
                seen += chunk
            return line in seen

        try:
            timeouts.until(said, timeouts.START, f"the release says {wanted!r}",
                           error=process.Hung)
        except process.Hung as hung:
            raise process.Hung(f"{hung}; it said {seen!r}") from None

    def dist_run(self, exe):
        return fixture.run_dist(exe, self.dist, self.env, self.logs)


class KilledWhilePublishing(unittest.TestCase):

    @discover.rows(publish.STEPS)
    def test_a_kill_at_each_step_leaves_a_matched_release_that_the_next_run_replaces(self):
        for step in discover.selected(publish.STEPS):
            with self.subTest(step), fixture.scratch("publish-killed") as tmp:
                r = Releases(self, tmp)
                new = r.exe("new.exe")
                r.start_until(step, new).kill()

                files = release_files(r.dist)
                self.assertTrue(matched(files), f"killed at {step}: dist/ is mismatched")
                expected = (r.before if step in BEFORE_THE_SWAP
                            else (new.read_bytes(), *files[1:]))
                self.assertEqual(files, expected, f"killed at {step}")
                if step != "locked":
                    self.assertTrue(leftovers(r.dist), "the kill left nothing for a later run "
                                                       "to clear: it came too late")

                newer = r.exe("newer.exe", paths.tool().read_bytes() + b"newer")
                result = r.dist_run(newer)
                self.assertEqual(result.returncode, 0, result.output)
                files = release_files(r.dist)
                self.assertTrue(matched(files))
                self.assertEqual(files[0], newer.read_bytes())
                self.assertEqual(leftovers(r.dist), [],
                                 "a later run left what the killed run left")
                self.assertEqual(work_left(r.tmpdir), [],
                                 "a later run left the killed run's work directory")


class ToldToEnd(unittest.TestCase):

    @discover.rows(publish.STEPS)
    def test_a_signal_at_each_step_ends_the_release_at_once_and_leaves_nothing(self):
        for step in discover.selected(publish.STEPS):
            for ending in ENDINGS:
                with self.subTest(step=step, signal=ending.name), \
                        fixture.scratch("publish-ended") as tmp:
                    r = Releases(self, tmp)
                    new = r.exe("new.exe")
                    with r.start_until(step, new) as proc:
                        os.killpg(proc.pid, ending)
                        told = time.monotonic()
                        os.killpg(proc.pid, signal.SIGCONT)
                        status = proc.wait()
                        took = time.monotonic() - told
                    self.assertLess(took, timeouts.INTERRUPTED_RELEASE_ENDS)
                    self.assertEqual(status, 128 + ending, process.tail(proc.log))
                    swapped = step not in BEFORE_THE_SWAP
                    outcome = "after .* was released" if swapped else "is as it was"
                    self.assertRegex(process.tail(proc.log),
                                     rf"^dist: ended by {ending.name}, .*{outcome}$")
                    files = release_files(r.dist)
                    self.assertTrue(matched(files))
                    self.assertEqual(files[0], new.read_bytes() if swapped else r.before[0])
                    self.assertEqual(leftovers(r.dist), [])
                    self.assertEqual(work_left(r.tmpdir), [])


class AtOnce(unittest.TestCase):

    def test_a_release_waits_for_the_one_publishing_and_goes_after_it(self):
        # At each step of the first, read there: the second waits, and
        # dist/ is the release before until the first's swap, then the first.
        for step in publish.STEPS:
            with self.subTest(step), fixture.scratch("publish-queue") as tmp:
                r = Releases(self, tmp)
                first, second = r.exe("first.exe"), r.exe("second.exe", b"MZ second")
                with r.start_until(step, first) as stopped:
                    with process.start(fixture.release_argv("dist", second, r.dist),
                                       limit=timeouts.RELEASE, log=r.logs("second"),
                                       env=r.env) as waiting:
                        self.wait_until_blocked(waiting.pid)
                        files = release_files(r.dist)
                        self.assertTrue(matched(files), f"at {step}: dist/ is mismatched")
                        self.assertEqual(files[0], r.before[0] if step in BEFORE_THE_SWAP
                                         else first.read_bytes(), f"at {step}")
                        os.killpg(stopped.pid, signal.SIGCONT)
                        self.assertEqual(stopped.wait(), 0, process.tail(stopped.log))
                        self.assertEqual(waiting.wait(), 0, process.tail(waiting.log))
                files = release_files(r.dist)
                self.assertTrue(matched(files))
                self.assertEqual(files[0], second.read_bytes(), "the waiting release went first")
                self.assertEqual(leftovers(r.dist), [])

    def wait_until_blocked(self, pid):
        """Until `pid` waits for a file lock (the kernel's list of locks
        marks a waiter with ->)."""
        def blocked():
            locks = pathlib.Path("/proc/locks").read_text().splitlines()
            return any("->" in words and str(pid) in words for words in map(str.split, locks))

        timeouts.until(blocked, timeouts.START, "the second release waits for the lock",
                       error=process.Hung)

    def test_releases_at_once_never_show_a_mismatched_pair(self):
        with fixture.scratch("publish-at-once") as tmp:
            r = Releases(self, tmp)
            exes = [r.exe(f"{n}.exe", paths.tool().read_bytes() + bytes([n]) * n)
                    for n in range(1, 7)]
            seen, mismatched, done = [], [], threading.Event()

            def watch():
                while not done.is_set():
                    files = release_files(r.dist)
                    if files is not None:
                        seen.append(files[0])
                        if not matched(files):
                            mismatched.append(files)

            watcher = threading.Thread(target=watch)
            watcher.start()
            try:
                runs = [process.start(fixture.release_argv("dist", exe, r.dist),
                                      limit=timeouts.RELEASE, log=r.logs(exe.stem), env=r.env)
                        for exe in exes]
                statuses = [run.wait() for run in runs]
            finally:
                done.set()
                watcher.join()
            self.assertEqual(statuses, [0] * len(exes),
                             [process.tail(run.log) for run in runs])
            self.assertEqual(mismatched, [])
            # Whatever the watcher saw, whenever it looked, was one of the
            # releases, whole (a half-written executable is none of them).
            made = {r.before[0], *(exe.read_bytes() for exe in exes)}
            self.assertEqual([n for n, exe in enumerate(seen) if exe not in made], [],
                             "the watcher saw an executable that is no release's")
            self.assertTrue(seen, "the watcher never saw a release")
            files = release_files(r.dist)
            self.assertTrue(matched(files))
            self.assertIn(files[0], [exe.read_bytes() for exe in exes])
            self.assertEqual(leftovers(r.dist), [])
            self.assertEqual(work_left(r.tmpdir), [])


# Every file operation a publishing makes, as the audit events Python raises
# just before each: the hook reads dist/ there while `_watched` says which.
_watched = {}


def _audit(event, args):
    watch = _watched.get("watch")
    if watch is not None and threading.get_ident() == _watched["thread"] \
            and event.startswith(("os.", "shutil.", "open", "ctypes.")):
        _watched["watch"] = None  # its own reads are no step of the publishing
        try:
            watch(event)
        finally:
            _watched["watch"] = watch


sys.addaudithook(_audit)


class Publishing(unittest.TestCase):
    """publish.publish and the dist command in this process: each failure
    injected where it happens, and dist/ read before every file operation
    the publishing makes."""

    def setUp(self):
        self.tmp = self.enterContext(fixture.scratch("publishing"))
        self.r = Releases(self, self.tmp)
        self.new = self.r.exe("new.exe", b"MZ the new release")

    def dist_here(self, directory=None, **sign):
        return fixture.release_here(["dist", self.new, directory or self.r.dist],
                                    dict(self.r.env, **sign))

    def test_dist_is_one_release_or_the_other_before_each_step_of_the_publishing(self):
        seen = []

        def look(event):
            files = release_files(self.r.dist)
            if files is None or not matched(files):
                seen.append((event, "mismatched" if files else "missing"))
            elif not seen or seen[-1] != files[0]:
                seen.append(files[0])

        _watched.update(watch=look, thread=threading.get_ident())
        try:
            publish.publish(self.new, self.r.dist, described(self.new.read_bytes()).decode())
        finally:
            _watched["watch"] = None
        look("the end")
        self.assertEqual(seen, [self.r.before[0], self.new.read_bytes()])

    def test_a_swap_that_fails_is_that_failure_and_nothing_is_published(self):
        for code, line in (
                (errno.EIO, r"dist: \[Errno 5\] Input/output error: '\S+' -> '\S+/dist'"),
                (errno.EXDEV, r"dist: \[Errno 18\] Invalid cross-device link: '\S+' -> '\S+'"),
                (errno.EINVAL, r"dist: \S+/out is on a file system that cannot swap two "
                               r"directories in one step: give make dist a DIR on another one"),
                (errno.ENOSYS, r"dist: \S+/out is on a file system that cannot swap .*")):
            def fails(a, b):
                raise OSError(code, os.strerror(code), str(a), None, str(b))

            with self.subTest(errno.errorcode[code]), \
                    mock.patch.object(publish, "_exchange", fails):
                result = self.dist_here()
                self.assertEqual(result.returncode, 1, result.output)
                self.assertEqual(result.stdout, "", "a release that did not happen was told")
                self.assertRegex(result.stderr, rf"^{line}\n$")
                self.assertEqual(release_files(self.r.dist), self.r.before)
                self.assertEqual(leftovers(self.r.dist), [])
                self.assertEqual(work_left(self.r.tmpdir), [])

    def test_a_dist_that_is_a_link_or_a_file_is_refused_and_left_as_it_is(self):
        planted = self.tmp / "planted"
        planted.mkdir()
        link = self.tmp / "out" / "link"
        link.symlink_to(planted)
        file = self.tmp / "out" / "file"
        file.write_text("a maintainer's file")
        for name, directory in (("a link to a directory", link), ("a file", file)):
            with self.subTest(name):
                before = fixture.snapshot(self.tmp / "out")
                # With a key that is refused once looked at: the directory
                # is refused before anything is signed.
                result = self.dist_here(directory, SIGN_PKCS12="/nonexistent/signer.p12")
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", f"dist: {directory} is not a directory: the release "
                                         "goes into a directory of its own\n"))
                self.assertEqual(fixture.snapshot(self.tmp / "out"), before)
                self.assertEqual(work_left(self.r.tmpdir), [])
                # publish's own check, for a directory that changed while
                # the release was being signed.
                with self.assertRaisesRegex(Refused, rf"^{directory} is not a directory: "):
                    publish.publish(self.new, directory, "Format: 1.0\n")
                self.assertEqual(fixture.snapshot(self.tmp / "out"), before)
        self.assertEqual(list(planted.iterdir()), [], "the release went through the link")

    def test_the_release_files_modes_are_the_maintainers_umask_of_a_new_file(self):
        for umask in (0o022, 0o027, 0o077, 0o002):
            with self.subTest(f"umask {umask:03o}"), fixture.scratch("modes") as tmp:
                before = os.umask(umask)
                try:
                    publish.publish(self.new, tmp / "dist", "Format: 1.0\n")
                finally:
                    os.umask(before)
                modes = {p.name: p.stat().st_mode & 0o7777
                         for p in (tmp / "dist", *(tmp / "dist").iterdir())}
                self.assertEqual(modes, {"dist": 0o777 & ~umask,
                                         publish.EXE: 0o777 & ~umask,
                                         publish.BUILDINFO: 0o666 & ~umask,
                                         publish.SUMS: 0o666 & ~umask})


if __name__ == "__main__":
    unittest.main()
