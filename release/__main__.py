"""The release program's command line; see the package's comment.

    python3 -m release dist EXE DIR
    python3 -m release dist-check      (make dist-check: the settings, signing nothing)
    python3 -m release check FILE BUILT

A refusal is one line on standard error, after the command's name, and
status 1. Ctrl+C, a closed terminal and a kill end it within moments: the
signal becomes an exception, so that every `with` unwinds (its programs
are killed, its work directories removed, a half-made release never
published) before it exits with the signal's status.
"""

import os
import pathlib
import signal
import sys

from . import signals
from .errors import Refused

# Each command imports what it needs when it runs: a check of a file needs
# none of the release's modules, an unsigned release none of the signing's.

UNSIGNED = ("is unsigned: Windows will show its publisher as \"Unknown\" (make dist "
            "SIGN_PKCS12=FILE SIGN_PASSWORD_FILE=FILE, or a token's SIGN_PKCS11_MODULE, "
            "SIGN_KEY, SIGN_CERTS and SIGN_PIN_FILE, signs it)")


# A command asked wrongly (check-release's own status for it too).
USAGE = 2


class Ended(BaseException):
    """A signal told the program to end. Not an Exception: nothing on the
    way out takes it for an error of its own and goes on."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


_ending = False
# The directory once a release is in it: a signal after that ends a run
# whose release is out.
_released = []


def _on_signal(signum, frame):
    global _ending
    if _ending:
        return  # already on its way out
    _ending = True
    raise Ended(signum)


def _install_handlers():
    # Before supervise.process starts anything: it puts its own handlers
    # (kill every program, then die of the signal) only where none is set,
    # and ours unwind instead, which kills the programs on the way.
    for signum in signals.ENDING:
        signal.signal(signum, _on_signal)


def _ignore_the_rest():
    # The verdict is given: a signal now would only turn it into a death
    # by that signal while Python ends.
    for signum in signals.ENDING:
        signal.signal(signum, signal.SIG_IGN)


def dist(exe, directory):
    from . import publish, workdir
    from .settings import Settings
    exe = pathlib.Path(exe)
    if not exe.is_file():
        raise Refused(f"no executable at {exe}")
    publish.check_directory(directory)  # before any signing: a login spent for nothing
    settings = Settings.from_environ(os.environ)
    from . import buildinfo, source  # their libraries only for a release
    with workdir.private("dist") as work:
        # Of the build's own bytes, before any signature: what a rebuild
        # on this toolchain gives. The build directory beside it holds
        # CMake's record of the compiler it ran.
        toolchain = buildinfo.this_machine(exe.parent)
        described = buildinfo.text(exe.read_bytes(), toolchain, source.commit(work))
        released = exe
        if settings.signing:
            from . import signing  # its libraries only for a signed release
            released = work / "Dunmarro.exe"
            for line in signing.sign(exe, released, settings, work):
                print(line, flush=True)
        sums = publish.publish(released, directory, described,
                               lambda: _released.append(directory))
    print(sums, end="")
    print(f"dist: {pathlib.Path(directory) / publish.BUILDINFO} names its toolchain: "
          f"{toolchain.named(toolchain.compilers())}")
    if not settings.signing:
        print(f"dist: {pathlib.Path(directory) / publish.EXE} {UNSIGNED}")
    return 0


def dist_check():
    """A dry run of a signed release: everything make dist checks, the
    token without a login and one request to each timestamp server, with
    nothing signed and dist/ untouched. 0 when a release would go ahead."""
    from .settings import Settings
    settings = Settings.from_environ(os.environ)
    if not settings.signing:
        from .publish import EXE
        print(f"dist-check: no signing setting given: make dist would release {EXE} "
              "unsigned")
        return 0
    from . import signing, workdir
    with workdir.private("dist-check") as work:
        lines, passed = signing.dry_run(settings, work)
    for line in lines:
        print(line, flush=True)
    return 0 if passed else 1


def check(file, built, under_make=False):
    from . import check as checking  # its libraries only for a check
    try:
        status, line = checking.check(file, built)
    except checking.Usage as error:
        print(f"check-release: {error}", file=sys.stderr)
        status = checking.USAGE
    else:
        print(f"check-release: {line}", flush=True)
    if under_make and status != checking.THIS_BUILD:
        # make says only "Error 2" of any failing recipe: the verdict in
        # words, and the direct command for a script that wants its status.
        print(f"check-release: status {status}, {checking.MEANING[status]} (make gives 2 for "
              f"any; python3 -m release check FILE BUILT gives {status})", file=sys.stderr)
    return status


def _program_failed(error):
    """Whether `error` is a program's that failed or hung (supervise.process
    is only there once a command has started one)."""
    process = sys.modules.get("supervise.process")
    return process is not None and isinstance(error, (process.Failed, process.Hung))


_COMMANDS = {"dist": (dist, "EXE DIR"), "dist-check": (dist_check, ""),
             "check": (check, "FILE BUILT")}
_NAMES = {"dist": "dist", "dist-check": "dist-check", "check": "check-release"}


def main(argv):
    _install_handlers()
    if len(argv) < 1 or argv[0] not in _COMMANDS:
        print("usage: python3 -m release dist EXE DIR | dist-check | check FILE BUILT",
              file=sys.stderr)
        return USAGE
    command, args = argv[0], argv[1:]
    function, usage = _COMMANDS[command]
    name = _NAMES[command]
    options = {}
    if command == "check" and args[:1] == ["--make"]:
        args, options = args[1:], {"under_make": True}
    if command == "check" and len(args) == 1:
        args = ["", *args]  # FILE left empty: the check says what to give
    if len(args) != len(usage.split()):
        print(f"usage: python3 -m release {command} {usage}".rstrip(), file=sys.stderr)
        return USAGE
    try:
        return function(*args, **options)
    except Refused as error:
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    except Exception as error:
        if _program_failed(error):
            print(f"{name}: {str(error).splitlines()[0]}", file=sys.stderr)
            return 1
        if not isinstance(error, OSError):
            raise
        # A file that cannot be read or written: which one, and why.
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    except Ended as ended:
        if command == "dist":
            outcome = (f"after {args[1]} was released" if _released
                       else f"{args[1]} is as it was")
            print(f"{name}: ended by {ended}, {outcome}", file=sys.stderr)
        else:
            print(f"{name}: ended by {ended}", file=sys.stderr)
        return 128 + ended.signum


if __name__ == "__main__":
    try:
        status = main(sys.argv[1:])
    except Ended as ended:  # on the way out of main, after its own verdict
        status = 128 + ended.signum
    _ignore_the_rest()
    sys.exit(status)
