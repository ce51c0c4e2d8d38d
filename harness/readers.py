"""The three records the tests read what happened from, each read here and
nowhere else, and each tested on small samples without Wine (test_house):

- the relay trace (Wine's WINEDEBUG=+timestamp,+pid,+relay): the tool's
  platform calls, stamped by the tool's own clock, and what makes a run of
  them "N pauses of a second";
- the run file the launcher writes: the process id, the whole Windows exit
  status and the run time;
- the screen file a console window's launcher writes: the window's
  rows, its cursor and, once the tool has ended, its exit status.
"""

import collections
import re

from . import product

# -- The relay trace ---------------------------------------------------------

# The platform calls the tool makes, which a relay trace records: only
# these, and only those made from the tool's own image (its runtime library
# calls KERNEL32 too, and so do Wine's own programs). That keeps a trace to
# a few kilobytes instead of tens of megabytes, and the run it traces at
# nearly its normal speed.
RELAYED = ("GetWindowsDirectoryA", "FindFirstFileA", "DeleteFileA", "Sleep", "FindClose",
           "CreateFileA", "GetConsoleMode", "SetConsoleMode", "ReadConsoleInputA")
RELAY_DEBUG = "+timestamp,+pid,+relay"

_RELAY_LINE = re.compile(
    r"^(\d+\.\d+):([0-9a-f]+):[0-9a-f]+:(Call|Ret)  ?KERNEL32\.(\w+)\((.*?)\)"
    r"(?: retval=([0-9a-f]+))? ret=[0-9a-f]+$", re.M)

Call = collections.namedtuple("Call", "name args called returned retval")
Call.__doc__ = """One platform call of the tool, from a relay trace: its
arguments as Wine prints them, and when it was made and returned by the
tool's own clock (Wine's timestamps, in seconds)."""

# The relay trace's timestamps are Wine's tick count, which a busy machine
# brings up to date late, and late at either end of a call: a Sleep(1000)
# has been stamped 988 ms long on an idle machine, 915 ms with four suites
# on three cores, 600 ms among 30 pauses of a run on a machine at a load of
# 5 to 7, once 289 ms with four suites on two cores beside other work, and
# 30 of them end to end have been stamped 29.465 s on two busy cores. A
# lower bound on a duration is sound only when its start is stamped no
# later, and its end no earlier, than the real ones, which the tick count
# cannot promise. So the trace says only what lateness cannot fake: how many
# pauses, each asked for PAUSE_MS, each stamped as returning at least
# PAUSE_AT_LEAST after it was made (a call that returned at once is stamped
# within a tick). How long they took together comes from the host's
# monotonic clock, stamped before the program was started and after its
# end was seen (wine.Launch): the run must have lasted at least N pauses of
# a second, minus nothing.
PAUSE_AT_LEAST = 0.1


def calls(text, pid):
    """The platform calls of process `pid` in a relay trace, in the order
    they were made. A call still pending when the trace ends (the key wait,
    say) has not returned."""
    found, pending = [], []
    for match in _RELAY_LINE.finditer(text):
        stamp, call_pid, kind, name, args, retval = match.groups()
        if int(call_pid, 16) != pid:
            continue
        if kind == "Call":
            pending.append(Call(name, args, float(stamp), None, None))
        else:
            call = pending.pop()
            found.append(call._replace(returned=float(stamp), retval=retval))
    found.extend(pending)
    return sorted(found, key=lambda call: call.called)


def pauses(found):
    """The removal loop's pauses: the tool's Sleep calls."""
    return [call for call in found if call.name == "Sleep"]


def pause_faults(found, count, lasted):
    """What is wrong with the pauses among the calls `found`, if they are
    not `count` pauses of a second each: a list of faults, empty when they
    are. `lasted` is the run's whole life by the host's monotonic clock
    (wine.Run.lasted), which must hold the pauses end to end: the trace's
    own stamps can be late at either end, and so never span them."""
    slept = pauses(found)
    faults = []
    if len(slept) != count:
        faults.append(f"{len(slept)} pauses, not {count}")
    # Each fact once, as a list: a changed pause is one line however many
    # pauses there are.
    asked = [int(pause.args, 16) for pause in slept]
    if any(ms != product.PAUSE_MS for ms in asked):
        faults.append(f"pauses asked for {asked} ms, not {product.PAUSE_MS} each")
    lengths = [None if pause.returned is None else round(pause.returned - pause.called, 3)
               for pause in slept]
    if any(length is None or length < PAUSE_AT_LEAST for length in lengths):
        faults.append(f"pauses that did not last a second by the trace: {lengths} s "
                      "(None: it never returned)")
    if lasted is None or lasted < len(slept) * product.PAUSE_MS / 1000:
        faults.append(f"{len(slept)} pauses in a run of {lasted} s by the host's clock")
    return faults


