"""A deadline with a name, and the one way to wait for something until one.

A `Limit` is a number of seconds that knows its own name, so that whatever
runs out of it can say which limit it was. The few limits here are this
package's own defaults: how often a wait looks, and how long a killed
program is given to be reaped. Every other limit is its user's, named in
its user's own limits module.
"""

import time


class TimedOut(Exception):
    """What was waited for did not come within its limit."""


class Limit(float):
    """Seconds, with the name they have where they are set."""

    def __new__(cls, name, seconds):
        limit = super().__new__(cls, seconds)
        limit.name = name
        return limit

    def __repr__(self):
        return f"{self.name} ({float(self):g} s)"

    def __reduce__(self):
        return (Limit, (self.name, float(self)))


# How often a wait looks again.
POLL = Limit("POLL", 0.05)
# A wait looks every POLL for this long, then less and less often, up to
# every POLL_LONGEST: a look may start a program, or try every slot of a
# queue, and a long wait would do either hundreds of times. What most waits
# wait for comes within the first second; what a long wait waits for is
# seen this late at most.
POLL_QUICKLY_FOR = Limit("POLL_QUICKLY_FOR", 1.0)
POLL_LONGEST = Limit("POLL_LONGEST", 0.5)
# A process that was killed is reaped.
REAP = Limit("REAP", 10.0)


def pauses(deadline):
    """The pauses of a wait that gives up at `deadline` (time.monotonic()),
    one after each look: POLL during its first POLL_QUICKLY_FOR, then growing
    to POLL_LONGEST, never past the deadline."""
    began = time.monotonic()
    pause = POLL
    while True:
        now = time.monotonic()
        yield min(pause, max(0.0, deadline - now))
        if now - began > POLL_QUICKLY_FOR:
            pause = min(pause * 1.5, POLL_LONGEST)


def until(condition, limit, what, error=TimedOut):
    """Looks at `condition` (a function) until it gives something true, and
    returns that; once `limit` has run out, raises `error` saying that
    `what` did not come within it, by the limit's name."""
    if not isinstance(limit, Limit):
        raise TypeError(f"a deadline is a named Limit, not {limit!r}")
    deadline = time.monotonic() + limit
    waits = pauses(deadline)
    while True:
        found = condition()
        if found:
            return found
        if time.monotonic() >= deadline:
            raise error(f"{what}: not within {limit!r}")
        time.sleep(next(waits))
