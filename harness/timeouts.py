"""Every time limit and delay of the tests and the scripts beside them, in
one place and by what it stands for.

A limit is the line after which the thing waited for is taken not to
happen: generous, so that a busy machine (several suites on a few cores)
only makes a test slower, never makes it fail. Each one is a `Limit`
(supervise.limits), a number of seconds that knows its own name, so that a
failure can say which limit ran out, and the process function
(harness.process) takes nothing else as a deadline. How often a wait looks
and how long a killed program has to be reaped are supervise's own, and
the release program's limits are its own (release/limits.py).

A test's CTest TIMEOUT is worked out from the limits it can wait on (see
`outer`), so that an inner limit always runs out first, with a message of
the test's own, rather than CTest killing the test with none.
"""

# How often a wait looks (POLL, then less and less often up to POLL_LONGEST
# after POLL_QUICKLY_FOR: a look at a terminal starts a program, tmux, and a
# test waiting for its CPU's turn tries every slot), and how long a killed
# process has to be reaped (REAP), are the process function's own.
from supervise.limits import POLL, POLL_LONGEST, POLL_QUICKLY_FOR, REAP, Limit, pauses, until

# -- Waits -------------------------------------------------------------------
# A Wine program starts, shows its first output or opens its window.
START = 60.0
# One run of a short program (the tool with no console, a probe, cmd)
# from start to end.
RUN = 120.0
# The tool from start to its prompt when the removal loop spends its
# whole budget (30 pauses of a second), with room for a slow machine.
WHOLE_LOOP = 120.0
# The tool ends after a key that ends the wait. A key that does not end
# it never does, so this only has to be shorter than a test's patience.
KEY_ENDS_THE_WAIT = 30.0
# The run ends after Ctrl+C during the removal loop: shorter than the
# rest of the loop's 30 seconds, so that a loop that went on is told
# apart.
CTRL_C_ENDS_THE_RUN = 20.0
# make dist's script writes a release, signing it with a timestamp from
# a server on this machine.
RELEASE = 120.0
# A few release tests in a Python of their own, as the suite that make
# dist runs starts them: a release or two each, one after another.
RELEASE_TESTS = 360.0
# A helper command (tmux, xdotool, ImageMagick, openssl, osslsigncode,
# cp, git, inotifywait) answers.
COMMAND = 60.0
# A server asked to end (SIGTERM) removes its socket and its lock, and ends.
SERVER_ENDS = 5.0
# The suite's warm interpreter (harness.warm) has imported what the tests
# import and listens.
WARM_START = 60.0
# wineboot makes a base prefix.
MAKE_PREFIX = 600.0
# A base prefix is made, from start to end: Wine's version asked, wineboot,
# and the server writing the registry out.
MAKE_BASE = COMMAND + 2 * MAKE_PREFIX
# One configure, or one build, of the tool from scratch.
BUILD = 600.0
# How long a test watches the tool go on waiting before it takes the
# wait to be holding: a wait that something wrongly ended ends at once.
STILL_WAITING = 3.0
# The console helper attaches to another process's console.
ATTACH = 20.0
# Records written into a console's input queue are read by the tool.
QUEUE_READ = 10.0
# The timestamp server in the release tests' bad-input cases: a server
# that never answers is given up on after this.
SILENT_TIMESTAMP_SERVER = 3.0
# A release told to end (Ctrl+C, a kill of its group, a closed terminal)
# has ended, the programs it started with it and its work removed: it
# waits on nothing more than their deaths and its clean-up.
INTERRUPTED_RELEASE_ENDS = 10.0
# A release that fails on its timestamp server ends within this much after
# the server's limit: the signing's checks, its kill of a hung osslsigncode,
# and its clean-up.
FAILED_SIGNING_ENDS = 10.0
# A background program that the harness runs for as long as a test
# needs it (Xvfb, a Wine program in a window, inotifywait, the tmux
# server): it is killed with its group when the test is done with it,
# or after this at the latest.
BACKGROUND = 900.0
# A user's own run (make run): the tool waits for the user's key.
USER = 86400.0
# A fresh Debian root (scripts/debian_root.py): debootstrap, its packages
# downloaded, and then the command run there, a whole make test with its
# installs included.
DEBOOTSTRAP = 1800.0
IN_A_DEBIAN_ROOT = 3600.0

# -- Delays ------------------------------------------------------------------
# Between one key's release and the next key typed in the window, as a
# quick typist leaves.
KEY_DELAY = 0.04
# The console window has painted what its buffer holds.
PAINT = 2.0

# -- Certificate dates (seconds from now) ------------------------------------
DAY = 86400.0
# Issued a minute ago, so that a clock a little behind still takes it.
ISSUED_AGO = 60.0
# How long a test certificate is valid for.
CERTIFICATE_LIFE = 2 * DAY
# How long the test CA is valid for.
CA_LIFE = 30 * DAY

# -- The release program ------------------------------------------------------
# (Its own limits, the signing's steps among them, are in release/limits.py.)
# A signed release that waits on nothing but its own work and a timestamp
# server on this machine that answers at once (one that is wrong included):
# no revocation list is fetched, however its certificate names one.
PROMPT_RELEASE = 30.0

# CTest's own start of a test: Python, imports, a prefix's clone, a console
# or an X server torn down after a failure.
CTEST_SLACK = 60.0
# A test waits for its turn among the suites that share this machine's CPUs
# (harness.turns) at most this long, then goes ahead without one.
TURN = 600.0


# Every number above becomes a Limit of its own name.
for _name, _value in list(globals().items()):
    if _name.isupper() and isinstance(_value, float):
        globals()[_name] = Limit(_name, _value)
del _name, _value


def outer(*waits):
    """The CTest TIMEOUT of a test that can wait on each of `waits` in turn
    (a limit, or a limit times how often it is waited on): their sum, the
    wait for its turn and the slack of CTest's own start, in whole seconds."""
    return int(sum(waits) + TURN + CTEST_SLACK + 0.999)
