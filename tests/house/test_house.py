"""The test house itself: the listing that CTest makes its Python tests from
has every test method of every test class, so that none is left out of the
run; one function starts every process, and kills its group on every way
out; one module, alone, starts Wine; every time limit has a name; the
release program stands apart from the test house; and the records the tests
read (relay trace, run file, screen file) are read right.
"""

import contextlib
import os
import pathlib
import re
import shutil
import signal
import sys
import tempfile
import textwrap
import time
import unittest
import unittest.mock

from harness import paths, process, readers, timeouts
from house import discover
from supervise import limits as shared_limits
from supervise import process as programs

CTEST_LABELS = ("harness",)

FIXTURE = '''
import unittest
from harness import timeouts
from house.discover import cost, rows, waits_on

CTEST_LABELS = ("kind",)
CTEST_FIXTURES = ("made_once",)
ON_WINE = True


class Plain(unittest.TestCase):
    ctest_labels = ("extra",)

    def test_one(self):
        pass

    @cost(30)
    def test_two(self):
        pass

    def helper(self):
        pass

    @rows(["a key", "Ctrl+C"])
    @waits_on(timeouts.START, timeouts.KEY_ENDS_THE_WAIT)
    def test_table(self):
        pass


class Shared(unittest.TestCase):
    ctest_fixtures = ("read_by_one",)

    @classmethod
    def setUpClass(cls):
        pass

    def test_a(self):
        pass

    @cost(12)
    def test_b(self):
        pass


class Mixin:
    def test_inherited(self):
        pass


class FromMixin(Mixin, unittest.TestCase):
    pass
'''


class Listing(unittest.TestCase):
    """CTest's list of the Python tests."""

    def test_every_method_of_every_class_is_listed_once(self):
        with tempfile.TemporaryDirectory() as temporary:
            directory = pathlib.Path(temporary) / "fixture"
            directory.mkdir()
            (directory / "test_sample.py").write_text(textwrap.dedent(FIXTURE))
            (directory / "sample_helper.py").write_text("class NotATest:\n    pass\n")
            try:
                units = list(discover.units(directory))
            finally:
                sys.modules.pop("test_sample", None)
        plain = discover.DEFAULT_TIMEOUT
        fixtures = ["made_once"]
        table = timeouts.outer(timeouts.START, timeouts.KEY_ENDS_THE_WAIT)
        self.assertEqual(table, 60 + 30 + timeouts.TURN + 60)
        self.assertEqual(sorted(units), sorted([
            ("fixture.sample.FromMixin.inherited", "test_sample.FromMixin.test_inherited",
             ["kind"], 0, plain, True, "", fixtures),
            ("fixture.sample.Plain.one", "test_sample.Plain.test_one", ["kind", "extra"], 0,
             plain, True, "", fixtures),
            ("fixture.sample.Plain.two", "test_sample.Plain.test_two", ["kind", "extra"], 30,
             plain, True, "", fixtures),
            # Each row of a table is a test of its own, with the method's
            # own timeout.
            ("fixture.sample.Plain.table.a-key", "test_sample.Plain.test_table",
             ["kind", "extra"], 0, table, True, "a key", fixtures),
            ("fixture.sample.Plain.table.Ctrl-C", "test_sample.Plain.test_table",
             ["kind", "extra"], 0, table, True, "Ctrl+C", fixtures),
            # Methods that share setUpClass's work run together, as one test
            # that costs what its longest method costs.
            # A class adds the fixtures it alone needs.
            ("fixture.sample.Shared", "test_sample.Shared", ["kind"], 12, plain, True, "",
             fixtures + ["read_by_one"]),
        ]))

    def test_a_row_test_goes_through_its_row_alone(self):
        names = ["x", "Ctrl+C"]
        for row, expected in ((None, names), ("Ctrl+C", ["Ctrl+C"])):
            with self.subTest(row=row), unittest.mock.patch.dict(os.environ):
                os.environ.pop(discover.ROW_VARIABLE, None)
                if row is not None:
                    os.environ[discover.ROW_VARIABLE] = row
                self.assertEqual(discover.selected(names), expected)
        with unittest.mock.patch.dict(os.environ, {discover.ROW_VARIABLE: "no such row"}):
            with self.assertRaises(LookupError):
                discover.selected(names)

    def test_the_trees_own_test_files_are_all_listed(self):
        # Every test_*.py of the tree yields at least one test: a module
        # whose classes the listing missed would run nothing.
        tests = pathlib.Path(__file__).resolve().parents[1]
        for path in sorted(tests.glob("*/test_*.py")):
            with self.subTest(path.relative_to(tests)):
                ids = [unit[1] for unit in discover.units(path.parent)]
                self.assertTrue(any(i.startswith(path.stem + ".") for i in ids), ids)


