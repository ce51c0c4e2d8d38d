"""Every time limit the tests wait on, in one place and by what it stands
for. A limit here is the line after which the thing waited for is taken not
to happen: generous, so that a busy machine (several suites on a few cores)
only makes a test slower, never makes it fail.
"""

# How often a wait looks again.
POLL = 0.05

# A Wine program starts, shows its first output or opens its window.
START = 60.0
# One run of a short program (the tool with no console, a probe, cmd) from
# start to end.
RUN = 120.0
# The tool from start to its prompt when the removal loop spends its whole
# budget (30 pauses of a second), with room for a slow machine.
WHOLE_LOOP = 120.0
# The tool ends after a key that ends the wait. A key that does not end it
# never does, so this only has to be shorter than a test's patience.
KEY_ENDS_THE_WAIT = 30.0
# The run ends after Ctrl+C during the removal loop: shorter than the rest
# of the loop's 30 seconds, so that a loop that went on is told apart.
CTRL_C_ENDS_THE_RUN = 20.0
# make dist's script writes a release, signing it with a timestamp from a
# server on this machine.
RELEASE = 120.0
# A helper command (tmux, xdotool, ImageMagick, openssl, osslsigncode)
# answers.
COMMAND = 60.0
# wineboot makes a base prefix.
MAKE_PREFIX = 600.0
# One configure and build of the tool from scratch.
BUILD = 600.0

# How long a test watches the tool go on waiting before it takes the wait to
# be holding: a wait that something wrongly ended ends at once.
STILL_WAITING = 3.0
