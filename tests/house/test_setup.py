"""The machine's set-up (scripts/setup.sh and the Python it hands over to),
run on a tree of its own with stand-ins for apt-get, dpkg and sudo on
PATH: it waits for another package manager at work in its own root (and
for no other), installs what is missing as root or through sudo, and a
user without either is told in one line what to run."""

import contextlib
import fcntl
import json
import os
import pathlib
import pwd
import shutil
import stat
import sys
import time
import unittest

import house
from harness import paths, process, timeouts
from supervise import locks
from supervise.limits import TimedOut

CTEST_LABELS = ("harness",)

SCRIPTS = paths.SOURCE_DIR / "scripts"
SUPERVISE = paths.SOURCE_DIR / "supervise"

# A wait of the set-up that is meant to run out (DUNMARRO_SETUP_WAIT).
GIVE_UP = timeouts.Limit("SAMPLE", 1.0)


setup = house.script("setup")

# What each stand-in writes to the tree's record of calls: its command line,
# after "sudo " when it was run through the stand-in sudo, and a note when it
# inherited the setup's lock (which a service started by a package would
# then hold for ever).
RECORD = """
import os, pathlib, sys
root = pathlib.Path(os.environ["DUNMARRO_SETUP_ROOT"])

def record(name):
    line = ("sudo " if os.environ.get("STAND_IN_SUDO") else "") + " ".join([name] + sys.argv[1:])
    for fd in os.listdir("/proc/self/fd"):
        if os.path.realpath(f"/proc/self/fd/{fd}").endswith("dunmarro-setup.lock"):
            line += " [holds the setup's lock]"
    with open(root / "calls", "a") as calls:
        calls.write(line + "\\n")
"""

# apt-get fails at once when another process holds a lock it needs, as
# Debian 12's apt-get update does; "race" in the tree (a FIFO that
# RACE_HOLDER reads) makes the next update fail as if another had taken the
# lists' lock just then: it tells the holder, which takes the lock before
# this one ends, and this one's message says nothing of a lock.
# What it installs goes into the tree's dpkg status ("status.json"), of the
# architecture the tree's archive ("archive.json") has each package for
# (none: apt-get "installs" it, and it is not there after all).
FAKE_APT_GET = """
import fcntl, json, signal
if sys.argv[1:2] == ["--busy"]:
    # An apt-get at work that holds no lock yet (it reads the lists
    # first), in the root directory given.
    os.chroot(sys.argv[2])
    print("busy", flush=True)
    signal.pause()
record("apt-get")
if "update" in sys.argv and (root / "race").exists():
    open(root / "race", "w").close()
    open(root / "taken").read()  # until the holder has the lock
    print("E: The update could not be done", file=sys.stderr)
    sys.exit(100)
locks = (["var/lib/apt/lists/lock"] if "update" in sys.argv
         else ["var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock"])
held = []
for lock in locks:
    held.append(open(root / lock, "a"))
    try:
        fcntl.lockf(held[-1], fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        print(f"E: Could not get lock {root / lock}", file=sys.stderr)
        sys.exit(100)
if "install" in sys.argv:
    if any((root / "var/lib/dpkg/updates").iterdir()):
        print("E: dpkg was interrupted", file=sys.stderr)
        sys.exit(100)
    archive = json.loads((root / "archive.json").read_text())
    words = sys.argv[sys.argv.index("install") + 1:]
    names = [name for before, name in zip(["install"] + words, words)
             if not name.startswith("-") and before != "-o"]
    for name in names:
        if name.partition(":")[0] not in archive:
            print(f"E: Unable to locate package {name}", file=sys.stderr)
            sys.exit(100)
    status = json.loads((root / "status.json").read_text())
    for name in names:
        package, _, architecture = name.partition(":")
        if archive[package]:
            status.setdefault(package, {})[architecture or archive[package]] = "installed"
    (root / "status.json").write_text(json.dumps(status))
"""