def _trace(*calls, pid=0x20):
    """A relay trace in Wine's format: (name, args, called, returned[,
    retval]) each, one thread of process `pid`."""
    lines = []
    for name, args, called, returned, *retval in calls:
        lines.append(f"{called:.3f}:{pid:04x}:0024:Call KERNEL32.{name}({args}) ret=0040186b")
        if returned is not None:
            lines.append(f"{returned:.3f}:{pid:04x}:0024:Ret  KERNEL32.{name}() "
                         f"retval={(retval or ['00000000'])[0]} ret=0040186b")
    return "\n".join(lines) + "\n"


def _back_to_back(lengths, start=1.0):
    """Sleep(1000) calls stamped `lengths` long, each made as the one before
    returns."""
    stamps, at = [], start
    for length in lengths:
        stamps.append(("Sleep", "000003e8", at, at + length))
        at += length
    return stamps


class PausesByTheToolsClock(unittest.TestCase):
    """Reading the tool's pauses from its relay trace: what makes a run of
    pauses "N pauses of a second", and what does not."""

    def faults(self, text, count, lasted, pid=0x20):
        """The faults of a trace, for a run that lasted `lasted` seconds by
        the host's clock."""
        with tempfile.TemporaryDirectory() as temporary:
            relay = pathlib.Path(temporary) / "relay"
            relay.write_text(text)
            return readers.pause_faults(readers.calls(relay.read_text(), pid), count, lasted)

    def test_pauses_of_a_second_end_to_end_pass(self):
        # Stamps a busy machine gives: one pause short by a late stamp, the
        # gap after it long by as much.
        trace = _trace(("FindFirstFileA", '0060fcfc "C:\\\\windows\\\\GsiRbt.txt"', 10.0, 10.0),
                       ("Sleep", "000003e8", 10.001, 10.93),
                       ("Sleep", "000003e8", 11.08, 12.082),
                       ("Sleep", "000003e8", 12.1, 13.1))
        self.assertEqual(self.faults(trace, 3, lasted=3.4), [])
        # As late as a loaded machine has stamped one pause of a run, the
        # gap after it long by as much.
        for stamped in (0.6, 0.289):
            stamps = _back_to_back([1.0] * 5 + [stamped] + [1.0] * 24)
            for later in range(6, 30):
                lost = 1.0 - stamped
                stamps[later] = (*stamps[later][:2], stamps[later][2] + lost,
                                 stamps[later][3] + lost)
            self.assertEqual(self.faults(_trace(*stamps), 30, lasted=30.2), [],
                             f"one stamped {stamped}")
        # Another process's calls are not the tool's.
        self.assertEqual(self.faults(trace + _trace(("Sleep", "0000000a", 20.0, 20.01),
                                                    pid=0x38), 3, lasted=3.4), [])

    def test_what_is_not_pauses_of_a_second_fails(self):
        # Each: the trace, the pauses expected, and the run's length by the
        # host's clock.
        cases = {
            "one too few": (_trace(("Sleep", "000003e8", 1.0, 2.0)), 2, 2.5),
            "asked for less": (_trace(("Sleep", "000001f4", 1.0, 2.0)), 1, 1.5),
            "cut short": (_trace(("Sleep", "000003e8", 1.0, 1.3)), 1, 0.5),
            # Each stamped long enough, but one cut short, the next ones
            # following at once: the whole run is short.
            "one cut short of many": (_trace(*_back_to_back([1.0] * 5 + [0.6] + [1.0] * 24)),
                                      30, 29.7),
            "never returned": (_trace(("Sleep", "000003e8", 1.0, None)), 1, 1.5),
            # One returned at once, the run's two seconds made up by
            # something else: one pause was not made.
            "not made": (_trace(("Sleep", "000003e8", 1.0, 1.0),
                                ("Sleep", "000003e8", 2.0, 3.0)), 2, 2.5),
            # Each stamped long enough, but the run took 27 s for 30.
            "short end to end": (_trace(*[("Sleep", "000003e8", 0.9 * i, 0.9 * i + 0.8)
                                          for i in range(30)]), 30, 27.2),
        }
        for name, (trace, count, lasted) in cases.items():
            with self.subTest(name):
                self.assertNotEqual(self.faults(trace, count, lasted), [])

    def test_a_changed_pause_is_said_once(self):
        # Thirty pauses that asked for 900 ms and returned at once: each
        # fact is one line, with the lengths as a list, not a line a pause.
        trace = _trace(*[("Sleep", "00000384", 1.0 * i, 1.0 * i + 0.05) for i in range(30)])
        faults = self.faults(trace, 30, lasted=27.5)
        self.assertEqual(len(faults), 3, faults)
        self.assertIn(str([900] * 30), faults[0])
        self.assertIn(str([0.05] * 30), faults[1])
        self.assertEqual([fault for fault in faults if "\n" in fault], [])


