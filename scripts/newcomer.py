"""The README's two commands as a newcomer types them on a fresh machine:
`make run` on a terminal, answered with a key at the tool's prompt, then
`make test`. Each must succeed, and make run must say the reboot marker
is gone. The continuous integration runs it in a fresh root of the other
Debian release:

    sudo /usr/bin/python3 -B scripts/debian_root.py other -- \\
        /usr/bin/python3 -B scripts/newcomer.py

The terminal is a tmux pane of its own (make run's tool reads its key from
the console, so it needs one); what the pane showed is printed when it is
done. Exits with the first failing command's status.
"""

import pathlib
import shlex
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from harness import paths, process, product, timeouts  # noqa: E402
from supervise import limits  # noqa: E402

OUT = paths.SOURCE_DIR / "build" / "newcomer"
SOCKET = OUT / "tmux.socket"


def say(text):
    print(f"newcomer: {text}", flush=True)


def tmux(*args, capture=False, check=True):
    return process.run(["tmux", "-S", SOCKET, *args], limit=timeouts.COMMAND,
                       log=OUT / "tmux.log", capture=capture, check=check).stdout


def make_run():
    """make run in a pane: a key once the tool asks for one. Its status,
    and what the pane showed."""
    status_file = OUT / "make-run.status"
    status_file.unlink(missing_ok=True)
    # The pane's shell writes make's status where it is read as data; the
    # pane stays after its command, for its last screen to be read.
    tmux("-f", "/dev/null", "new-session", "-d", "-s", "run", "-x", "120", "-y", "50",
         "-c", paths.SOURCE_DIR, f"make run; echo $? > {shlex.quote(str(status_file))}",
         ";", "set-option", "-t", "run", "remain-on-exit", "on")
    shown = [""]
    pressed = []

    def ended():
        status = status_file.exists() and status_file.read_text().strip()
        shown[0] = tmux("capture-pane", "-p", "-S", "-", "-t", "run", capture=True)
        if not status and not pressed and product.PROMPT in shown[0]:
            tmux("send-keys", "-t", "run", "x")
            pressed.append(True)
        return status and (int(status), shown[0])

    try:
        return limits.until(ended, timeouts.IN_A_DEBIAN_ROOT, "make run's end")
    except limits.TimedOut as error:
        raise limits.TimedOut(f"{error}; the pane shows\n{shown[0]}") from None


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    say("make run, on a terminal")
    began = time.monotonic()
    try:
        status, shown = make_run()
    finally:
        tmux("kill-server", check=False)
    print(shown.rstrip(), flush=True)
    if status != 0 or "the reboot marker is gone" not in shown:
        say(f"make run failed (status {status})")
        return status or 1
    say(f"make run took {time.monotonic() - began:.1f} s; make test")
    began = time.monotonic()
    log = OUT / "make-test.log"
    status = process.run_foreground(["make", "test"], limit=timeouts.IN_A_DEBIAN_ROOT, log=log)
    if status != 0:
        say(f"make test failed (status {status}); its standard error: {process.tail(log)}")
    else:
        say(f"make test took {time.monotonic() - began:.1f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
