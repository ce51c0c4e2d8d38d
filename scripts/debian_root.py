"""A command run in a fresh Debian root, in a clone of this checkout, as a
newcomer with sudo runs it there: the suite on the other Debian release, or
a release checked on the toolchain it was built with.

    sudo /usr/bin/python3 -B scripts/debian_root.py trixie -- make test
    sudo /usr/bin/python3 -B scripts/debian_root.py other -- make test
    sudo /usr/bin/python3 -B scripts/debian_root.py bookworm \\
        --file ~/Downloads/Dunmarro.exe --file ~/Downloads/Dunmarro.buildinfo \\
        -- make check-release FILE=Dunmarro.exe

The root is made anew by debootstrap (a minimal one, with make, git,
ca-certificates and sudo, as the README asks of a fresh machine) under
build/debian/RELEASE, from the archive this machine's own apt sources name,
with the release's updates and security suites. The clone is of this
checkout's HEAD, what is committed; each --file is copied into its top
directory. The command runs there as the user "newcomer", who has sudo, so
the README's commands install what they need as on a new machine (or as
root, with --as-root).

It runs in a mount and PID namespace of its own: the root's /proc, /dev and
/sys are mounted only there, and however the command ends (it finished, was
interrupted, or this script was killed outright), everything it started
ends with the namespace, and the mounts go with it. The root is removed
afterwards unless --keep is given; a root left by a run killed outright is
removed by the next. Needs root (debootstrap, chroot, mounts) and
debootstrap (make setup installs it).
"""

import argparse
import os
import pathlib
import platform
import shutil
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from debian import deb822  # noqa: E402

from harness import paths, process, timeouts  # noqa: E402

# Debian's two releases a newcomer may come with; "other" is the one this
# machine is not.
RELEASES = ("bookworm", "trixie")
USER = "newcomer"
# What the README asks of a fresh machine before its two commands, and
# sudo for the user who runs them.
INCLUDED = ("make", "git", "ca-certificates", "sudo")
CLONE = pathlib.PurePosixPath("/home") / USER / "dunmarro"
# The namespace's own mounts, in the root.
MOUNTS = (("proc", ["-t", "proc", "proc"]), ("dev", ["--rbind", "/dev"]),
          ("sys", ["--rbind", "/sys"]))


def say(text):
    print(f"debian-root: {text}", file=sys.stderr, flush=True)


def os_release():
    """This machine's /etc/os-release fields."""
    return platform.freedesktop_os_release()


def _suite_of(suite, release, host_codename):
    """`suite` of this machine's release (bookworm, bookworm-updates, ...)
    made the same of `release`; any other as it is."""
    if suite == host_codename or suite.startswith(host_codename + "-"):
        return release + suite[len(host_codename):]
    return suite


def one_line_sources(text):
    """The sources of a one-line sources.list file: (type, [options], URI,
    suite, [components]) of each line that names one, comments and blank
    lines left out. Options are "[key=value ...]", spaces allowed inside."""
    sources = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        kind, words = words[0], words[1:]
        options = []
        if words and words[0].startswith("["):
            while words:
                options.append(words.pop(0))
                if options[-1].endswith("]"):
                    break
        if len(words) < 2:
            raise SystemExit(f"debian-root: an apt source that names no URI and suite: {line}")
        sources.append((kind, options, words[0], words[1], words[2:]))
    return sources


def apt_sources(release, host_codename, etc="/etc/apt"):
    """This machine's apt sources, each file's text, for `release` in the
    place of this machine's own: {relative path: text}. The root then
    reaches the archive the way this machine does, updates and security
    suites included, without a host named here. Both of apt's formats: a
    .list file's lines, a .sources file's deb822 stanzas (its Suites); what
    else they say stays as it is, their comments left out."""
    etc = pathlib.Path(etc)
    found = {}
    for file in [etc / "sources.list", *sorted((etc / "sources.list.d").glob("*.list"))]:
        if file.is_file():
            found[str(file.relative_to(etc))] = "".join(
                " ".join([kind, *options, uri, _suite_of(suite, release, host_codename),
                          *components]) + "\n"
                for kind, options, uri, suite, components in one_line_sources(file.read_text()))
    for file in sorted((etc / "sources.list.d").glob("*.sources")):
        if file.is_file():
            stanzas = []
            with open(file, encoding="utf-8") as text:
                for stanza in deb822.Deb822.iter_paragraphs(text, use_apt_pkg=False):
                    if "Suites" in stanza:
                        stanza["Suites"] = " ".join(
                            _suite_of(suite, release, host_codename)
                            for suite in stanza["Suites"].split())
                    stanzas.append(stanza.dump())
            found[str(file.relative_to(etc))] = "\n".join(stanzas)
    return found


