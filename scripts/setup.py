"""Installs, from Debian's packages, everything the build, the tests, the
benchmark and the releases need, and nothing when it is all there already;
then has the release program check what this machine's osslsigncode can do.

    /usr/bin/python3 -B scripts/setup.py      (scripts/setup.sh, make setup)

What is installed is what dpkg says, in one dpkg-query call; the machine's
architecture is that of dpkg's own package.

Safe to run again and again, by any user: the README's commands run it
first every time, and several at once, or beside another package manager
at work (another setup, an apt-get, the machine's unattended upgrades): it
waits for the other to finish, then installs only what is still missing.
Installing needs root: a user's setup does it through sudo, and without
sudo says in one line what to run instead.

The files it reads are the system's, and the programs it runs are found
on PATH; DUNMARRO_SETUP_ROOT puts the files under another directory (the
house's test of the set-up runs it on a tree of its own, with stand-ins for
apt-get, dpkg, dpkg-query and sudo on PATH). DUNMARRO_SETUP_WAIT is how long, in
seconds, it waits for the others.

It uses the standard library alone (it runs before anything else is
installed), and supervise.limits, the house's one wait, which needs no
more; it starts programs with subprocess rather than the shared
process function: that one kills a program that outlives its deadline,
which must never happen to a dpkg half-way, and the services that packages
start must outlive it (make runs it outside supervise.contain).
"""

import errno
import fcntl
import os
import pathlib
import pwd
import shlex
import struct
import subprocess
import sys
import time

TOP = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TOP))

from supervise import limits  # noqa: E402  (the standard library's alone)

ROOT = os.environ.get("DUNMARRO_SETUP_ROOT", "")

# How long to wait for another package manager, or another setup, to be
# done: generous, as an upgrade of a whole machine takes minutes.
WAIT_SECONDS = float(os.environ.get("DUNMARRO_SETUP_WAIT") or 1800)
# How many times a package manager's command is run when another took a
# lock between the wait and the command's start.
TRIES = 3

# Every package, by dpkg's name; ":{native}" for one whose files this
# machine's own programs load (a library of another architecture installed
# beside it would not do), filled in with dpkg's architecture.
PACKAGES = (
    "cmake",
    "make",
    # The house's checks list the tree's files, and the release check names
    # the build's commit, with git: a tree taken from an archive, or into a
    # container, may come without it.
    "git",
    "g++",
    "libgtest-dev",
    "g++-mingw-w64-i686",
    "binutils-mingw-w64-i686",
    "wine",
    "wine32",
    "wine64",
    "tmux",
    "python3",
    "python3-pefile",
    "python3-cryptography",
    # The release program reads a signature's signer and timestamp as data.
    "python3-asn1crypto",
    # The release program reads dpkg's record of the installed packages.
    "python3-debian",
    "inotify-tools",
    "xvfb",
    "xdotool",
    "imagemagick",
    "fonts-wine",
    "openssl",
    "osslsigncode",
    # Signing with a key on a hardware token: OpenSSL's pkcs11 engine, and
    # OpenSC's pkcs11-tool to look at the token without logging in.
    "libengine-pkcs11-openssl:{native}",
    "opensc",
    # The release tests' token: SoftHSM, a PKCS#11 token in files, set up
    # through PyKCS11 (the PINs never on a command line), and OpenSC's spy
    # module, which logs every call the signing makes to the token.
    "softhsm2",
    "libsofthsm2:{native}",
    "python3-pykcs11",
    "opensc-pkcs11:{native}",
    # A fresh root of the other Debian release, for the suite there and a
    # release's check on its own toolchain (scripts/debian_root.py).
    "debootstrap",
)

# What dpkg-query says of each package: its name, its architecture and
# the state dpkg records it in ("installed" once it is whole; a removed
# package whose configuration files stay, or one half-way, is not).
# dpkg's own package is asked too: its architecture is the machine's.
STATE_FORMAT = r"${Package}\t${Architecture}\t${db:Status-Status}\n"
# dpkg-query's status when some name it was asked about matched nothing
# (0: every one did; anything else: it could not answer).
SOME_NOT_FOUND = 1

# wine32 is an i386 package.
FOREIGN = "i386"

# The locks apt and dpkg take. apt-get's DPkg::Lock::Timeout waits for
# dpkg's, but Debian 12's apt-get update gives up at once on the package
# lists' lock, and another installer may hold any of them.
APT_LOCKS = ("var/lib/dpkg/lock-frontend", "var/lib/dpkg/lock", "var/lib/apt/lists/lock",
             "var/cache/apt/archives/lock")

