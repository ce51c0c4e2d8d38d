"""Runs a command and prints the CPU time of every program it ran, by
program, from the kernel's own accounting:

    python3 scripts/cpu_by_program.py [--top N] [--log FILE] -- COMMAND [ARG...]
    make cpu-by-program                  (the same, of `make test`)

The kernel tells a listener of every process the command starts (its
process events: each fork, each exec) and, as each thread ends, that
thread's CPU time as the scheduler counted it (taskstats). So a program that ran
for a millisecond is counted like one that ran for a minute, which a look
at /proc now and then would miss, and a daemon that left its parent (Wine's
server) is still the command's. Each process is put under a program's
name: a Python by its module or script (`python3 -m harness.turns`,
`python3 scripts/setup.py`), and a fork of a Python that did not start
another program under its parent's; anything else by the name the kernel
gives it when it ends (`wineserver`, `conhost.exe`, `cc1plus`).

The table gives each program's CPU seconds (user and system), how many
processes ran it and how many of those it was started for (exec) rather
than forked into, and the total beside the command's own rusage: the two
differ only by what the kernel could not tell (a full queue says so).
Its figures count the command's work alone: the machine's other work
changes them little, where it changes the command's wall time a lot.

Needs root (both kinds of events are for an administrator to ask for) and
runs the command in the foreground, on this terminal.
"""

import argparse
import collections
import os
import pathlib
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from harness import process, timeouts  # noqa: E402
from supervise import contain  # noqa: E402
from supervise.limits import TimedOut  # noqa: E402

# Netlink, the process events' connector and generic netlink's taskstats.
_NETLINK_CONNECTOR, _NETLINK_GENERIC = 11, 16
_NLMSG_ERROR, _NLMSG_DONE, _NLM_F_REQUEST, _NLM_F_ACK = 2, 3, 1, 4
_CN_IDX_PROC = _CN_VAL_PROC = 1
_PROC_CN_MCAST_LISTEN, _PROC_CN_MCAST_IGNORE = 1, 2
_PROC_EVENT_FORK, _PROC_EVENT_EXEC = 0x1, 0x2
_GENL_ID_CTRL, _CTRL_CMD_GETFAMILY = 0x10, 3
_CTRL_ATTR_FAMILY_ID, _CTRL_ATTR_FAMILY_NAME = 1, 2
_TASKSTATS_CMD_GET, _TASKSTATS_CMD_NEW = 1, 2
_TASKSTATS_CMD_ATTR_REGISTER_CPUMASK = 3
_TASKSTATS_TYPE_STATS, _TASKSTATS_TYPE_AGGR_PID = 3, 4
_NLA_F_MASK = 0x3FFF
_SO_RCVBUFFORCE = 33
# Offsets in struct taskstats (linux/taskstats.h; it only ever grows).
_TS_VERSION, _TS_RUN_VIRTUAL, _TS_COMM, _TS_PID, _TS_UTIME, _TS_TGID = 0, 72, 80, 128, 152, 368
_TS_TGID_SINCE = 12
# The niceness of the threads that listen.
_AHEAD = -10
# Deep enough for the bursts of a suite's start on 15 cores.
_RECEIVE_BUFFER = 64 << 20

_NLMSG = struct.Struct("=IHHII")
_CN_MSG = struct.Struct("=IIIIHH")
_GENL = struct.Struct("=BBH")
_NLA = struct.Struct("=HH")

# Python's options that take the next word.
_PYTHON_OPTION_ARGS = {"-W", "-X", "--check-hash-based-pycs"}


class Refused(Exception):
    """The kernel will not tell this process its events."""


def _attr(kind, payload):
    data = _NLA.pack(_NLA.size + len(payload), kind) + payload
    return data + b"\0" * (-len(data) % 4)


