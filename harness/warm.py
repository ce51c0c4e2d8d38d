"""The suite's warm interpreter: one Python that has imported the standard
library's and the third-party modules the tests use, and forks each test
from there, rather than some 300 Pythons that each start and import them
anew (about a tenth of a second of CPU a test: a fifth of the suite's
work on two cores).

    python3 -B -m harness.warm start     (the CTest fixture harness.warm)

starts it on the socket DUNMARRO_WARM names, in a directory of its own
that only this user may enter, and returns once it listens (or has said
why it could not: the tests then start as before). It serves the ctest
that started it (its parent) and ends as soon as that ctest does, removing
its socket: nothing of it outlives the suite, however the suite ends.

Each test comes from harness/warm_run.py, the command CTest runs; for each
one the interpreter forks a keeper, which takes the test's standard
streams, directory, environment and arguments, and forks the runner:
harness.turns as `python3 -m harness.turns` would run it, its turn, its
PID namespace and TMPDIR included. The keeper reports the runner's exit
status. The signals that reach the test's process at CTest (a Ctrl+C, a
SIGTERM) it passes on to the runner; if that process ends first, the
keeper ends the runner as the runner's own parent going would (SIGTERM,
then SIGKILL after the runner's time to end what it started). Of the house, only its
limits and supervise (the standard library alone, which reads no
environment as it loads) are imported before the fork: each test imports
the rest itself, under its own environment (some of it reads that as it
loads), from the bytecode the build wrote.
"""

import array
import contextlib
import gc
import importlib
import os
import select
import shutil
import signal
import socket
import struct
import sys
import time
import traceback

from supervise import contain

from . import timeouts, warm_run

# What the tests import that is not the project's: Python's own modules and
# the Debian packages the release and its tests use. A module that is not
# installed is left out; the test that needs it says so itself.
WARM_MODULES = (
    "argparse", "asyncio", "base64", "collections", "contextlib", "ctypes", "dataclasses",
    "datetime", "email.utils", "enum", "fcntl", "fnmatch", "functools", "glob", "hashlib",
    "hmac", "http.client", "http.server", "importlib.util", "inspect", "io", "ipaddress",
    "itertools", "json", "pathlib", "pprint", "random", "re", "runpy", "secrets", "selectors",
    "shlex", "shutil", "signal", "socket", "socketserver", "ssl", "stat", "string", "struct",
    "subprocess", "tempfile", "textwrap", "threading", "traceback", "unittest", "unittest.mock",
    "urllib.error", "urllib.parse", "urllib.request", "uuid", "xml.etree.ElementTree",
    "asn1crypto.algos", "asn1crypto.cms", "asn1crypto.core", "asn1crypto.crl",
    "asn1crypto.keys", "asn1crypto.tsp", "asn1crypto.x509",
    "cryptography.exceptions", "cryptography.x509", "cryptography.x509.oid",
    "cryptography.hazmat.primitives.asymmetric.ec",
    "cryptography.hazmat.primitives.asymmetric.ed25519",
    "cryptography.hazmat.primitives.asymmetric.padding",
    "cryptography.hazmat.primitives.asymmetric.rsa",
    "cryptography.hazmat.primitives.hashes", "cryptography.hazmat.primitives.serialization",
    "cryptography.hazmat.primitives.serialization.pkcs7",
    "cryptography.hazmat.primitives.serialization.pkcs12",
    "asn1crypto.pkcs12", "debian.deb822", "errno", "math", "platform", "pwd", "sysconfig",
    "termios", "warnings", "pefile", "PyKCS11",
)

# A directory the suite's tests share, in the interpreter's own (which
# only this user may enter), made empty when it starts serving and removed
# when it ends: what each test would otherwise make anew, made once a suite
# (the release tests' certificate authorities). Each test is told it in
# this variable; a test that runs without the interpreter has none.
SHARED_VARIABLE = "DUNMARRO_SUITE_SHARED"
_shared = None

# A runner told to end (its test's process at CTest gone) has ended what
# it started, as contain ends it, and been reaped.
RUNNER_ENDS = timeouts.Limit("RUNNER_ENDS", contain.ENDING + timeouts.REAP)
# The fixture's CTest timeout.
CTEST_TIMEOUT = timeouts.outer(timeouts.WARM_START)
# The longest request: a test's arguments and environment.
LONGEST_REQUEST = 1 << 20