# The key wait as the tool makes it on a console whose mode is 0x1f7: CONIN$
# opened as handle 0x40, its mode read and set to 0, two reads (a key
# release, then the key), the mode set back.
_OPEN = ("CreateFileA", '00404047 "CONIN$",c0000000,00000003,00000000,00000003,0,0', 5.0, 5.0,
         "00000040")
_GET = ("GetConsoleMode", "00000040,0060fcec", 5.01, 5.01)
_RAW = ("SetConsoleMode", "00000040,00000000", 5.02, 5.02)
_READ = ("ReadConsoleInputA", "00000040,0060fcfc,00000001,0060fcf0", 5.03, 6.0)
_READ_AGAIN = ("ReadConsoleInputA", "00000040,0060fcfc,00000001,0060fcf0", 6.01, 7.0)
_BACK = ("SetConsoleMode", "00000040,000001f7", 7.01, 7.01)


class KeyWaitByTheTrace(unittest.TestCase):
    """Reading from the relay trace whether the key wait read its key with
    the input mode at 0 and set the console's mode back after it."""

    def faults(self, *calls, saved=0x1F7, ends_in_the_read=False):
        return readers.key_wait_faults(readers.calls(_trace(*calls), 0x20), saved,
                                       ends_in_the_read)

    def test_the_wait_as_the_tool_makes_it(self):
        self.assertEqual(self.faults(_OPEN, _GET, _RAW, _READ, _READ_AGAIN, _BACK), [])
        # Another process's console calls are not the tool's.
        other = _trace(("SetConsoleMode", "00000040,00000003", 6.5, 6.5), pid=0x38)
        calls = readers.calls(_trace(_OPEN, _GET, _RAW, _READ, _BACK) + other, 0x20)
        self.assertEqual(readers.key_wait_faults(calls, 0x1F7), [])
        # Ctrl+C on Wine's terminal: the process ends in its read.
        self.assertEqual(self.faults(_OPEN, _GET, _RAW, _READ[:3] + (None,),
                                     ends_in_the_read=True), [])

    def test_what_is_not_that_wait_fails(self):
        other_handle = ("SetConsoleMode", "00000044,00000000", 5.02, 5.02)
        cases = {
            "no console opened": ((_GET, _RAW, _READ, _BACK), {}),
            "processed input left on": ((_OPEN, _GET, _READ, _BACK), {}),
            "the mode set on another handle": ((_OPEN, _GET, other_handle, _READ, _BACK), {}),
            "not 0": ((_OPEN, _GET, ("SetConsoleMode", "00000040,00000001", 5.02, 5.02), _READ,
                       _BACK), {}),
            "read before it is set": ((_OPEN, _GET, _READ, _RAW[:2] + (6.5, 6.5), _BACK), {}),
            "never set back": ((_OPEN, _GET, _RAW, _READ), {}),
            "set back before the key was read": ((_OPEN, _GET, _RAW, _BACK[:2] + (5.5, 5.5),
                                                  _READ), {}),
            "set back to what it was not": ((_OPEN, _GET, _RAW, _READ, _BACK), {"saved": 0x1F6}),
            "set back without processed input": (
                (_OPEN, _GET, _RAW, _READ, ("SetConsoleMode", "00000040,000001f6", 7.0, 7.0)),
                {"saved": None}),
            "a read that returned, where it should have ended the process": (
                (_OPEN, _GET, _RAW, _READ), {"ends_in_the_read": True}),
        }
        for name, (calls, options) in cases.items():
            with self.subTest(name):
                self.assertNotEqual(self.faults(*calls, **options), [])