def _attrs(data):
    """{type: payload} of a run of netlink attributes (the last of a type)."""
    found, at = {}, 0
    while at + _NLA.size <= len(data):
        length, kind = _NLA.unpack_from(data, at)
        if length < _NLA.size:
            break
        found[kind & _NLA_F_MASK] = data[at + _NLA.size:at + length]
        at += (length + 3) & ~3
    return found


def _messages(data):
    """(type, payload) of each netlink message in one datagram."""
    at = 0
    while at + _NLMSG.size <= len(data):
        length, kind, _, _, _ = _NLMSG.unpack_from(data, at)
        if length < _NLMSG.size:
            return
        yield kind, data[at + _NLMSG.size:at + length]
        at += (length + 3) & ~3


def _socket(protocol, groups):
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, protocol)
    try:
        sock.setsockopt(socket.SOL_SOCKET, _SO_RCVBUFFORCE, _RECEIVE_BUFFER)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _RECEIVE_BUFFER)
    sock.bind((0, groups))
    return sock


def _check_answer(sock, what):
    """Reads the kernel's answer to a request; raises Refused on an error."""
    for kind, payload in _messages(sock.recv(65536)):
        if kind == _NLMSG_ERROR:
            error = -struct.unpack_from("=i", payload)[0]
            if error:
                raise Refused(f"{what}: {os.strerror(error)}")
        else:
            return payload
    return b""


def _process_events():
    """A socket that hears of every fork and exec on the machine."""
    sock = _socket(_NETLINK_CONNECTOR, _CN_IDX_PROC)
    op = struct.pack("=I", _PROC_CN_MCAST_LISTEN)
    body = _CN_MSG.pack(_CN_IDX_PROC, _CN_VAL_PROC, 0, 0, len(op), 0) + op
    sock.send(_NLMSG.pack(_NLMSG.size + len(body), _NLMSG_DONE, 0, 0, os.getpid()) + body)
    return sock


def _taskstats():
    """A socket that is told of every thread that ends on this machine's
    CPUs, with its CPU time."""
    sock = _socket(_NETLINK_GENERIC, 0)
    body = _GENL.pack(_CTRL_CMD_GETFAMILY, 1, 0) + _attr(_CTRL_ATTR_FAMILY_NAME, b"TASKSTATS\0")
    sock.send(_NLMSG.pack(_NLMSG.size + len(body), _GENL_ID_CTRL, _NLM_F_REQUEST, 1, 0) + body)
    answer = _check_answer(sock, "taskstats")
    family = _attrs(answer[_GENL.size:]).get(_CTRL_ATTR_FAMILY_ID)
    if family is None:
        raise Refused("taskstats: the kernel has no such family")
    family = struct.unpack_from("=H", family)[0]
    cpus = f"0-{os.cpu_count() - 1}".encode() + b"\0"
    body = _GENL.pack(_TASKSTATS_CMD_GET, 1, 0) + _attr(_TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, cpus)
    sock.send(_NLMSG.pack(_NLMSG.size + len(body), family, _NLM_F_REQUEST | _NLM_F_ACK, 2, 0)
              + body)
    # Refused (EINVAL) in any PID namespace but the machine's first: the
    # kernel tells only its listeners, by its pids.
    _check_answer(sock, "taskstats (only outside a PID namespace of its own)")
    return sock, family


def _cmdline(pid, tries=3):
    """A process's command line; None once it has gone. Right after an
    exec the kernel can still give an empty one: read again."""
    for _ in range(tries):
        try:
            words = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            return None
        if any(words):
            return [word.decode(errors="replace") for word in words if word]
    return None


