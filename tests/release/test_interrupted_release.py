"""A signed release told to end, as a terminal tells the program it runs
(Ctrl+C: SIGINT to its whole process group; a closed terminal: SIGHUP) or
as `kill PID` does (SIGTERM to the release alone), at the moments it waits
longest: on a timestamp server that never answers, on the signer, and while
it publishes dist/. Each time it ends within moments, with the signal's
status, dist/ as it was, no program of its group left running (a signer
that ignores Ctrl+C too) and no work directory left."""

import os
import pathlib
import select
import signal
import socket
import sys
import time
import unittest

from harness import process, timeouts
from house import discover

import signing_fixture as fixture
import test_publish

CTEST_LABELS = ("release",)

# Stands in for osslsigncode, first on PATH: says on a unix socket what it
# was asked to do (the release's first call of it is the signing), then
# waits for ever, deaf to Ctrl+C, as a signer stuck on a device would.
_SIGNER_THAT_HANGS = """#!{python}
import signal, socket, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)
told = socket.socket(socket.AF_UNIX)
told.connect({socket_path!r})
told.sendall(" ".join(sys.argv[1:2]).encode())
told.close()
while True:
    signal.pause()
"""

# name: (the moment, the signal, to the whole group or the release alone,
# the release started by `make -o test dist` as a maintainer types it)
ROWS = {
    "Ctrl+C on a timestamp server that never answers":
        ("timestamp", signal.SIGINT, True, False),
    "a closed terminal on a timestamp server that never answers":
        ("timestamp", signal.SIGHUP, True, False),
    "Ctrl+C while signing": ("signing", signal.SIGINT, True, False),
    "kill PID while signing": ("signing", signal.SIGTERM, False, False),
    "Ctrl+C while publishing": ("publishing", signal.SIGINT, True, False),
    "Ctrl+C to make dist on a timestamp server that never answers":
        ("timestamp", signal.SIGINT, True, True),
    "Ctrl+C to make dist while signing": ("signing", signal.SIGINT, True, True),
}

# The PKI, then per row a release that reaches its moment, is told to end
# and is reaped.
CTEST_TIMEOUT = timeouts.outer(
    8 * timeouts.COMMAND,
    len(ROWS) * (timeouts.START + timeouts.INTERRUPTED_RELEASE_ENDS + timeouts.REAP))


def group_members(group):
    """The processes of `group` that are not zombies: {pid: command line}."""
    found = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
            command = (stat.parent / "cmdline").read_bytes()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        state, pgrp = fields[0], int(fields[2])
        if pgrp == group and state != "Z":
            found[int(stat.parent.name)] = command.replace(b"\0", b" ").decode(
                errors="replace").strip()
    return found


