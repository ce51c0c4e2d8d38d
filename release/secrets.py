"""The token's PIN and the PKCS#12 file's passphrase: read once from the
file that holds them, kept in memory, handed to osslsigncode through a
pipe.

    pin = secrets.read("SIGN_PIN_FILE", value, "PIN file", "the token's user PIN", limit)
    options = ["-pkcs11module", ..., *secrets.readpass(pin)]

The secret is the file's first line and nothing else: a comment on a
second line must not reach the token, where it would be a wrong PIN and a
try spent. The file is read once, for it may be a pipe (a password
manager's `<(pass show ...)`, `/dev/fd/63`), which gives its bytes to one
reader only; what follows the first line is not kept.

A file, or a pipe, that another user owns, or that others may read or
write, is refused, as ssh refuses such a private key: another user could
read the secret in it, or put one of theirs there. The checks are made on
the opened file itself, so that what was checked is what is read.

osslsigncode takes a secret only as a file it opens (`-readpass FILE`)
and reads it in one read of up to 4095 bytes, dropping the line break at
its end. It is handed a pipe that holds the secret, opened through this
process's /proc entry: nothing on a command line but the pipe's name,
nothing in a file, and the pipe holds the secret until one reader has
taken it. The signing's runner hands its programs no descriptors, so the
pipe is reached by its name rather than inherited.
"""

import dataclasses
import os
import pathlib
import pwd
import select
import shlex
import stat
import time

from .errors import Refused

# The most osslsigncode takes of a -readpass file in its one read: a longer
# secret would reach the token or the PKCS#12 file cut.
LONGEST = 4095
# The pipes handed to osslsigncode: held open until this process ends, for
# osslsigncode opens one by its name after readpass() has returned.
_held = []


@dataclasses.dataclass(frozen=True, eq=False)
class Secret:
    """A secret read from the file a setting names: it shows as that file's
    name (in messages, `SIGN_PIN_FILE={secret}`); its bytes are `value`."""

    setting: str
    path: str
    value: bytes = dataclasses.field(repr=False)

    def __str__(self):
        return self.path


def _owner_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return str(uid)


def check_private(name, value, what, st, secret_word="secret"):
    """Refused unless `st` (the file's stat) is of a file this process's
    user owns and no one else may read or write."""
    quoted = shlex.quote(str(value))
    if st.st_uid != os.geteuid():
        raise Refused(f"the {what} {name}={value} belongs to another user "
                      f"({_owner_name(st.st_uid)}): refused, for its owner can read the "
                      f"{secret_word} in it, or put another there; give a file of your own "
                      f"(chown {_owner_name(os.geteuid())} {quoted}, or a copy made by you, "
                      f"chmod 600)")
    mode = stat.S_IMODE(st.st_mode)
    if mode & 0o077:
        raise Refused(f"the {what} {name}={value} can be read or written by others "
                      f"(mode {mode:04o}): refused, for the {secret_word} in it is theirs too; "
                      f"chmod 600 {quoted}")


def _open(name, value, what):
    if not value:
        raise Refused(f"{name} is not set: give the {what}")
    try:
        # Not blocking: a FIFO opens at once, writer or not; its reads
        # wait below, bounded.
        fd = os.open(value, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except FileNotFoundError:
        raise Refused(f"{what} not found: {name}={value}") from None
    except PermissionError:
        raise Refused(f"{what} not readable: {name}={value}") from None
    except OSError as error:
        raise Refused(f"{what} cannot be opened: {name}={value} ({error.strerror})") from None
    st = os.fstat(fd)
    if not (stat.S_ISREG(st.st_mode) or stat.S_ISFIFO(st.st_mode)):
        os.close(fd)
        raise Refused(f"{what} not found: {name}={value} is not a file or a pipe")
    return fd, st


def _first_line(fd, is_pipe, limit):
    """The bytes up to the first line break, or to the end; None when a
    pipe gave nothing within `limit` seconds. Reads no more than it must
    past the line's end, and at most LONGEST + 2 bytes in all."""
    deadline = time.monotonic() + limit
    data = b""
    while b"\n" not in data and len(data) <= LONGEST + 1:
        if is_pipe:
            left = deadline - time.monotonic()
            # A FIFO no one has opened for writing yet is not ready: the
            # wait is for its writer's bytes or its end.
            ready = select.poll()
            ready.register(fd, select.POLLIN)
            if left <= 0 or not ready.poll(left * 1000):
                return None if not data else data
        try:
            chunk = os.read(fd, LONGEST + 2 - len(data))
        except BlockingIOError:
            continue
        if not chunk:
            break
        data += chunk
    return data


def first_line(data):
    """The secret of a file's bytes: its first line, without its line
    break (LF or CR LF)."""
    return data.partition(b"\n")[0].rstrip(b"\r")


def read(name, value, what, role, limit):
    """The first line of the file or pipe `value` that the setting `name`
    gives, as a Secret; Refused when it is missing, not its user's alone,
    empty or longer than osslsigncode takes. `role` says what the first
    line is ("the token's user PIN"), `limit` bounds the wait on a pipe."""
    fd, st = _open(name, value, what)
    try:
        check_private(name, value, what, st)
        data = _first_line(fd, stat.S_ISFIFO(st.st_mode), limit)
    finally:
        os.close(fd)
    if data is None:
        raise Refused(f"the {what} {name}={value} is a pipe that gave nothing within "
                      f"{limit:g} seconds: its first line is {role}")
    line = first_line(data)
    if not line:
        said = "is empty" if not data else "has an empty first line"
        raise Refused(f"the {what} {name}={value} {said}: its first line is {role}")
    if len(line) > LONGEST:
        raise Refused(f"the first line of the {what} {name}={value} is longer than {LONGEST} "
                      f"bytes, more than osslsigncode reads: its first line is {role}")
    if b"\0" in line:
        raise Refused(f"the first line of the {what} {name}={value} holds a zero byte, where "
                      "osslsigncode would cut it short: its first line is "
                      f"{role}")
    return Secret(name, str(value), line)


def readpass(secret):
    """osslsigncode's options that hand it `secret`: `-readpass` and a pipe
    that holds the secret's bytes, by its name."""
    read_end, write_end = os.pipe()
    try:
        # At most LONGEST bytes: less than the least a pipe holds (a page),
        # so the write never waits for the reader.
        os.write(write_end, secret.value)
    finally:
        os.close(write_end)
    _held.append(read_end)
    return ["-readpass", str(pathlib.Path("/proc") / str(os.getpid()) / "fd" / str(read_end))]
