"""The release program: `make dist` and `make check-release`.

    python3 -m release dist EXE DIR        the release files, signed when
                                           the SIGN_* settings say so
    python3 -m release check FILE BUILT    whether FILE is this source's build

Every external program it runs goes through supervise.process, with a limit
named in release.limits (or the maintainer's SIGN_TIMESTAMP_TIMEOUT), and
stays in the caller's process group, so that Ctrl+C and a kill of the group
reach it as they reach any command-line program's children. It uses nothing
of the test house (harness/, tests/): a maintainer's release starts no test
watcher and carries no test's mark.
"""