class InterruptedRelease(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = cls.enterClassContext(fixture.scratch("interrupted"))
        cls.logs = fixture.Logs.of(cls)
        cls.pki = fixture.PKI(cls.tmp / "pki", cls.logs)
        cls.p12 = cls.pki.signer()

    def moment(self, name, tmp, listener):
        """Settings, PATH and the command line of a release that will reach
        the moment `name`, and a function that waits until it has."""
        settings = dict(SIGN_PKCS12=self.p12, SIGN_PASSWORD_FILE=self.pki.password_file,
                        SIGN_TIMESTAMP_TIMEOUT=int(timeouts.RELEASE))
        path_prefix, step = None, None
        if name == "timestamp":
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            settings["SIGN_TIMESTAMP_URL"] = f"http://127.0.0.1:{listener.getsockname()[1]}/"
            reached = self.accepted(listener, "the timestamp server was never asked")
        elif name == "signing":
            told = str(tmp / "signing.sock")
            listener.bind(told)
            listener.listen(4)
            path_prefix = tmp / "shims"
            path_prefix.mkdir()
            shim = path_prefix / "osslsigncode"
            shim.write_text(_SIGNER_THAT_HANGS.format(python=sys.executable, socket_path=told))
            shim.chmod(0o755)
            reached = self.accepted(listener, "the signer never started", said="sign")
        else:
            step = "staged"
            reached = None
        return settings, path_prefix, step, reached

    def accepted(self, listener, failure, said=None):
        """A wait for the first connection to `listener`, and for what it
        says when `said` is what it must say. The connection stays open
        until the test ends: a server that closed it would have answered."""
        def wait(proc):
            listener.settimeout(timeouts.START)
            try:
                connection, _ = listener.accept()
            except TimeoutError:
                raise process.Hung(f"{failure} within {timeouts.START!r}: "
                                   f"{process.tail(proc.log)}") from None
            self.addCleanup(connection.close)
            if said is not None:
                connection.settimeout(timeouts.START)
                heard = b""
                while chunk := connection.recv(64):
                    heard += chunk
                if heard.decode() != said:
                    raise AssertionError(f"osslsigncode was first asked to {heard!r}, "
                                         f"not to {said!r}")
        return wait

    @discover.rows(ROWS)
    def test_a_release_told_to_end_ends_at_once_and_leaves_nothing(self):
        for name in discover.selected(ROWS):
            moment, ending, to_group, under_make = ROWS[name]
            with self.subTest(name), fixture.scratch("interrupted-row") as tmp, \
                    socket.socket(socket.AF_UNIX if moment == "signing"
                                  else socket.AF_INET) as listener:
                settings, path_prefix, step, reached = self.moment(moment, tmp, listener)
                tree = fixture.release_tree(tmp / "tree") if under_make else None
                releases = test_publish.Releases(self, tmp, self.logs, path_prefix,
                                                 tree / "dist" if tree else None, **settings)
                dist = releases.dist
                before, beside = fixture.snapshot(dist), sorted(os.listdir(dist.parent))
                exe = releases.exe("Dunmarro.exe")
                if step:
                    proc = releases.start_until(step, exe)
                elif under_make:
                    proc = process.start(["make", "-s", "-o", "test", "dist"], cwd=tree,
                                         limit=timeouts.RELEASE_TESTS,
                                         log=self.logs("make-" + moment), env=releases.env)
                else:
                    proc = process.start(fixture.release_argv("dist", exe, dist),
                                         limit=timeouts.RELEASE_TESTS,
                                         log=self.logs(moment), env=releases.env)
                with proc:
                    if reached:
                        reached(proc)
                    ended = os.pidfd_open(proc.pid)
                    try:
                        if to_group:
                            os.killpg(proc.pid, ending)
                        else:
                            os.kill(proc.pid, ending)
                        told = time.monotonic()
                        if step:
                            os.killpg(proc.pid, signal.SIGCONT)
                        done, _, _ = select.select([ended], [], [],
                                                   timeouts.INTERRUPTED_RELEASE_ENDS)
                        took = time.monotonic() - told
                    finally:
                        os.close(ended)
                    self.assertTrue(done, f"still running {took:.1f} s after {ending.name}")
                    # Its end not yet reaped: what is left of its group.
                    left = [command for pid, command in group_members(proc.pid).items()
                            if pid != proc.pid]
                    status = proc.wait()
                self.assertEqual(left, [], "programs of the release outlived it")
                if under_make:
                    # make dies of the signal itself, or, when its recipe's
                    # end comes first, fails as for any failing recipe.
                    self.assertIn(status, (-ending, 2), process.tail(proc.log))
                else:
                    self.assertEqual(status, 128 + ending, process.tail(proc.log))
                self.assertRegex(process.tail(proc.log),
                                 rf"dist: ended by {ending.name}, (.*/)?dist is as it was")
                self.assertEqual(fixture.snapshot(dist), before)
                self.assertEqual(sorted(os.listdir(dist.parent)), beside)
                self.assertEqual(test_publish.work_left(releases.tmpdir), [])


if __name__ == "__main__":
    unittest.main()