# Another package manager that takes the lists' lock just as the set-up's
# apt-get update runs: once that one opens "race", it takes the lock, says
# so through "taken" and holds it until the test lets go of "race-gate".
RACE_HOLDER = """
import fcntl, os, pathlib, sys
root = pathlib.Path(sys.argv[1])
open(root / "race").close()
(root / "race").unlink()
lists = open(root / "var/lib/apt/lists/lock", "a")
fcntl.lockf(lists, fcntl.LOCK_EX)
open(root / "taken", "w").close()
fcntl.flock(open(root / "race-gate"), fcntl.LOCK_SH)
"""

# dpkg's foreign architectures are the tree's "foreign".
FAKE_DPKG = """
record("dpkg")
if sys.argv[1:] == ["--print-foreign-architectures"]:
    print((root / "foreign").read_text(), end="")
elif sys.argv[1:2] == ["--add-architecture"]:
    with open(root / "foreign", "a") as foreign:
        foreign.write(sys.argv[2] + "\\n")
elif sys.argv[1:] == ["--configure", "-a"]:
    for journal in (root / "var/lib/dpkg/updates").iterdir():
        journal.unlink()
"""

# dpkg-query -W -f FORMAT NAME...: each instance of each name (name:arch,
# or every architecture of a bare name) in the tree's dpkg status, its
# fields put into FORMAT, as dpkg-query does; a name of nothing known is
# said, and makes its status 1.
FAKE_DPKG_QUERY = """
import json, re
record("dpkg-query")
assert sys.argv[1:3] == ["-W", "-f"], sys.argv
form = sys.argv[3].replace("\\\\t", "\\t").replace("\\\\n", "\\n")
status, found_all = json.loads((root / "status.json").read_text()), True
for name in sys.argv[4:]:
    package, _, only = name.partition(":")
    found = [(arch, state) for arch, state in status.get(package, {}).items()
             if only in ("", arch)]
    if not found:
        print(f"dpkg-query: no packages found matching {name}", file=sys.stderr)
        found_all = False
    for arch, state in found:
        fields = {"Package": package, "Architecture": arch, "db:Status-Status": state}
        sys.stdout.write(re.sub(r"\\$\\{([^}]+)\\}", lambda m: fields[m[1]], form))
sys.exit(0 if found_all else 1)
"""

# A sudo that lets this user in without a password: the command runs with
# only the variables that sudo keeps (it resets the rest), and a mark.
FAKE_SUDO = """#!/bin/sh
[ "$1" = -n ] && shift
exec env -i PATH="$PATH" HOME="$HOME" STAND_IN_SUDO=1 "$@"
"""

# A sudo that wants a password, with nobody to type it.
SUDO_WANTS_A_PASSWORD = """#!/bin/sh
echo "sudo $*" >> "$DUNMARRO_SETUP_ROOT/calls"
echo "sudo: a password is required" >&2
exit 1
"""

# The release program's check of osslsigncode, which the set-up runs last,
# from the top of its checkout.
FAKE_SIGNER_CHECK = """
import os, pathlib, sys
with open(pathlib.Path(os.environ["DUNMARRO_SETUP_ROOT"]) / "calls", "a") as calls:
    calls.write(f"release.signer_check {' '.join(sys.argv[1:])} (in {os.getcwd()})\\n")
"""

# Reading commands of dpkg's, which a setup may run at any time.
STATE_QUERY = "dpkg-query -W "
QUERIES = (STATE_QUERY, "dpkg --print-foreign-architectures", "dpkg --audit")

# The packages whose files the machine's own programs load: a library of
# another architecture beside them would not do. (Written out here rather
# than taken from the set-up's list.)
NATIVE_ONLY = ("libengine-pkcs11-openssl", "libsofthsm2", "opensc-pkcs11")


def _reachable_by_anyone(path):
    return all(parent.stat().st_mode & stat.S_IXOTH for parent in (path, *path.parents))