def archive(sources, release):
    """The first archive that serves `release` itself (not its -updates or
    -security suite) with its packages (deb, not deb-src), for
    debootstrap."""
    for name, text in sources.items():
        if name.endswith(".sources"):
            for stanza in deb822.Deb822.iter_paragraphs(text.splitlines(), use_apt_pkg=False):
                if ("deb" in stanza.get("Types", "").split()
                        and release in stanza.get("Suites", "").split()
                        and stanza.get("URIs", "").split()):
                    return stanza["URIs"].split()[0]
        else:
            for kind, _, uri, suite, _ in one_line_sources(text):
                if kind == "deb" and suite == release:
                    return uri
    raise SystemExit(f"debian-root: no apt source of this machine serves {release}")


def mounted_under(root):
    """This namespace's mounts at or under `root`."""
    root = os.path.realpath(root)
    points = [line.split()[4] for line in
              pathlib.Path("/proc/self/mountinfo").read_text().splitlines()]
    return [p for p in points if p == root or p.startswith(root + "/")]


def remove(root):
    """Removes a root, never through a mount: a /dev bound into it would
    take the machine's own devices with it."""
    if not root.exists():
        return
    left = mounted_under(root)
    if left:
        raise SystemExit(f"debian-root: {root} still has mounts ({', '.join(left)}); "
                         "unmount them before it can be removed")
    shutil.rmtree(root)


def make_root(root, release, logs):
    """A fresh minimal root of `release`, with the user and the clone."""
    host = os_release()
    sources = apt_sources(release, host["VERSION_CODENAME"])
    say(f"making a fresh Debian {release} root in {root} (debootstrap)")
    process.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(INCLUDED),
                 release, root, archive(sources, release)],
                limit=timeouts.DEBOOTSTRAP, log=logs / "debootstrap.log")
    etc = root / "etc/apt"
    (etc / "sources.list").unlink(missing_ok=True)
    for name, text in sources.items():
        (etc / name).write_text(text)
    # sudo looks the machine's name up, and says so on every call otherwise.
    with open(root / "etc/hosts", "a") as hosts:
        hosts.write(f"127.0.1.1\t{os.uname().nodename}\n")
    process.run(["chroot", root, "useradd", "--create-home", "--shell", "/bin/bash", USER],
                limit=timeouts.COMMAND, log=logs / "useradd.log")
    sudoers = root / "etc/sudoers.d" / USER
    sudoers.write_text(f"{USER} ALL=(ALL) NOPASSWD: ALL\n")
    sudoers.chmod(0o440)