def program_name(argv, cwd=None):
    """A Python's program by its module or script (`python3 -m MODULE`,
    `python3 SCRIPT`, `python3 -c`; a script by its path from `cwd`, or by
    its name when it is outside); None for any other program."""
    if not argv or not pathlib.PurePath(argv[0]).name.startswith("python"):
        return None
    words = iter(argv[1:])
    for word in words:
        if word == "-m" or (word.startswith("-m") and len(word) > 2):
            return f"python3 -m {word[2:] or next(words, '?')}"
        if word == "-c" or (word.startswith("-") and not word.startswith("--")
                            and "c" in word[1:] and word[1:].isalpha()):
            return "python3 -c"
        if word in _PYTHON_OPTION_ARGS:
            next(words, None)
        elif not word.startswith("-"):
            script = pathlib.Path(word)
            if cwd is not None and script.is_absolute():
                script = (script.relative_to(cwd) if script.is_relative_to(cwd)
                          else pathlib.Path(script.name))
            return f"python3 {script}"
    return "python3"


# The kernel tells of a fork once the child runs, so a child's own fork or
# exec can be told first; a pid is given out again only after every other
# (32768 by default), which takes a machine far longer than this.
_OUT_OF_ORDER = 1_000_000_000


class _Life:
    """One process: from its fork to its end, under one pid."""

    def __init__(self, tgid, began, parent):
        self.tgid, self.began, self.parent_tgid = tgid, began, parent
        self.parent = self.ours = self.named = None
        self.execs = []  # (stamp, argv)
        self.cpu, self.comm = 0.0, None


def _seconds(stats):
    """A thread's CPU time from its taskstats: the scheduler's own count of
    its run time, to the nanosecond (what the thread's CPU clock and, summed,
    rusage give), where the kernel fills it in; else user and system time,
    which are sampled at the timer's ticks and can fall short of the truth
    by several ticks for a busy thread on a busy machine."""
    run = struct.unpack_from("=Q", stats, _TS_RUN_VIRTUAL)[0]
    if run:
        return run / 1e9
    utime, stime = struct.unpack_from("=QQ", stats, _TS_UTIME)
    return (utime + stime) / 1e6