def anyones_directory(case):
    """A directory of `case`'s own that any user may reach, as a tree of
    the set-up's must be for the set-up run as nobody: each test's TMPDIR
    is its own (0700), so it is made beside it, in the build's temporary
    directory where every directory above that lets others through, else
    in one of this build's in /tmp. It is held as a test's TMPDIR is
    (supervise.locks): removed at the case's end, or by the next claim
    there should the test be killed first."""
    parent = paths.TEMPORARY_DIR
    if not _reachable_by_anyone(parent):
        parent = pathlib.Path("/tmp") / f"{paths.TEMPORARY_DIR.name}-setup-{os.getuid()}"
        with contextlib.suppress(FileExistsError):
            parent.mkdir(mode=0o755)
            parent.chmod(0o755)  # whatever the umask
    path, fd = locks.claim(parent)
    case.addCleanup(locks.release, path, fd)
    path.chmod(0o755)
    return path


class _SetupTree(unittest.TestCase):
    """A tree of the set-up's own: its root's lock files, a checkout of
    the set-up (whose release check is a stand-in), the stand-ins on PATH."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the setup installs as root; this one runs it as root")
        self.root = anyones_directory(self)
        for directory in ("var/lib/apt/lists", "var/lib/dpkg/updates", "var/cache/apt/archives",
                          "tmp", "bin", "tools", "usr/bin", "src/scripts", "src/release",
                          "src/supervise"):
            (self.root / directory).mkdir(parents=True)
        # Anyone's, as /tmp is.
        (self.root / "tmp").chmod(0o1777)
        for name in setup.APT_LOCKS:
            (self.root / name).touch()
        self.put("bin/apt-get", RECORD + FAKE_APT_GET, shebang=True)
        self.put("bin/dpkg", RECORD + FAKE_DPKG, shebang=True)
        self.put("bin/dpkg-query", RECORD + FAKE_DPKG_QUERY, shebang=True)
        # What the set-up runs beside the stand-ins, without a sudo.
        for tool in ("id", "dirname", "env"):
            (self.root / "tools" / tool).symlink_to(shutil.which(tool))
        for name in ("setup.sh", "setup.py"):
            shutil.copy(SCRIPTS / name, self.root / "src/scripts" / name)
        # The one wait, which the set-up shares with the house.
        for name in ("__init__.py", "limits.py"):
            shutil.copy(SUPERVISE / name, self.root / "src/supervise" / name)
        (self.root / "src/release/__init__.py").touch()
        (self.root / "src/release/signer_check.py").write_text(FAKE_SIGNER_CHECK)
        # The bootstrap hands over at once: Python is there.
        (self.root / "usr/bin/python3").touch()
        self.set_architecture("amd64")
        (self.root / "foreign").write_text("i386\n")
        self.env = dict(os.environ, DUNMARRO_SETUP_ROOT=str(self.root),
                        PATH=f"{self.root / 'bin'}:{os.environ['PATH']}")
        for name in ("TMPDIR", "DUNMARRO_SETUP_WAIT", "STAND_IN_SUDO"):
            self.env.pop(name, None)
        self.lock_file = self.root / "tmp" / setup.LOCK_NAME

    def put(self, name, text, shebang=False):
        path = self.root / name
        path.write_text(("#!/usr/bin/python3\n" if shebang else "") + text)
        path.chmod(0o755)

    def set_architecture(self, architecture):
        """dpkg's architecture (its own package's), and the archive's
        packages for it: wine32 of i386, every other of the machine's own.
        Nothing but dpkg and Python is installed."""
        self.architecture = architecture
        self.packages = [name.partition(":")[0] for name in setup.PACKAGES]
        self.assertIn("wine", self.packages)
        self.assertIn("python3-debian", self.packages)
        self.set_archive({name: "i386" if name == "wine32" else architecture
                          for name in self.packages})
        self.set_status({"dpkg": {architecture: "installed"},
                         "python3": {architecture: "installed"}})

    def set_archive(self, archive):
        (self.root / "archive.json").write_text(json.dumps(archive))

    def status(self):
        return json.loads((self.root / "status.json").read_text())

    def set_status(self, status):
        (self.root / "status.json").write_text(json.dumps(status))

    def start(self, as_user=None):
        """The set-up, as `make setup` starts it: as root, or as the user
        `as_user` (a pwd entry)."""
        self.log = self.root / "setup.log"
        runner = []
        if as_user is not None:
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                self.skipTest("setpriv (util-linux) runs the setup as another user")
            if not _reachable_by_anyone(self.root.parent):
                self.skipTest(f"{as_user.pw_name} cannot reach {self.root}: a directory above "
                              "it lets no other user through")
            runner = [setpriv, f"--reuid={as_user.pw_uid}", f"--regid={as_user.pw_gid}",
                      "--clear-groups"]
        return process.start([*runner, shutil.which("sh"), self.root / "src/scripts/setup.sh"],
                             limit=timeouts.COMMAND, log=self.log, env=self.env, cwd=self.root)

    def calls(self):
        path = self.root / "calls"
        return path.read_text().splitlines() if path.exists() else []

    def forget_calls(self):
        (self.root / "calls").unlink(missing_ok=True)

    def wait_for_line(self, setup_process, text):
        self.wait_for_text(setup_process, self.log, text, f"setup ended before saying {text!r}")

    def wait_for_text(self, running, log, text, ended):
        """Until `log` holds `text`; a failure, saying `ended`, once the
        process `running` has ended without it."""
        def written():
            # Whether it ran before the log was read: it may write the text
            # and end between the two.
            still = running.running()
            if text in log.read_text():
                return True
            self.assertTrue(still, f"{ended}: {process.tail(log)}")
            return False

        try:
            timeouts.until(written, timeouts.START, f"{text!r} in {log}")
        except TimedOut as timed_out:
            self.fail(f"{timed_out}; {process.tail(log)}")

    def install_all(self, but=()):
        archive = json.loads((self.root / "archive.json").read_text())
        status = self.status()
        for name in self.packages:
            if name not in but:
                status.setdefault(name, {})[archive[name]] = "installed"
        self.set_status(status)

    def uninstall_all(self):
        """Every package gone, but dpkg and Python, which the set-up runs on."""
        self.set_status({name: states for name, states in self.status().items()
                         if name in ("dpkg", "python3")})

    def installed(self):
        """Whether every package is installed, of the architecture the
        machine needs it for."""
        status = self.status()
        for name in self.packages:
            states = status.get(name, {})
            if name in NATIVE_ONLY:
                states = {self.architecture: states.get(self.architecture)}
            if "installed" not in states.values():
                return False
        return True

    def assert_only_queried(self, calls, times=None):
        """Nothing but dpkg-query's look at every package's state (`times`
        over, when given) in `calls`."""
        self.assertFalse([c for c in calls if not c.startswith(STATE_QUERY)], calls)
        if times is not None:
            self.assertEqual(len(calls), times, calls)
        for call in calls:
            self.assertLessEqual({"dpkg", *self.packages}, set(call.split()[4:]), call)

    def assert_installed(self, through_sudo=False, updates=1):
        """Everything installed with an update (or `updates`) and one
        install, each run as root (through sudo when asked), none holding
        the setup's lock; then the release check, from the top of the
        checkout."""
        calls = self.calls()
        sudo = ["sudo"] if through_sudo else []
        self.assertEqual([c.split()[:2 + len(sudo)] for c in calls if "apt-get" in c],
                         [[*sudo, "apt-get", "update"]] * updates
                         + [[*sudo, "apt-get", "install"]], calls)
        self.assertTrue(any("DPkg::Lock::Timeout=" in c for c in calls), calls)
        self.assertFalse([c for c in calls if "[holds the setup's lock]" in c])
        self.assertTrue(self.installed(), process.tail(self.log))
        self.assertEqual(calls[-1], "release.signer_check build/.signer-checked "
                                    f"(in {self.root / 'src'})")

    def give_tree_to(self, user):
        for directory, names, files in os.walk(self.root):
            for path in [directory] + [os.path.join(directory, n) for n in names + files]:
                os.lchown(path, user.pw_uid, user.pw_gid)

    @staticmethod
    def nobody():
        try:
            return pwd.getpwnam("nobody")
        except KeyError:
            raise unittest.SkipTest("no user nobody to run the setup as") from None


class SetupBesideAnotherInstaller(_SetupTree):
    """It waits for the locks that another installer holds, and for one at
    work in its own root, then installs what is still missing."""

    @contextlib.contextmanager
    def lock_held(self, lock):
        with open(self.root / lock, "a") as held:
            fcntl.lockf(held, fcntl.LOCK_EX)
            me = pathlib.Path("/proc/self/comm").read_text().strip()
            yield f"{me} (process {os.getpid()}) to let go of {self.root / lock}"

    @contextlib.contextmanager
    def apt_get_at_work(self, root):
        log = self.root / "busy.log"
        with process.start([self.root / "bin" / "apt-get", "--busy", root],
                           limit=timeouts.COMMAND, log=log, env=self.env) as busy:
            self.wait_for_text(busy, log, "busy", "the busy apt-get ended before it was at work")
            yield f"apt-get (process {busy.pid}) to finish"

    def test_waits_while_another_installer_is_at_work_then_installs(self):
        others = {
            "holds the lists' lock": lambda: self.lock_held("var/lib/apt/lists/lock"),
            "holds dpkg's lock": lambda: self.lock_held("var/lib/dpkg/lock-frontend"),
            "holds no lock yet": lambda: self.apt_get_at_work(self.root),
        }
        for way, other in others.items():
            with self.subTest(way):
                self.forget_calls()
                self.uninstall_all()
                with contextlib.ExitStack() as at_work:
                    waiting_for = at_work.enter_context(other())
                    with self.start() as started:
                        self.wait_for_line(started, waiting_for)
                        # Still waiting: nothing was run that would fail
                        # beside the other.
                        time.sleep(timeouts.STILL_WAITING)
                        self.assertTrue(started.running(), process.tail(self.log))
                        self.assert_only_queried(self.calls(), times=1)
                        at_work.close()
                        self.assertEqual(started.wait(), 0, process.tail(self.log))
                self.assert_installed()

    def test_a_package_manager_of_another_root_is_not_waited_for(self):
        # The host's, seen from a chroot of its own, and another chroot's.
        other_chroot = self.root / "other"
        other_chroot.mkdir()
        for where, root in (("the host", "/"), ("another chroot", other_chroot)):
            with self.subTest(where):
                self.forget_calls()
                self.uninstall_all()
                with self.apt_get_at_work(root):
                    with self.start() as started:
                        self.assertEqual(started.wait(), 0, process.tail(self.log))
                self.assertNotIn("waiting", self.log.read_text())
                self.assert_installed()

    def test_an_interrupted_dpkg_is_finished_before_anything_is_installed(self):
        (self.root / "var/lib/dpkg/updates/0001").write_text("half-way\n")
        with self.start() as started:
            self.assertEqual(started.wait(), 0, process.tail(self.log))
        calls = self.calls()
        self.assertIn("dpkg --configure -a", calls)
        install = next(i for i, c in enumerate(calls) if c.startswith("apt-get install"))
        self.assertLess(calls.index("dpkg --configure -a"), install)
        self.assertIn("dpkg was interrupted", self.log.read_text())
        self.assert_installed()

    def test_a_second_setup_waits_for_the_first_and_installs_nothing_again(self):
        with open(self.lock_file, "a") as first:
            fcntl.flock(first, fcntl.LOCK_EX)
            with self.start() as started:
                self.wait_for_line(started, "waiting for another setup")
                # The first setup installs everything meanwhile.
                self.install_all()
                fcntl.flock(first, fcntl.LOCK_UN)
                self.assertEqual(started.wait(), 0, process.tail(self.log))
        self.assertEqual([c for c in self.calls() if not c.startswith(QUERIES)],
                         [f"release.signer_check build/.signer-checked (in {self.root / 'src'})"])
        self.assertIn("another setup installed what was missing", self.log.read_text())

    def test_a_package_that_did_not_install_fails_the_setup(self):
        # apt-get "succeeds" but leaves one package out.
        self.set_archive({name: None if name == "wine" else self.architecture
                          for name in self.packages})
        with self.start() as started:
            self.assertNotEqual(started.wait(), 0)
        self.assertIn("wine is not installed after its install, as dpkg-query -W says",
                      self.log.read_text())
        self.assertFalse([c for c in self.calls() if c.startswith("release.")])

    def test_only_a_lock_taken_meanwhile_makes_it_try_again(self):
        # An update that lost a race for the lists' lock is run again once
        # the other lets go; an install of a package apt does not know fails
        # on its first try. Neither apt-get's message names a lock: the
        # set-up's own look at the locks tells the two apart.
        for way, tries, status in (("a lock taken just then", 2, 0),
                                   ("a package apt does not know", 1, 100)):
            with self.subTest(way), contextlib.ExitStack() as other:
                self.forget_calls()
                self.uninstall_all()
                if tries > 1:
                    gate = other.enter_context(open(self.root / "race-gate", "a"))
                    fcntl.flock(gate, fcntl.LOCK_EX)
                    for fifo in ("race", "taken"):
                        os.mkfifo(self.root / fifo)
                    other.enter_context(process.start(
                        [sys.executable, "-B", "-c", RACE_HOLDER, self.root],
                        limit=timeouts.COMMAND, log=self.root / "holder.log"))
                else:
                    self.set_archive({name: self.architecture for name in self.packages
                                      if name != "git"})
                with self.start() as started:
                    if tries > 1:
                        self.wait_for_line(started, f"to let go of {self.root}/var/lib/apt/"
                                                    "lists/lock")
                        fcntl.flock(gate, fcntl.LOCK_UN)
                    self.assertEqual(started.wait(), status, process.tail(self.log))
                calls = self.calls()
                command = "apt-get update" if tries > 1 else "apt-get install"
                self.assertEqual(len([c for c in calls if c.startswith(command)]), tries, calls)
                if tries > 1:
                    self.assertIn("trying again once the others are done", self.log.read_text())
                    self.assert_installed(updates=2)
                else:
                    self.assertIn("apt-get install failed (status 100)", self.log.read_text())
                    self.assertNotIn("trying again", self.log.read_text())

    def test_the_wait_ends_at_DUNMARRO_SETUP_WAIT(self):
        self.env["DUNMARRO_SETUP_WAIT"] = f"{GIVE_UP:g}"
        for other, message in (("another setup", "the other setup did not finish within"),
                               ("dpkg", "was still at work after")):
            with self.subTest(other), contextlib.ExitStack() as held:
                if other == "dpkg":
                    held.enter_context(self.lock_held("var/lib/dpkg/lock"))
                else:
                    fcntl.flock(held.enter_context(open(self.lock_file, "a")), fcntl.LOCK_EX)
                # Stamped before it starts and after it ended: no later, and
                # no earlier, than its own wait.
                began = time.monotonic()
                with self.start() as started:
                    self.assertNotEqual(started.wait(), 0)
                self.assertGreaterEqual(time.monotonic() - began, GIVE_UP,
                                        "it gave up before its wait was out")
                self.assertIn(message, self.log.read_text())
                self.assertFalse([c for c in self.calls() if "apt-get" in c])


class SetupForAnyUser(_SetupTree):
    """Root installs; a user installs through sudo, or is told what to run
    as root; anyone's setup takes the one lock of the machine's setups."""

    def test_without_root_or_sudo_it_says_in_one_line_what_to_run(self):
        nobody = self.nobody()
        (self.root / "foreign").write_text("")
        for way in ("sudo is not installed", "sudo is not this user's to run",
                    "sudo wants a password", "python3 is missing too"):
            with self.subTest(way):
                self.forget_calls()
                self.env["PATH"] = f"{self.root / 'bin'}:{self.root / 'tools'}"
                if way == "sudo is not this user's to run":
                    self.put("bin/sudo", SUDO_WANTS_A_PASSWORD)
                    (self.root / "bin/sudo").chmod(0o644)
                if way == "sudo wants a password":
                    self.put("bin/sudo", SUDO_WANTS_A_PASSWORD)
                if way == "python3 is missing too":
                    (self.root / "usr/bin/python3").unlink()
                self.give_tree_to(nobody)
                with self.start(as_user=nobody) as started:
                    self.assertNotEqual(started.wait(), 0)
                lines = [line for line in self.log.read_text().splitlines() if line.strip()]
                self.assertEqual(len(lines), 1, lines)
                for words in ("as root, run", "sudo", "apt-get install --no-install-recommends"):
                    self.assertIn(words, lines[0])
                packages = ["python3"] if way == "python3 is missing too" else list(self.packages)
                for name in packages:
                    self.assertIn(f" {name}", lines[0])
                if way != "python3 is missing too":
                    self.assertIn("dpkg --add-architecture i386", lines[0])
                # Nothing tried, nothing waited on, nothing left.
                calls = self.calls()
                self.assertFalse([c for c in calls if not c.startswith(QUERIES + ("sudo -n",))],
                                 calls)
                self.assertLessEqual(len([c for c in calls if c.startswith("sudo")]), 1, calls)
                self.assertFalse(self.lock_file.exists())

    def test_without_root_it_installs_through_sudo(self):
        nobody = self.nobody()
        self.put("bin/sudo", FAKE_SUDO)
        self.give_tree_to(nobody)
        with self.start(as_user=nobody) as started:
            self.assertEqual(started.wait(), 0, process.tail(self.log))
        self.assert_installed(through_sudo=True)
        # What it installs is left to root's dpkg: the user's own side only
        # asked dpkg-query what is installed, before and after.
        self.assert_only_queried([c for c in self.calls() if c.startswith("dpkg")], times=2)

    def test_a_lock_file_of_another_user_is_taken_and_its_own_is_anyones(self):
        nobody = self.nobody()
        self.put("bin/sudo", FAKE_SUDO)
        self.give_tree_to(nobody)
        # Root's, which this user may not write: it still waits on it.
        self.lock_file.touch(mode=0o644)
        with open(self.lock_file) as first:
            fcntl.flock(first, fcntl.LOCK_EX)
            with self.start(as_user=nobody) as started:
                self.wait_for_line(started, "waiting for another setup")
                fcntl.flock(first, fcntl.LOCK_UN)
                self.assertEqual(started.wait(), 0, process.tail(self.log))
        self.assert_installed(through_sudo=True)
        # One it makes itself, any other user's setup may open to write.
        self.lock_file.unlink()
        self.uninstall_all()
        with self.start(as_user=nobody) as started:
            self.assertEqual(started.wait(), 0, process.tail(self.log))
        made = self.lock_file.stat()
        self.assertEqual((made.st_uid, stat.S_IMODE(made.st_mode)), (nobody.pw_uid, 0o666))

    def test_with_nothing_missing_it_returns_at_once_for_any_user(self):
        self.install_all()
        for user in ("root", "nobody without sudo"):
            with self.subTest(user):
                self.forget_calls()
                as_user = None
                if user != "root":
                    as_user = self.nobody()
                    self.env["PATH"] = f"{self.root / 'bin'}:{self.root / 'tools'}"
                    self.give_tree_to(as_user)
                with self.start(as_user=as_user) as started:
                    self.assertEqual(started.wait(), 0, process.tail(self.log))
                self.assertEqual(self.log.read_text(), "")
                calls = self.calls()
                self.assert_only_queried(calls[:-1], times=1)
                self.assertEqual(calls[-1], "release.signer_check build/.signer-checked "
                                            f"(in {self.root / 'src'})")
                self.assertFalse(self.lock_file.exists())


class PackagesAsDpkgSaysThem(unittest.TestCase):
    """This machine's dpkg-query, asked as the set-up asks it: every
    package it knows, with its architecture and state, in one call."""

    def test_this_machines_dpkg_answers_for_each_package(self):
        if shutil.which("dpkg-query") is None:
            self.skipTest("dpkg-query (dpkg) is not installed: not a Debian machine")
        # dpkg itself is installed, for the machine's architecture; a name
        # nobody gave a package is not, and does not fail the query.
        wanted = ["libc6:{native}", "no-such-package-of-dunmarro", "libc6:no-such-arch"]
        packages = setup.Packages(wanted)
        native = packages.architecture
        self.assertEqual(packages.states["dpkg"], {native: "installed"})
        self.assertEqual(packages.wanted, [f"libc6:{native}", *wanted[1:]])
        self.assertEqual(packages.states["libc6"][native], "installed")
        self.assertNotIn("no-such-package-of-dunmarro", packages.states)
        self.assertEqual(packages.missing(), wanted[1:])
        # The machine's, as dpkg itself gives it.
        self.assertEqual(native, setup._query(["dpkg", "--print-architecture"]).strip())


class SetupOnEachArchitecture(_SetupTree):
    """The set-up takes what dpkg says is installed, for the machine's own
    architecture where a library must be of it, and adds i386 for wine32
    unless it is the machine's own."""

    def test_only_what_dpkg_has_installed_for_its_use_counts(self):
        # Every package installed but one, which dpkg has otherwise; it
        # alone is installed.
        for architecture, package, states, expected in (
                ("armhf", "libengine-pkcs11-openssl", {"arm64": "installed"},
                 "libengine-pkcs11-openssl:armhf"),
                ("i386", "opensc-pkcs11", {"amd64": "installed"}, "opensc-pkcs11:i386"),
                ("amd64", "libsofthsm2", {"i386": "installed", "amd64": "config-files"},
                 "libsofthsm2:amd64"),
                ("amd64", "wine", {"amd64": "half-configured"}, "wine"),
                ("amd64", "git", {"amd64": "not-installed"}, "git")):
            with self.subTest(architecture, package=package, states=states):
                self.forget_calls()
                (self.root / "foreign").write_text("")
                self.set_architecture(architecture)
                self.install_all(but=[package])
                self.set_status(dict(self.status(), **{package: states}))
                with self.start() as started:
                    self.assertEqual(started.wait(), 0, process.tail(self.log))
                calls = self.calls()
                installs = [c for c in calls if c.startswith("apt-get install")]
                self.assertEqual(len(installs), 1, calls)
                self.assertEqual(installs[0].split()[-1], expected)
                self.assertEqual("dpkg --add-architecture i386" in calls,
                                 architecture != "i386", calls)
                self.assertTrue(self.installed(), self.status()[package])
        # Installed wherever, a package of any architecture will do.
        self.forget_calls()
        self.set_architecture("amd64")
        self.install_all(but=["wine32", "python3-debian"])
        self.set_status(dict(self.status(), wine32={"i386": "installed"},
                             **{"python3-debian": {"all": "installed"}}))
        with self.start() as started:
            self.assertEqual(started.wait(), 0, process.tail(self.log))
        self.assertFalse([c for c in self.calls() if "apt-get" in c], self.calls())


if __name__ == "__main__":
    unittest.main()