class RecordsReadRight(unittest.TestCase):
    """The launcher's run file and the watcher's screen file, read from
    samples as the console helper writes them."""

    def test_the_run_file_before_and_after_the_end(self):
        cases = {
            "missing": (None, None),
            "empty": ("", None),
            # Written once the program has started, before it ends.
            "started": ("pid 292\n", readers.RunRecord(292, None, None)),
            # The whole Windows status, which no host exit code carries.
            "ended": ("pid 292\nexit c000013a\nmicroseconds 30512345\n",
                      readers.RunRecord(292, 0xC000013A, 30.512345)),
            # On the launcher's console: its input mode before and after.
            "started here": ("pid 292\ninput-mode 000001f7\n",
                             readers.RunRecord(292, None, None, 0x1F7)),
            "ended here": ("pid 292\ninput-mode 000001f7\nexit 00000000\nmicroseconds 61472\n"
                           "input-mode-after 00000000\n",
                           readers.RunRecord(292, 0, 0.061472, 0x1F7, 0)),
        }
        for name, (text, record) in cases.items():
            with self.subTest(name):
                self.assertEqual(readers.run_record(text), record)

    def test_the_screen_file_while_running_and_once_ended(self):
        rows = ["|Press a key.   |", "|               |", "|               |"]
        running = readers.screen_record("state running\ncursor 12 0\n" + "\n".join(rows) + "\n")
        # Rows are trimmed at the right and the blank ones at the bottom go;
        # the bars keep a row's leading blanks.
        self.assertEqual(running, (readers.Screen(["Press a key."], (12, 0)), None))
        self.assertEqual(readers.screen_record("|  x |\n")[0].lines, ["  x"])
        ended = readers.screen_record("state exited c000013a\ncursor 0 1\n" + "\n".join(rows))
        self.assertEqual(ended[1], 0xC000013A)
        self.assertEqual(ended[0].cursor, (0, 1))
        # Not yet written: nothing shown, no status.
        self.assertEqual(readers.screen_record(""), (readers.Screen([], None), None))


# A Wine program named as a command: the first word of an argv list in
# Python, the first word of a shell command (after env assignments)
# elsewhere.
_STARTS_WINE = re.compile(
    r"""\[\s*["'](wine|wine64|wineserver|wineboot)["']"""
    r"""|(^|[;&|(]\s*|\benv\s+(\w+=\S+\s+)*)(wine|wine64|wineserver|wineboot)\s""", re.M)