class Listener:
    """Hears, from before the command starts to after it ends, every
    process event and every thread's end on the machine; table() then
    keeps those of this process's descendants."""

    def __init__(self):
        try:
            self.events = _process_events()
            self.stats, self.family = _taskstats()
        except PermissionError as error:
            raise Refused(f"the kernel's process events need root ({error.strerror})") from None
        self.me = os.getpid()
        # As they came: forks (stamp, parent tgid, child), execs (stamp,
        # tgid, argv), thread ends (stamp, pid, tgid, comm, CPU seconds).
        self.forks, self.execs, self.ends, self._ended = [], [], [], []
        self.lost = 0
        self._stop = os.pipe()
        # A thread for each queue: an exec's command line is read as soon
        # as it is told, before a short program has ended and taken it.
        self._threads = [threading.Thread(target=self._listen, args=(sock,), daemon=True)
                         for sock in (self.events, self.stats)]
        for thread in self._threads:
            thread.start()

    def _listen(self, sock):
        import select
        # Ahead of the command's programs for the CPU (a thread's own
        # niceness, which nothing it starts inherits): a burst of short
        # programs would otherwise have ended before their exec is read.
        try:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), _AHEAD)
        except OSError:
            pass
        while True:
            ready, _, _ = select.select([sock, self._stop[0]], [], [])
            if self._stop[0] in ready:
                break
            self._read(sock)
        # Every process of the command told the kernel's queues of its end
        # before the command ended: what is queued now is all there is to
        # read (and a busy machine's queues are never quiet).
        sock.setblocking(False)
        for _ in range(2):
            while self._read(sock):
                pass
            time.sleep(timeouts.POLL)

    def _read(self, sock):
        """Reads one datagram of `sock`; False when none is queued."""
        try:
            data = sock.recv(1 << 20)
        except BlockingIOError:
            return False
        except OSError:  # ENOBUFS: the queue overflowed
            self.lost += 1
            return True
        (self._on_event if sock is self.events else self._on_end)(data)
        return True

    def _on_event(self, data):
        for _, payload in _messages(data):
            event = payload[_CN_MSG.size:]
            if len(event) < 24:
                continue
            what, _, stamp = struct.unpack_from("=IIQ", event)
            if what == _PROC_EVENT_FORK and len(event) >= 32:
                _, parent_tgid, child, child_tgid = struct.unpack_from("=IIII", event, 16)
                if child == child_tgid:  # a thread's end is counted with its process's
                    self.forks.append((stamp, parent_tgid, child))
            elif what == _PROC_EVENT_EXEC:
                _, tgid = struct.unpack_from("=II", event, 16)
                # Read now: whether it is the command's is known later.
                self.execs.append((stamp, tgid, _cmdline(tgid)))

    def _on_end(self, data):
        # Kept as it came, read once the command has ended: the machine's
        # every thread ends here, and the time this thread holds Python's
        # lock is taken from the thread that reads each exec's command line
        # before its program has ended.
        self._ended.append((time.monotonic_ns(), data))

    def _read_ends(self):
        for stamp, data in self._ended:
            self._parse_end(stamp, data)
        self._ended = []

    def _parse_end(self, stamp, data):
        for kind, payload in _messages(data):
            if kind != self.family:
                continue
            top = _attrs(payload[_GENL.size:])
            nest = top.get(_TASKSTATS_TYPE_AGGR_PID)
            if nest is None:
                continue  # a thread group's sum: its threads were each counted
            stats = _attrs(nest).get(_TASKSTATS_TYPE_STATS)
            if stats is None or len(stats) < _TS_TGID + 4:
                continue
            if struct.unpack_from("=H", stats, _TS_VERSION)[0] < _TS_TGID_SINCE:
                continue
            comm = stats[_TS_COMM:_TS_COMM + 32].split(b"\0")[0].decode(errors="replace")
            pid = struct.unpack_from("=I", stats, _TS_PID)[0]
            tgid = struct.unpack_from("=I", stats, _TS_TGID)[0]
            self.ends.append((stamp, pid, tgid, comm, _seconds(stats)))

    def stop(self):
        os.write(self._stop[1], b"x")
        for thread in self._threads:
            thread.join()
        self._read_ends()

    def table(self, cwd=None):
        """{program: [cpu seconds, processes, execs]} of the command's
        processes that ended."""
        lives = collections.defaultdict(list)
        for stamp, parent, child in sorted(self.forks):
            lives[child].append(_Life(child, stamp, parent))

        def life_of(tgid, stamp):
            found = None
            for life in lives.get(tgid, ()):
                if life.began <= stamp + _OUT_OF_ORDER:
                    found = life
            return found

        everyone = [life for pid_lives in lives.values() for life in pid_lives]
        for life in everyone:
            life.parent = life_of(life.parent_tgid, life.began)
        for stamp, tgid, argv in sorted(self.execs, key=lambda e: e[0]):
            life = life_of(tgid, stamp)
            if life is not None:
                life.execs.append((stamp, argv))

        def ours(life):
            chain = []
            while life is not None and life.ours is None:
                if life.parent_tgid == self.me:
                    life.ours = True
                    break
                chain.append(life)
                life = life.parent
            answer = bool(life and life.ours)
            for below in chain:
                below.ours = answer
            return answer

        def name(life, at=None):
            """Its program at `at` (by default, at its end)."""
            execs = [argv for stamp, argv in life.execs if at is None or stamp <= at]
            if execs:
                return program_name(execs[-1], cwd) if execs[-1] else None
            if life.parent is None or life.parent_tgid == self.me:
                return None
            inherited = name(life.parent, life.began)
            return inherited and inherited.removesuffix(" (fork)") + " (fork)"

        for stamp, pid, tgid, comm, cpu in self.ends:
            life = life_of(tgid, stamp)
            if life is None or not ours(life):
                continue
            life.cpu += cpu
            if pid == tgid or life.comm is None:
                life.comm = comm
        rows = collections.defaultdict(lambda: [0.0, 0, 0])
        for life in everyone:
            if not ours(life) or life.comm is None:
                continue  # not the command's, or not ended
            row = rows[name(life) or life.comm]
            row[0] += life.cpu
            row[1] += 1
            row[2] += len(life.execs)
        return rows