def key_wait_began(found):
    """Whether the tool went on to the key wait (which opens CONIN$)."""
    return any(call.name == "CreateFileA" and '"CONIN$"' in call.args for call in found)


# The console input mode's processed-input bit: with it on, Ctrl+C is the
# console's to handle (it ends the process) instead of a key to read.
ENABLE_PROCESSED_INPUT = 0x0001


def _words(call):
    return [int(word, 16) for word in call.args.split(",")]


def key_wait_faults(found, saved=None, ends_in_the_read=False):
    """What is wrong with the key wait among the calls `found`, if it does
    not read its key with the input mode at 0 and then give the console its
    mode back: a list of faults, empty when it does.

    The wait opens CONIN$ once, reads its mode, sets it to 0 before its
    first read, reads until the key, and sets it back, to a mode with
    processed input on (the one it read: `saved`, when the caller knows
    what it was), after its last read has returned. With `ends_in_the_read`
    (Ctrl+C on Wine's terminal, which ends the process whatever the mode),
    the last read never returns, and there is nothing to set back."""
    opened = [call for call in found if call.name == "CreateFileA" and '"CONIN$"' in call.args]
    if len(opened) != 1:
        return [f"CONIN$ opened {len(opened)} times"]
    if opened[0].retval is None:
        return ["CONIN$ never opened"]
    handle = int(opened[0].retval, 16)
    on_it = [call for call in found[found.index(opened[0]) + 1:]
             if call.name in ("GetConsoleMode", "SetConsoleMode", "ReadConsoleInputA")
             and _words(call)[0] == handle]
    names = [call.name for call in on_it]
    reads = [call for call in on_it if call.name == "ReadConsoleInputA"]
    if names[:3] != ["GetConsoleMode", "SetConsoleMode", "ReadConsoleInputA"]:
        return [f"not its mode read, then set, then a read, on {handle:#x}: {names}"]
    faults = []
    if _words(on_it[1])[1] != 0:
        faults.append(f"the mode set for the wait is {_words(on_it[1])[1]:#x}, not 0")
    if ends_in_the_read:
        if names[2:] != ["ReadConsoleInputA"] * len(reads) or reads[-1].returned is not None:
            faults.append(f"not ended in its read: {names}")
        return faults
    last = on_it[-1]
    if names[-1] != "SetConsoleMode" or names.count("SetConsoleMode") != 2:
        return faults + [f"the mode not set back once after the reads: {names}"]
    if any(read.returned is None or read.returned > last.called for read in reads):
        faults.append("the mode set back before a read returned, or a read never did")
    restored = _words(last)[1]
    if not restored & ENABLE_PROCESSED_INPUT:
        faults.append(f"the mode set back, {restored:#x}, has no processed input")
    if saved is not None and restored != saved:
        faults.append(f"the mode set back is {restored:#x}, not the console's {saved:#x}")
    return faults


# -- The launcher's run file -------------------------------------------------

RunRecord = collections.namedtuple("RunRecord", "pid status seconds mode mode_after",
                                   defaults=(None, None))
RunRecord.__doc__ = """What the launcher wrote: the process id once the
program has started; its whole Windows exit status and its life in seconds
once it has ended (None before); for a program started on the launcher's
own console, the console's input mode before the program started and as it
left it (None otherwise, or before it has ended)."""


def run_record(text):
    """The run file's record (None for an empty or missing file)."""
    fields = dict(line.split(" ", 1) for line in (text or "").splitlines() if " " in line)
    if "pid" not in fields:
        return None
    modes = [int(fields[name], 16) if name in fields else None
             for name in ("input-mode", "input-mode-after")]
    if "exit" not in fields:
        return RunRecord(int(fields["pid"]), None, None, modes[0])
    return RunRecord(int(fields["pid"]), int(fields["exit"], 16),
                     int(fields["microseconds"]) / 1e6, *modes)


# -- A window's screen file -------------------------------------------------

Screen = collections.namedtuple("Screen", "lines cursor")
Screen.__doc__ = """What a console shows: `lines` are its rows (on a terminal,
the scrolled-off ones too), right-trimmed, without the blank ones at the
bottom; `cursor` is (column, row), or None where the console no longer
knows it (a terminal whose program has ended)."""


def screen_record(text):
    """The launcher's copy of a window: its Screen, and the exit status it
    read from Windows (None while the tool runs)."""
    lines = (text or "").split("\n")
    rows = [line[1:-1] for line in lines if line.startswith("|")]
    status = cursor = None
    for line in lines:
        words = line.split()
        if words[:2] == ["state", "exited"]:
            status = int(words[2], 16)
        elif words[:1] == ["cursor"]:
            cursor = (int(words[1]), int(words[2]))
    return Screen(product.trimmed(rows), cursor), status