def _say(line):
    print(f"warm: {line}", flush=True)


def socket_path():
    path = os.environ.get(warm_run.SOCKET_VARIABLE)
    if not path:
        raise SystemExit(f"{warm_run.SOCKET_VARIABLE} names no socket")
    return path


def _listening(path):
    """Whether a warm interpreter answers on `path`."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    with probe:
        try:
            probe.connect(path)
        except OSError:
            return False
    return True


def start(path):
    """Starts the interpreter for this process's parent (the ctest) on
    `path`; returns once it listens, or has said why it does not."""
    if len(os.fsencode(path)) > warm_run.LONGEST_SOCKET_PATH:
        _say(f"not started: the socket's path {path} is longer than a socket's path may be; "
             "the tests start as before")
        return 0
    if _listening(path):
        _say(f"one already serves {path}")
        return 0
    served = os.getppid()
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        try:
            os.setsid()
            if os.fork() != 0:
                os._exit(0)
            _serve_forever(path, served, write_end)
        except BaseException as error:  # any end of the server's own: said, never raised
            with contextlib.suppress(OSError):
                os.write(write_end, f"failed: {error!r}".encode())
        os._exit(0)
    os.close(write_end)
    os.waitpid(child, 0)
    said = b""
    deadline = time.monotonic() + timeouts.WARM_START
    while time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        more = os.read(read_end, 4096)
        if not more:
            break
        said += more
    os.close(read_end)
    text = said.decode(errors="replace")
    if text == "ready":
        _say(f"serving {path} for process {served}")
    else:
        _say(f"not started ({text or f'no answer within {timeouts.WARM_START!r}'}); "
             "the tests start as before")
    return 0


def _serve_forever(path, served, ready_fd):
    null = os.open(os.devnull, os.O_RDWR)
    for fd in warm_run.STANDARD_STREAMS:
        os.dup2(null, fd)
    os.close(null)
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    try:
        watched = os.pidfd_open(served)
    except (OSError, AttributeError) as error:
        raise RuntimeError(f"cannot watch process {served}: {error}") from None
    for name in WARM_MODULES:
        with contextlib.suppress(ImportError):
            importlib.import_module(name)
    directory = os.path.dirname(path)
    os.makedirs(directory, mode=0o700, exist_ok=True)
    # Only this user may reach the socket: whoever connects has a test run
    # as this user, with the streams it hands over.
    os.chmod(directory, 0o700)
    if os.stat(directory).st_uid != os.geteuid():
        raise RuntimeError(f"{directory} is not this user's")
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)
    global _shared
    shared = os.path.join(directory, "shared")
    # What a killed interpreter left goes first.
    shutil.rmtree(shared, ignore_errors=True)
    os.mkdir(shared, 0o700)
    _shared = shared
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    listener.bind(path)
    listener.listen(128)
    # What the forks share stays shared: the collector would otherwise
    # touch, and so copy, every object the imports made.
    gc.freeze()
    # The runner that ran the ctest (make test's supervise.contain) sends
    # what is left SIGTERM as the ctest ends, which may come before the
    # interpreter has seen that end itself: it puts away what it made then
    # too (the shared directory holds the suite's test keys).
    signal.signal(signal.SIGTERM, _told_to_end)
    os.write(ready_fd, b"ready")
    os.close(ready_fd)
    try:
        _accept_until_gone(listener, watched)
    finally:
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        with contextlib.suppress(OSError):
            os.unlink(path)
        listener.close()
        shutil.rmtree(shared, ignore_errors=True)


def _told_to_end(signum, frame):
    raise SystemExit(0)


def _accept_until_gone(listener, watched):
    while True:
        ready, _, _ = select.select([listener, watched], [], [])
        _reap()
        if watched in ready:
            return
        try:
            connection, _ = listener.accept()
        except OSError:
            continue
        if not _same_user(connection):
            connection.close()
            continue
        keeper = os.fork()
        if keeper == 0:
            status = 1
            try:
                # A keeper (and the runner it forks) ends on SIGTERM as any
                # process does.
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                listener.close()
                os.close(watched)
                status = _keep(connection)
            finally:
                os._exit(status)
        connection.close()


def _reap():
    with contextlib.suppress(ChildProcessError):
        while os.waitpid(-1, os.WNOHANG)[0] != 0:
            pass


def _same_user(connection):
    creds = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _, uid, _ = struct.unpack("3i", creds)
    return uid == os.geteuid()


def _receive(connection):
    """(directory, argv, environ, fds) of a request."""
    fds = array.array("i")
    data, ancillary, _, _ = connection.recvmsg(
        4096, socket.CMSG_SPACE(len(warm_run.STANDARD_STREAMS) * fds.itemsize))
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(payload[:len(payload) - len(payload) % fds.itemsize])
    if len(fds) != len(warm_run.STANDARD_STREAMS) or len(data) < 4:
        raise ValueError("a request without its three streams")
    length = int.from_bytes(data[:4], "big")
    if length > LONGEST_REQUEST:
        raise ValueError("a request too long")
    body = data[4:]
    while len(body) < length:
        more = connection.recv(length - len(body))
        if not more:
            raise ValueError("a request cut short")
        body += more
    fields = body.split(b"\0")[:-1]
    cwd, argc = fields[0], int(fields[1])
    argv = fields[2:2 + argc]
    count = int(fields[2 + argc])
    environ = dict(entry.split(b"=", 1) for entry in fields[3 + argc:3 + argc + count])
    return cwd, argv, environ, list(fds)


def _keep(connection):
    """A keeper: takes one test, runs its runner, reports its status."""
    try:
        cwd, argv, environ, fds = _receive(connection)
    except (OSError, ValueError, IndexError):
        return 1
    connection.sendall(warm_run.TAKEN)
    runner = os.fork()
    if runner == 0:
        connection.close()
        _become_runner(cwd, argv, environ, fds)
    for fd in fds:
        os.close(fd)
    watched = os.pidfd_open(runner)
    listening = [connection, watched]
    while True:
        ready, _, _ = select.select(listening, [], [])
        if watched in ready:
            break
        try:
            said = connection.recv(16)
        except OSError:  # reset: gone as surely as at its end
            said = b""
        if said:
            # Signals that reached the test's process at CTest.
            for signum in said:
                if signum in warm_run.ENDING_SIGNALS:
                    os.kill(runner, signum)
            continue
        # That process is gone: end the runner as its parent's end would.
        listening = [watched]
        _end(runner, watched)
    _, status = os.waitpid(runner, 0)
    with contextlib.suppress(OSError):
        connection.sendall(warm_run.STATUS + contain.status_code(status).to_bytes(4, "big"))
    return 0


def _end(runner, watched):
    """Tells the runner to end, and kills it if it has not within
    RUNNER_ENDS."""
    os.kill(runner, signal.SIGTERM)
    ended, _, _ = select.select([watched], [], [], RUNNER_ENDS)
    if not ended:
        os.kill(runner, signal.SIGKILL)


def _become_runner(cwd, argv, environ, fds):
    """In the runner's fork: the test's streams, directory, environment and
    arguments, then harness.turns as its own Python would run them."""
    status = 1
    try:
        for target, fd in zip(warm_run.STANDARD_STREAMS, fds):
            os.dup2(fd, target)
        for fd in fds:
            if fd not in warm_run.STANDARD_STREAMS:
                os.close(fd)
        os.chdir(cwd)
        os.environ.clear()
        os.environ.update({os.fsdecode(k): os.fsdecode(v) for k, v in environ.items()})
        os.environ[SHARED_VARIABLE] = _shared
        # As `python3 -m` sets it: the directory first, then PYTHONPATH's.
        sys.path[:] = [entry for entry in (os.getcwd(), *_python_path(), *_site_path) if entry]
        arguments = [os.fsdecode(a) for a in argv]
        sys.argv = ["-m", *arguments]
        from harness import turns
        turns._exit(turns.main(arguments))
    except SystemExit as end:
        code = end.code
        if isinstance(code, str):
            print(code, file=sys.stderr, flush=True)
            code = 1
        status = code or 0
    except BaseException:
        traceback.print_exc()
    finally:
        with contextlib.suppress(Exception):
            sys.stdout.flush()
            sys.stderr.flush()
        os._exit(status & 0xFF)


# The interpreter's own path, without the directories a start puts first
# (its directory, PYTHONPATH's): each test gets its own in front of it.
def _python_path():
    return os.environ.get("PYTHONPATH", "").split(os.pathsep)


_site_path = [entry for entry in sys.path[1:] if entry not in _python_path()]


def main(argv):
    if argv == ["start"]:
        return start(socket_path())
    raise SystemExit("usage: python3 -B -m harness.warm start")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
