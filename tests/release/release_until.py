"""The release program's command line, stopped at one step of publishing
dist/, for the tests that kill it or signal it there:

    python3 release_until.py STEP dist EXE DIR

At STEP (one of release.publish.STEPS) it prints "at STEP" on standard
output and stops itself (SIGSTOP); the test then kills it, or sends it a
signal and lets it go on (SIGCONT). Otherwise it is the program itself.
"""

import os
import signal
import sys

from release import __main__ as program, publish


def main():
    step, *argv = sys.argv[1:]
    if step not in publish.STEPS:
        raise SystemExit(f"release_until: {step!r} is not one of {publish.STEPS}")

    def reached(name):
        if name == step:
            print(f"at {name}", flush=True)
            os.kill(os.getpid(), signal.SIGSTOP)

    publish.reached = reached
    sys.exit(program.main(argv))


if __name__ == "__main__":
    main()