# Package managers at work, by their process's name (the kernel's, cut at
# 15 characters): apt-get reads the package lists before it takes dpkg's
# locks, and a second apt-get after an update holds none for a moment.
# (aptitude's program is aptitude-curses.)
PACKAGE_MANAGERS = {"apt", "apt-get", "aptitude", "aptitude-curses", "dpkg", "unattended-upgr"}

# The lock file of the one setup of this machine at a time.
LOCK_NAME = "dunmarro-setup.lock"

# struct flock, as fcntl's F_GETLK takes and fills it (Python's off_t is
# 64 bits, on 32-bit systems too), with room for the padding at its end.
_FLOCK = struct.Struct("hhqqi")
_FLOCK_ROOM = bytes(8)


class Failure(Exception):
    """The setup cannot go on: the message says why, the status is its exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def say(text):
    print(f"setup: {text}", file=sys.stderr, flush=True)


def under_root(path):
    """`path` (absolute) in the tree the setup installs into."""
    return pathlib.Path(ROOT + str(path))


def _query(argv):
    """What a command that only reads prints, or None when it is not there or failed."""
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


def _run(argv, *, quiet=False, env=None):
    """Runs `argv` to its end and returns its status. A Ctrl+C reaches it
    as it reaches us, from the terminal: it ends as it sees fit, and we
    wait for it, never killing a dpkg half-way."""
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL if quiet else None, env=env)
    interrupted = False
    while True:
        try:
            status = child.wait()
            break
        except KeyboardInterrupt:
            interrupted = True
    if interrupted:
        raise KeyboardInterrupt
    return status


def _left(deadline):
    """What is left of the set-up's wait, by its name."""
    return limits.Limit("DUNMARRO_SETUP_WAIT", max(0.0, deadline - time.monotonic()))


class Packages:
    """What dpkg knows of every package, from one dpkg-query call: the
    machine's own architecture (dpkg's), and which are installed."""

    def __init__(self, names=PACKAGES):
        bare = sorted({name.split(":", 1)[0] for name in names})
        argv = ["dpkg-query", "-W", "-f", STATE_FORMAT, "dpkg", *bare]
        try:
            done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True)
        except OSError as error:
            raise Failure(f"dpkg-query cannot be run ({error.strerror}): this set-up installs "
                          "from Debian's packages, with dpkg") from None
        if done.returncode not in (0, SOME_NOT_FOUND):
            said = done.stderr.strip().splitlines()
            raise Failure(f"dpkg-query -W failed (status {done.returncode})"
                          + (f": {said[-1]}" if said else ""))
        # {package: {architecture: state}}
        self.states = {}
        for line in done.stdout.splitlines():
            package, architecture, state = line.split("\t")
            self.states.setdefault(package, {})[architecture] = state
        native = [arch for arch, state in self.states.get("dpkg", {}).items()
                  if state == "installed"]
        if len(native) != 1:
            raise Failure("dpkg-query names no installed dpkg, whose architecture is the "
                          "machine's: this set-up installs from Debian's packages, with dpkg")
        self.architecture = native[0]
        self.wanted = [name.format(native=self.architecture) for name in names]

    def installed(self, name):
        """Whether `name` is installed: for name:arch, of that architecture
        (or one package for all); else of any."""
        package, _, architecture = name.partition(":")
        states = self.states.get(package, {})
        if architecture:
            return "installed" in (states.get(architecture), states.get("all"))
        return "installed" in states.values()

    def missing(self):
        return [name for name in self.wanted if not self.installed(name)]


# -- Other package managers ----------------------------------------------------

def runs_in(pid, root):
    """Whether process `pid` has `root` (a directory) as its root directory:
    a package manager in a chroot or a container installs into another
    system than this one, and one on the host is not this chroot's. A
    process whose root cannot be read (another user's, gone) is not."""
    try:
        theirs = os.stat(f"/proc/{pid}/root")
        ours = os.stat(root)
    except OSError:
        return False
    return (theirs.st_dev, theirs.st_ino) == (ours.st_dev, ours.st_ino)


def package_managers_at_work():
    """(pid, name) of each package manager at work in this root."""
    root = ROOT or "/"
    found = []
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            name = pathlib.Path(entry.path, "comm").read_text().strip()
        except OSError:
            continue
        if name in PACKAGE_MANAGERS and runs_in(int(entry.name), root):
            found.append((int(entry.name), name))
    return found