def print_table(rows, rusage, wall, lost, top, out=sys.stdout):
    total = sum(cpu for cpu, _, _ in rows.values())
    order = sorted(rows.items(), key=lambda item: -item[1][0])
    width = max([len(name) for name, _ in order[:top]] + [len("program")])
    print(f"\n{'program':<{width}}  {'CPU s':>8}  {'share':>6}  {'processes':>9}  "
          f"{'started':>7}  {'CPU ms each':>11}", file=out)
    shown = order[:top]
    for name, (cpu, processes, execs) in shown:
        share = cpu / total if total else 0.0
        print(f"{name:<{width}}  {cpu:8.2f}  {share:6.1%}  {processes:9d}  {execs:7d}  "
              f"{1000 * cpu / max(processes, 1):11.1f}", file=out)
    rest = order[top:]
    if rest:
        cpu = sum(row[0] for _, row in rest)
        count = sum(row[1] for _, row in rest)
        print(f"{f'({len(rest)} more)':<{width}}  {cpu:8.2f}  {cpu / total if total else 0:6.1%}"
              f"  {count:9d}", file=out)
    print(f"{'all':<{width}}  {total:8.2f}  {'':6}  {sum(r[1] for r in rows.values()):9d}",
          file=out)
    print(f"\nwall {wall:.1f} s; CPU by the command's rusage {rusage:.2f} s, "
          f"{rusage / wall if wall else 0:.2f} CPUs on average", file=out)
    if lost:
        print(f"the kernel's queue overflowed {lost} times: some ends are missing, "
              f"the table is low", file=out)


def _reap_what_was_left():
    """Reaps the processes handed to this one as they end, for at most
    SERVER_ENDS; how many still run then."""
    def none_left():
        try:
            while os.waitpid(-1, os.WNOHANG)[0] != 0:
                pass
        except ChildProcessError:
            return True
        return False
    try:
        timeouts.until(none_left, timeouts.SERVER_ENDS, "the command's leftovers ending")
    except TimedOut:
        return len(pathlib.Path(f"/proc/self/task/{os.getpid()}/children").read_text().split())
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--top", type=int, default=25, help="rows shown (default 25)")
    parser.add_argument("--log", type=pathlib.Path,
                        help="where this tool's own log goes (default: a file in TMPDIR)")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args(argv)
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")
    try:
        listener = Listener()
    except Refused as refused:
        sys.exit(f"cpu_by_program: {refused}")
    log = options.log or pathlib.Path(os.environ.get("TMPDIR", "/tmp")) / "cpu_by_program.log"
    # What the command leaves to end on its own (the suite's warm
    # interpreter, which ends with its ctest) is handed to this process, so
    # that its CPU is in the rusage beside the table as it is in the table.
    contain.become_subreaper()
    before = os.times()
    began = time.monotonic()
    # The command's standard error goes where its output goes, as in a
    # shell, rather than into this tool's log.
    status = process.run_foreground(["sh", "-c", 'exec "$@" 2>&1', "sh", *command],
                                    limit=timeouts.USER, log=log)
    wall = time.monotonic() - began
    left = _reap_what_was_left()
    if left:
        print(f"cpu_by_program: {left} processes the command left still run after "
              f"{timeouts.SERVER_ENDS!r}; their CPU is in neither figure", file=sys.stderr)
    after = os.times()
    listener.stop()
    rusage = (after.children_user - before.children_user
              + after.children_system - before.children_system)
    print_table(listener.table(pathlib.Path.cwd()), rusage, wall, listener.lost, options.top)
    print(f"{' '.join(command)}: exit status {status}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
