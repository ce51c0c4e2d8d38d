"""How CTest starts every Python test: through the suite's warm interpreter
(harness.warm) when one serves this build, else with a runner of its own.

    python3 -B -S harness/warm_run.py [--cpu] [--subreaper] MODULE [ARG...]

takes the arguments of `python3 -m harness.turns` and does what it does,
with the same exit status. With DUNMARRO_WARM naming the socket of a warm
interpreter that is up, this process hands it its standard input, output
and error, its directory, environment and arguments; the interpreter's
fork runs the test, and this process waits for its status. It is small on
purpose (no site, nothing of the house imported): it is started some 300
times a suite, where the interpreter and the test's imports are paid once.

A Ctrl+C, a SIGTERM or a SIGHUP that reaches this process is passed on to
the runner, which ends its test as it would have ended it here, and this
process waits for that end. If it is killed outright (CTest's kill at its
limit), its connection closes and the warm side ends the test and all it
started, as the runner does when its parent goes. With no warm interpreter
(none was started, its socket is gone, it refused), this process becomes
the runner itself: `python3 -B -m harness.turns ARG...`.
"""

import array
import os
import sys

# The socket and signal modules' C halves: the modules themselves import
# enum and selectors, which would double this process's start.
import _signal as signal
import _socket as socket

SOCKET_VARIABLE = "DUNMARRO_WARM"
# The longest path a Unix socket may have: sun_path's bytes, but its NUL.
LONGEST_SOCKET_PATH = 107
# The one-byte answers: the test is taken; its status follows (4 bytes,
# big-endian, the runner's exit status as a shell gives it).
TAKEN, STATUS = b"T", b"S"
STANDARD_STREAMS = (0, 1, 2)
# The signals a runner ends its test on (supervise.contain passes them on),
# sent to the warm side as one byte each.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def request(argv, cwd, environ):
    """The bytes of a request: the directory, the arguments and the
    environment, each NUL-ended, after their counts."""
    fields = [cwd, str(len(argv)).encode(), *argv, str(len(environ)).encode(),
              *(key + b"=" + value for key, value in environ.items())]
    body = b"".join(field + b"\0" for field in fields)
    return len(body).to_bytes(4, "big") + body


def _by_warm(path, argv):
    """The runner's exit status from the warm interpreter at `path`, or
    None when none took the test."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM | socket.SOCK_CLOEXEC)
    # A signal that comes before the test is taken waits for it: the runner
    # may start the test before this process is scheduled again.
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
    try:
        connection.connect(path)
        body = request([os.fsencode(a) for a in argv], os.fsencode(os.getcwd()),
                       dict(os.environb))
        fds = array.array("i", STANDARD_STREAMS)
        sent = connection.sendmsg([body[:4096]], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                                   fds.tobytes())])
        connection.sendall(body[sent:])
        if connection.recv(1) != TAKEN:
            return _not_taken()
    except OSError:
        return _not_taken()
    # From here on the test is the warm side's: this process passes on the
    # signals that would have ended a runner of its own, and waits for the
    # runner's end, as CTest waits for it, so that the test's clean-up is
    # done before a Ctrl+C's ctest and make have gone.
    def pass_on(signum, _frame):
        try:
            connection.send(bytes([signum]))
        except OSError:
            pass
    for signum in ENDING_SIGNALS:
        signal.signal(signum, pass_on)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)
    answer = b""
    while len(answer) < 5:
        try:
            more = connection.recv(5 - len(answer))
        except InterruptedError:
            continue
        if not more:
            break
        answer += more
    if len(answer) < 5 or answer[:1] != STATUS:
        print(f"warm_run: the warm interpreter at {path} lost the test before it ended",
              file=sys.stderr, flush=True)
        return 125
    return int.from_bytes(answer[1:], "big")


def _not_taken():
    """None, with the signals as they were: one that came meanwhile is
    taken now, as by a runner of this process's own."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)
    return None


def main(argv):
    path = os.environ.get(SOCKET_VARIABLE)
    if path:
        status = _by_warm(path, argv)
        if status is not None:
            return status
    os.execv(sys.executable, [sys.executable, "-B", "-m", "harness.turns", *argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