def lock_holder(path):
    """Who holds a lock on the file `path`, as the kernel says: None when
    nobody does; else the holder's process id, or 0 when the kernel names
    none (an open file description's lock, a process this one cannot see).
    A file that is not there is held by nobody."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOCTTY)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except PermissionError:
        raise Failure(f"cannot open {path} to ask who holds its lock (root's to open)") from None
    try:
        # The open-file-description query also sees the locks of this very
        # process; the POSIX one is for a kernel without it.
        for command in (getattr(fcntl, "F_OFD_GETLK", None), fcntl.F_GETLK):
            if command is None:
                continue
            query = _FLOCK.pack(fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0) + _FLOCK_ROOM
            try:
                answer = fcntl.fcntl(fd, command, query)
            except OSError as error:
                if error.errno == errno.EINVAL and command != fcntl.F_GETLK:
                    continue
                raise
            kind, _, _, _, pid = _FLOCK.unpack_from(answer)
            return None if kind == fcntl.F_UNLCK else max(pid, 0)
    finally:
        os.close(fd)
    return None


def _name_of(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "a package manager"


class Installer:
    """The part that needs root: it waits for the other package managers,
    finishes an interrupted dpkg, and installs."""

    def __init__(self, wait):
        self.deadline = time.monotonic() + wait
        # What each wait has said already: it says each once.
        self.said = set()
        self.env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

    def busy(self):
        """Says what it finds at work, once each; whether it found any."""
        busy = False
        for pid, name in package_managers_at_work():
            busy = True
            if pid not in self.said:
                self.said.add(pid)
                say(f"waiting for {name} (process {pid}) to finish")
        for lock in APT_LOCKS:
            path = under_root("/" + lock)
            pid = lock_holder(path)
            if pid is None:
                continue
            busy = True
            if (pid, lock) not in self.said:
                self.said.add((pid, lock))
                who = f"{_name_of(pid)} (process {pid})" if pid else "another process"
                say(f"waiting for {who} to let go of {path}")
        return busy

    def wait_for_package_managers(self):
        try:
            limits.until(lambda: not self.busy(), _left(self.deadline),
                         "the other package managers' end")
        except limits.TimedOut:
            raise Failure(f"what it waited for was still at work after {WAIT_SECONDS:g} s"
                          ) from None

    def run(self, argv, **options):
        """Runs a package manager's command once the others are done, and
        again should another be at work, or hold a lock, once it failed (it
        took one between the wait and the command's start): a few times,
        then its failure is its own. Any other failure is its own at once.
        What the command said is for its user: whether another was there is
        the wait's to see, as it saw it before."""
        for attempt in range(1, TRIES + 1):
            self.wait_for_package_managers()
            status = _run(argv, env=self.env, **options)
            if status == 0:
                return
            raced = self.busy()
            if not raced or attempt == TRIES or time.monotonic() >= self.deadline:
                raise Failure(f"{shlex.join(argv[:2])} failed (status {status})", status)
            say(f"{argv[0]} failed (status {status}); trying again once the others are done")

    def finish_interrupted_dpkg(self):
        """A dpkg that was stopped half-way (by a kill, a power cut, an
        interrupted setup) leaves its journal in updates/ and packages
        half-configured, and refuses to install anything more until it has
        finished that work."""
        self.wait_for_package_managers()
        updates = under_root("/var/lib/dpkg/updates")
        journal = updates.is_dir() and any(updates.iterdir())
        if journal or (_query(["dpkg", "--audit"]) or "").strip():
            say("dpkg was interrupted; finishing its work (dpkg --configure -a)")
            self.run(["dpkg", "--configure", "-a"])

    def install(self, packages):
        self.finish_interrupted_dpkg()
        foreign = _query(["dpkg", "--print-foreign-architectures"])
        if foreign is None:
            raise Failure("dpkg --print-foreign-architectures failed")
        if FOREIGN not in foreign.split() and Packages(()).architecture != FOREIGN:
            self.run(["dpkg", "--add-architecture", FOREIGN])
        self.run(["apt-get", "update", "-qq"])
        seconds = max(1, int(self.deadline - time.monotonic()))
        self.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends", "-o",
                  f"DPkg::Lock::Timeout={seconds}", *packages], quiet=True)
        self.finish_interrupted_dpkg()


# -- This user, and root -------------------------------------------------------

def user_name():
    try:
        return pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        return str(os.geteuid())