def tree_files(suffixes):
    """The tree's files (tracked, and new ones git does not ignore) with one
    of `suffixes` ("" for files without one): (name, path) each."""
    root = paths.SOURCE_DIR
    with tempfile.TemporaryDirectory() as temporary:
        listing = process.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                              cwd=root, capture=True, limit=timeouts.COMMAND,
                              log=pathlib.Path(temporary) / "git.log").stdout.split()
    for name in listing:
        path = root / name
        if path.suffix in suffixes and path.is_file():
            yield name, path


def lines_matching(pattern, suffixes, allowed=()):
    """Every code line (not a comment) of the tree's files that matches
    `pattern`, but in the files `allowed`: "file:line: text" each."""
    found = []
    for name, path in tree_files(suffixes):
        if name in allowed:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            code = line.lstrip()
            if code.startswith(("#", "//")) or not pattern.search(line):
                continue
            found.append(f"{name}:{number}: {line.strip()}")
    return found


class OneModuleStartsWine(unittest.TestCase):
    """How Wine is started (its environment, the launcher, the server) is
    known in one place, so a change to it is made once."""

    ONE = "harness/wine.py"

    def test_no_other_file_of_the_tree_starts_a_wine_program(self):
        self.assertEqual(lines_matching(_STARTS_WINE, (".py", ".sh", ".cmake", ""), {self.ONE}),
                         [])
        self.assertRegex((paths.SOURCE_DIR / self.ONE).read_text(), _STARTS_WINE)


# Python's ways of starting a program other than the process function.
_STARTS_A_PROCESS = re.compile(
    r"^\s*(import|from)\s+(subprocess|multiprocessing|pty|asyncio\.subprocess)\b"
    r"|\bos\.(fork|forkpty|system|popen|spawn\w*|exec\w*|posix_spawn\w*)\s*\("
    r"|\bcreate_subprocess_\w+\(", re.M)

# A number of seconds or milliseconds written where a time limit or delay is
# given or set, in Python and in the test programs' C++.
_LITERAL_LIMIT = re.compile(
    r"\b(timeout|limit|deadline|delay|seconds|wait|patience)\w*\s*=\s*\(?\s*[0-9]"
    r"|\b\w*(_MS|_SECONDS|LIMIT|TIMEOUT|DELAY)\s*=\s*[0-9]"
    r"|\b(time\.)?sleep\(\s*[0-9]|\bSleep\(\s*[0-9]"
    r"|\b(86400|3600)\b|\bk\w*(Timeout|Ms)\w*\s*=\s*[0-9]", re.I)


