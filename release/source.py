"""Which source this checkout is: its commit, in the one form the release
program names it (the build-info's Git-Commit, check-release's line)."""

import pathlib

from supervise import process

from . import limits

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent


def commit(work):
    """The checkout's commit, its whole hash, with "-dirty" when files git
    tracks differ from it; None outside a git checkout of its own."""
    if not (SOURCE_DIR / ".git").exists():
        return None  # a copy of the tree: another checkout around it is not its source
    done = process.run(["git", "-C", SOURCE_DIR, "describe", "--always", "--dirty",
                        "--abbrev=40", "--exclude=*"],
                       limit=limits.COMMAND, log=work / "git-commit.log", capture=True,
                       check=False, own_group=False)
    return (done.stdout.strip() or None) if done.returncode == 0 else None