def user_of(root, name=USER):
    """A user's passwd entry in the root, by its own passwd file: uid, gid,
    home."""
    for line in (root / "etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return int(fields[2]), int(fields[3]), fields[5]
    raise SystemExit(f"debian-root: no user {name} in {root}")


def clone(root, files, logs, user):
    """This checkout's HEAD, cloned into the root, and `files` beside it,
    all `user`'s (git refuses a tree another user owns)."""
    target = root / CLONE.relative_to("/")
    process.run(["git", "clone", "--quiet", "--no-hardlinks", paths.SOURCE_DIR, target],
                limit=timeouts.COMMAND, log=logs / "clone.log")
    for file in files:
        shutil.copy(file, target / pathlib.Path(file).name)
    uid, gid, _ = user_of(root, user)
    for path in (target, *target.rglob("*")):
        os.chown(path, uid, gid, follow_symlinks=False)


def inside(root, command, user):
    """The namespace's first process: mounts the root's file systems, runs
    `command` there as `user`, reaps every orphan meanwhile (it is
    the namespace's init) and exits with the command's status, upon which
    the kernel ends whatever is left in the namespace."""
    root = pathlib.Path(root)
    logs = root.parent / (root.name + ".logs")
    # The root a mount of its own first, as a machine's / is: a program
    # there that makes a namespace of its own (unshare, as the house's
    # tests do) changes the propagation of its /, which only a mount has.
    process.run(["mount", "--bind", root, root], limit=timeouts.COMMAND,
                log=logs / "mount-root.log")
    for point, how in MOUNTS:
        process.run(["mount", *how, root / point], limit=timeouts.COMMAND,
                    log=logs / f"mount-{point}.log")
    uid, gid, home = user_of(root, user)
    env = {"HOME": home, "USER": user, "LOGNAME": user, "LANG": "C.UTF-8",
           "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin",
           **{name: os.environ[name] for name in ("CI", "TERM") if name in os.environ}}
    # The user, the groups and the directory as a login there would give
    # them (the root's own env, after the chroot), and nothing of this
    # machine's environment.
    argv = ["chroot", f"--userspec={uid}:{gid}", root, "env", "-i", f"--chdir={CLONE}",
            *(f"{name}={value}" for name, value in env.items()), *command]
    # In the caller's process group, so that the terminal's Ctrl+C reaches
    # the command as it would on the machine; its output is this one's.
    with process.start(argv, limit=timeouts.IN_A_DEBIAN_ROOT, log=logs / "command.log",
                       stdin=None, stdout=sys.stdout.fileno(),
                       own_group=False) as command_process:
        while True:
            ended = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
            if ended.si_pid == command_process.pid:
                break
            os.waitpid(ended.si_pid, 0)
        status = command_process.wait()
    return status if status >= 0 else 128 - status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("release", help="the Debian release's codename (bookworm, trixie), "
                        "or other: the one of those two this machine is not")
    parser.add_argument("--file", action="append", default=[], type=pathlib.Path,
                        help="a file to copy into the clone's top directory")
    parser.add_argument("--keep", action="store_true", help="keep the root afterwards")
    parser.add_argument("--as-root", action="store_true",
                        help="run the command as root there, not as the newcomer with sudo")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("command", nargs="+", help="the command, after --")
    args = parser.parse_args()
    if args.inside:
        return inside(args.inside, args.command, "root" if args.as_root else USER)

    if os.geteuid() != 0:
        sys.exit("debian-root: needs root (debootstrap, chroot, mounts): "
                 f"sudo /usr/bin/python3 -B {' '.join(sys.argv)}")
    if not shutil.which("debootstrap"):
        sys.exit("debian-root: debootstrap is not installed: make setup installs it")
    if args.release == "other":
        here = os_release()["VERSION_CODENAME"]
        if here not in RELEASES:
            sys.exit(f"debian-root: this machine is {here}, neither of {', '.join(RELEASES)}")
        args.release = next(release for release in RELEASES if release != here)
    for file in args.file:
        if not file.is_file():
            sys.exit(f"debian-root: --file {file}: not found")
    root = paths.SOURCE_DIR / "build" / "debian" / args.release
    logs = root.parent / (root.name + ".logs")
    remove(root)
    shutil.rmtree(logs, ignore_errors=True)
    try:
        make_root(root, args.release, logs)
        user = "root" if args.as_root else USER
        clone(root, args.file, logs, user)
        say(f"running {' '.join(args.command)} in {CLONE}, as {user}")
        # Ctrl+C and a kill reach the namespace's init, which ends the
        # command; a SIGKILL of this script ends the namespace too
        # (--kill-child).
        status = process.run_foreground(
            ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
             "--kill-child", sys.executable, "-B", pathlib.Path(__file__).resolve(),
             args.release, "--inside", root, *(["--as-root"] if args.as_root else []),
             "--", *args.command],
            limit=timeouts.IN_A_DEBIAN_ROOT, log=logs / "unshare.log",
            env=dict(os.environ, PYTHONPATH=str(paths.SOURCE_DIR)))
        if status != 0:
            for log in (logs / "command.log", logs / "unshare.log"):
                say(f"{log.name}, its standard error: {process.tail(log)}")
        say(f"{' '.join(args.command)} in Debian {args.release}: status {status}")
        return status
    finally:
        if not args.keep:
            remove(root)


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