class OneFunctionStartsEveryProcess(unittest.TestCase):
    """Every program is started by supervise.process (the tests' through
    harness.process, on top of it), which kills its whole group on every way
    out and names its log when it fails."""

    ONE = "supervise/process.py"
    # The runner that everything runs under forks its command and the
    # namespace's init itself: it is what ends the rest.
    RUNNER = "supervise/contain.py"
    HOUSE = "tests/house/test_house.py"
    # The machine's set-up runs before the tests, as root, and installs
    # packages whose services outlive it: it starts its programs itself (a
    # deadline would kill a dpkg half-way), and waits as long as
    # DUNMARRO_SETUP_WAIT says.
    SETUP = "scripts/setup.py"
    # The suite's warm interpreter forks each test's runner, and the command
    # CTest runs becomes that runner when there is no warm interpreter:
    # both start the runner, which ends the rest, as CTest's own start does.
    WARM = ("harness/warm.py", "harness/warm_run.py")

    def test_no_other_python_module_starts_a_process(self):
        self.assertEqual(lines_matching(_STARTS_A_PROCESS, (".py",),
                                        {self.ONE, self.RUNNER, self.SETUP, *self.WARM}), [])
        for one in (self.ONE, self.RUNNER, *self.WARM):
            self.assertRegex((paths.SOURCE_DIR / one).read_text(), _STARTS_A_PROCESS)

    def test_every_limit_and_delay_is_named_in_timeouts(self):
        # The tests' limits, the release program's and the process
        # function's own defaults each have one module. The product's own
        # pause is a fact of the tool's, and this file holds samples of the
        # check.
        allowed = {"harness/timeouts.py", "release/limits.py", "supervise/limits.py",
                   "harness/product.py", self.HOUSE, self.SETUP}
        self.assertEqual(lines_matching(_LITERAL_LIMIT, (".py", ".cpp"), allowed), [])
        # The check itself catches what it is for.
        for line in ("timeout=30", "LIMIT = 3", "time.sleep(2)", "KEY_DELAY_MS = 40",
                     "stamp(-86400)", "constexpr DWORD kAttachTimeoutMs = 20000;"):
            with self.subTest(line):
                self.assertRegex(line, _LITERAL_LIMIT)

    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="dunmarro-house-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def alive(self, pids_file):
        """The processes whose ids a sample program wrote that still run
        once a killed process has had the time to go."""
        with contextlib.suppress(shared_limits.TimedOut):
            timeouts.until(lambda: not self._running(pids_file), timeouts.REAP,
                           "the sample's processes ending")
        return self._running(pids_file)

    @staticmethod
    def wait_for_pids(pids_file):
        timeouts.until(lambda: pids_file.exists() and pids_file.read_text().strip(),
                       timeouts.COMMAND, f"the sample's process ids in {pids_file}",
                       error=AssertionError)

    @staticmethod
    def _running(pids_file):
        found = []
        for pid in pids_file.read_text().split():
            try:
                os.kill(int(pid), 0)
            except ProcessLookupError:
                continue
            # A zombie is gone but for its parent's reaping.
            try:
                stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
            except (FileNotFoundError, ProcessLookupError):  # gone as it was read
                continue
            if stat.rsplit(")", 1)[1].split()[0] != "Z":
                found.append(int(pid))
        return found

    # A program that starts a grandchild and both wait on: "$pids" names
    # them once they run.
    FAMILY = 'sleep 300 & echo $$ $! > "$0"; echo started; wait'

    def test_a_hung_program_is_killed_with_its_group_and_named_with_its_log(self):
        pids, log = self.dir / "pids", self.dir / "family.log"
        short = timeouts.Limit("SAMPLE", 0.5)
        with self.assertRaises(process.Hung) as raised:
            process.run(["sh", "-c", self.FAMILY, pids], limit=short, log=log)
        message = str(raised.exception)
        for part in ("did not end within SAMPLE (0.5 s)", str(log), "started"):
            self.assertIn(part, message)
        self.assertEqual(self.alive(pids), [])

    def test_the_group_goes_on_every_way_out(self):
        for way in ("ended", "failed", "left the with"):
            with self.subTest(way):
                pids = self.dir / f"pids-{way.replace(' ', '-')}"
                family = self.FAMILY if way != "ended" else 'sleep 300 & echo $$ $! > "$0"'
                try:
                    with process.start(["sh", "-c", family, pids], limit=timeouts.COMMAND,
                                       log=self.dir / "family.log") as started:
                        self.wait_for_pids(pids)
                        if way == "ended":
                            self.assertEqual(started.wait(), 0)
                        elif way == "failed":
                            raise KeyError(way)
                except KeyError:
                    pass
                self.assertEqual(self.alive(pids), [])

    def test_a_terminated_runner_takes_its_programs_with_it(self):
        # A runner (as CTest ends one) that started a family, terminated.
        pids = self.dir / "pids"
        runner = textwrap.dedent(f"""
            import time
            from harness import process, timeouts
            process.start(["sh", "-c", {self.FAMILY!r}, {str(pids)!r}],
                          limit=timeouts.COMMAND, log={str(self.dir / "family.log")!r})
            time.sleep(timeouts.COMMAND)
        """)
        with process.start([sys.executable, "-c", runner], limit=timeouts.COMMAND,
                           log=self.dir / "runner.log") as started:
            self.wait_for_pids(pids)
            os.kill(started.pid, signal.SIGTERM)
            self.assertEqual(started.wait(), -signal.SIGTERM)
        self.assertEqual(self.alive(pids), [])

    # How a runner is told to end while it starts a program, by a signal
    # and the handler it has for it: (signal, the runner's own handler, or
    # None for supervise's, the status it ends with).
    TOLD_TO_END = {
        "kill PID, supervise's own end": (signal.SIGTERM, None, -signal.SIGTERM),
        "Ctrl+C, Python's KeyboardInterrupt": (signal.SIGINT, "signal.default_int_handler",
                                               -signal.SIGINT),
        "a handler of the runner's own that raises, as the release program's does":
            (signal.SIGTERM, "raise_ended", 3),
    }

    def test_a_runner_told_to_end_while_it_starts_a_program_ends_that_program_too(self):
        # The end comes once the family is up but before its starter has
        # it on its list, where a busy machine can stop the starter.
        for way, (signum, handler, status) in self.TOLD_TO_END.items():
            with self.subTest(way):
                pids = self.dir / f"pids-{signum}-{handler}"
                runner = textwrap.dedent(f"""
                    import os, signal, sys, time
                    from harness import process, timeouts
                    from supervise import process as programs
                    start = programs.subprocess.Popen

                    class Ended(BaseException):
                        pass

                    def raise_ended(signum, frame):
                        raise Ended(signum)

                    def start_then_be_told_to_end(*args, **options):
                        started = start(*args, **options)
                        while not os.path.exists({str(pids)!r}) \
                                or not open({str(pids)!r}).read().strip():
                            time.sleep(timeouts.POLL)
                        os.kill(os.getpid(), {int(signum)})
                        return started

                    if {handler!r} is not None:
                        signal.signal({int(signum)}, {handler or "None"})
                    programs.subprocess.Popen = start_then_be_told_to_end
                    try:
                        process.start(["sh", "-c", {self.FAMILY!r}, {str(pids)!r}],
                                      limit=timeouts.COMMAND,
                                      log={str(self.dir / "family.log")!r})
                    except Ended:
                        sys.exit(3)
                    time.sleep(timeouts.COMMAND)
                """)
                log = self.dir / "runner.log"
                with process.start([sys.executable, "-c", runner], limit=timeouts.COMMAND,
                                   log=log) as started:
                    self.assertEqual(started.wait(), status, process.tail(log))
                self.assertEqual(self.alive(pids), [])

    def test_a_failed_program_is_named_with_its_log(self):
        log = self.dir / "failing.log"
        with self.assertRaises(process.Failed) as raised:
            process.run(["sh", "-c", "echo the reason >&2; exit 3"], limit=timeouts.COMMAND,
                        log=log)
        self.assertIn("exited with 3", str(raised.exception))
        self.assertIn(str(log), str(raised.exception))
        self.assertIn("the reason", str(raised.exception))
        # Standard output to a file of its own: the failure names it too.
        out = self.dir / "failing.out"
        with self.assertRaises(process.Failed) as raised:
            process.run(["sh", "-c", "echo how far it got; exit 3"], limit=timeouts.COMMAND,
                        log=log, stdout=out)
        self.assertIn(str(out), str(raised.exception))
        self.assertIn("how far it got", str(raised.exception))
        # A deadline is a named limit, nothing else.
        with self.assertRaises(TypeError):
            process.run(["true"], limit=5.0, log=log)