def sudo():
    """How this user runs a command as root: [] as root; sudo's words when
    sudo lets this user in, without a password or with one typed at a
    terminal; else None, and why not (in sudo's words)."""
    if os.geteuid() == 0:
        return [], None
    try:
        asked = subprocess.run(["sudo", "-n", "true"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    except FileNotFoundError:
        return None, "sudo is not installed"
    except PermissionError:
        return None, f"sudo is not there for {user_name()} to run"
    # At a terminal sudo asks again whenever its ticket has run out (a long
    # wait for another setup); elsewhere nobody would answer it.
    at_terminal = sys.stdin.isatty()
    if asked.returncode == 0:
        return (["sudo"] if at_terminal else ["sudo", "-n"]), None
    if at_terminal and _run(["sudo", "-v"]) == 0:
        return ["sudo"], None
    said = asked.stderr.strip().splitlines()
    return None, f"sudo does not let {user_name()} in ({said[-1] if said else 'sudo -n true failed'})"


def what_to_run_as_root(packages):
    """The commands that install `packages` as root."""
    steps = []
    foreign = _query(["dpkg", "--print-foreign-architectures"])
    if foreign is not None and FOREIGN not in foreign.split():
        steps.append(f"dpkg --add-architecture {FOREIGN}")
    steps += ["apt-get update",
              shlex.join(["apt-get", "install", "--no-install-recommends", *packages])]
    return " && ".join(steps)


class SetupLock:
    """One setup of this machine at a time: the others wait, then find that
    the first installed what they needed. The lock file is anyone's: a
    user's setup may take one that root's or another user's made. Its
    descriptor is not inherited by the package managers (Python's are not):
    a service that a package starts must not hold it for ever."""

    def __init__(self):
        self.path = under_root(os.environ.get("TMPDIR") or "/tmp") / LOCK_NAME
        self.fd = None

    def _open(self):
        # An existing file is opened without O_CREAT, which the kernel's
        # protected_regular refuses on another user's file in /tmp; a file
        # this user may not write is locked through a read-only descriptor,
        # which flock takes as well.
        while True:
            try:
                return os.open(self.path, os.O_RDWR)
            except PermissionError:
                return os.open(self.path, os.O_RDONLY)
            except FileNotFoundError:
                pass
            try:
                fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666)
            except FileExistsError:
                continue  # another setup made it just now
            os.fchmod(fd, 0o666)  # whatever this user's umask
            return fd

    def _taken(self):
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            return False

    def take(self, deadline):
        """Takes the lock; whether it had to wait for another setup."""
        self.fd = self._open()
        if self._taken():
            return False
        say("waiting for another setup of this machine to finish")
        try:
            limits.until(self._taken, _left(deadline), "the other setup's end")
        except limits.TimedOut:
            raise Failure(f"the other setup did not finish within {WAIT_SECONDS:g} s") from None
        return True

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.fd is not None:
            os.close(self.fd)


def install(packages):
    """Installs `packages`, missing, as root or through sudo; then they are
    all installed, as dpkg says."""
    deadline = time.monotonic() + WAIT_SECONDS
    through, why_not = sudo()
    if through is None:
        raise Failure(f"installing needs root, and {why_not}: as root, run "
                      f"\"{what_to_run_as_root(packages)}\", or let {user_name()} use sudo; "
                      f"then run the setup again")
    with SetupLock() as lock:
        if lock.take(deadline):
            packages = Packages().missing()
        if not packages:
            say("another setup installed what was missing")
            return
        say(f"installing {' '.join(packages)}")
        if not through:  # root already
            Installer(deadline - time.monotonic()).install(packages)
        else:
            # The whole part that needs root goes through one sudo: the locks'
            # files and root's processes are root's to look at, and a password
            # is asked once. sudo passes on only what it is given through env.
            wait = max(1, int(deadline - time.monotonic()))
            status = _run([*through, "env", f"DUNMARRO_SETUP_ROOT={ROOT}",
                           f"DUNMARRO_SETUP_WAIT={wait}", sys.executable, "-B",
                           str(pathlib.Path(__file__).resolve()), "--install", *packages])
            if status != 0:
                raise Failure("", status)  # it, or sudo, said why
    lost = Packages().missing()
    for name in lost:
        say(f"{name} is not installed after its install, as dpkg-query -W says")
    if lost:
        raise Failure("")  # said above


def main(argv):
    try:
        if argv[:1] == ["--install"]:
            Installer(WAIT_SECONDS).install(argv[1:])
            return 0
        packages = Packages().missing()
        if packages:
            install(packages)
    except Failure as failure:
        if str(failure):
            say(str(failure))
        return failure.status
    except KeyboardInterrupt:
        return 130
    # osslsigncode, by what it can do: sign a tiny image with a throwaway key
    # in a PKCS#12 file and on a token, and verify both (again only when the
    # tools change). Debian 12's 2.5 passes, for the release loads the
    # token's engine by name; a version that cannot stops here rather than
    # at a release.
    return subprocess.run(["/usr/bin/python3", "-B", "-m", "release.signer_check",
                           "build/.signer-checked"], cwd=TOP,
                          env=dict(os.environ, PYTHONPATH=".")).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