# An import of one of the tree's own top-level packages, by its name.
def _imports(*packages):
    names = "|".join(packages)
    return re.compile(rf"^\s*(import\s+({names})\b|from\s+({names})(\.|\s+import\b))", re.M)


class ReleaseApartFromTheTests(unittest.TestCase):
    """A maintainer's make dist runs the release program on supervise
    alone: nothing of the test house is imported, and its errors are its
    own, not a failing test's."""

    def lines_importing(self, folder, packages):
        found = []
        pattern = _imports(*packages)
        for name, path in tree_files((".py",)):
            if name.startswith(folder + "/"):
                for number, line in enumerate(path.read_text().splitlines(), 1):
                    if pattern.search(line):
                        found.append(f"{name}:{number}: {line.strip()}")
        return found

    def test_the_release_and_supervise_import_no_test_house(self):
        self.assertEqual(self.lines_importing("release", ("harness", "tests", "house")), [])
        self.assertEqual(
            self.lines_importing("supervise", ("harness", "tests", "house", "release")), [])
        # The check itself catches what it is for, and lets the rest by.
        pattern = _imports("harness", "tests")
        for line, caught in (("from harness import process", True),
                             ("    from harness.process import run", True),
                             ("import harness.timeouts", True),
                             ("import tests", True),
                             ("from . import limits", False),
                             ("from supervise import process", False),
                             ("import harnessing", False),
                             ("# from harness import process", False)):
            with self.subTest(line):
                self.assertEqual(bool(pattern.search(line)), caught)

    def test_the_release_programs_imports_hold_nothing_of_the_house(self):
        # Every module of the release program, imported in a Python of its
        # own as make dist's is (the tree alone on its path), and what that
        # brought in besides.
        probe = textwrap.dedent("""
            import importlib, os, pkgutil, sys
            import release, release.__main__
            for module in pkgutil.iter_modules(release.__path__):
                importlib.import_module("release." + module.name)
            print(" ".join(sorted(name for name in sys.modules
                                  if name.split(".")[0] in ("harness", "tests", "house"))))
        """)
        env = dict(os.environ, PYTHONPATH=str(paths.SOURCE_DIR))
        log = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory())) / "imports.log"
        done = programs.run([sys.executable, "-B", "-c", probe], env=env, cwd=paths.SOURCE_DIR,
                            capture=True, limit=timeouts.COMMAND, log=log)
        self.assertEqual(done.stdout.strip(), "", done.output)

    def test_supervise_fails_with_its_own_errors(self):
        directory = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        short = shared_limits.Limit("SAMPLE", 0.5)
        for name, argv, limit, error in (
                ("hung", ["sleep", "30"], short, programs.Hung),
                ("failed", ["sh", "-c", "echo why >&2; exit 4"], timeouts.COMMAND,
                 programs.Failed)):
            with self.subTest(name):
                with self.assertRaises(error) as raised:
                    programs.run(argv, limit=limit, log=directory / f"{name}.log",
                                 own_group=False)
                self.assertNotIsInstance(raised.exception, AssertionError)
                self.assertIn(str(directory / f"{name}.log"), str(raised.exception))
        # The house's own are both: a failing test's, and what the release
        # program catches.
        for house, shared in ((process.Hung, programs.Hung), (process.Failed, programs.Failed)):
            self.assertTrue(issubclass(house, AssertionError) and issubclass(house, shared))


class OneWait(unittest.TestCase):
    """supervise.limits.until: the one wait for a condition up to a limit."""

    def test_a_wait_gives_what_came_or_names_its_limit(self):
        looks = []

        def third_time():
            looks.append(time.monotonic())
            return len(looks) >= 3 and "came"

        self.assertEqual(shared_limits.until(third_time, timeouts.COMMAND, "a sample"), "came")
        self.assertEqual(len(looks), 3)
        # Looks are POLL apart at first, not a busy loop.
        self.assertGreaterEqual(looks[2] - looks[0], 2 * timeouts.POLL * 0.9)
        short = shared_limits.Limit("SAMPLE", 0.3)
        began = time.monotonic()
        with self.assertRaises(shared_limits.TimedOut) as raised:
            shared_limits.until(lambda: None, short, "what never comes")
        self.assertGreaterEqual(time.monotonic() - began, 0.3)
        self.assertEqual(str(raised.exception), "what never comes: not within SAMPLE (0.3 s)")
        self.assertNotIsInstance(raised.exception, AssertionError)
        with self.assertRaises(TypeError):
            shared_limits.until(lambda: True, 5.0, "an unnamed limit")


if __name__ == "__main__":
    unittest.main()
