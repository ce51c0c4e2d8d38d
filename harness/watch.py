"""Watches the Windows directory from the Linux side with inotify, so the
marker's fate is counted by the file system rather than taken from the tool;
and `marker_run`, the one way the tests plant a marker, run the tool with no
console and see what became of it.

Under Wine, each DeleteFile opens the entry before it removes it (or fails
to), while a FindFirstFile probe only lists the directory; so the OPEN events
on the marker count the delete attempts, and DELETE events count the
removals.
"""

import collections
import os
import threading
import time

from . import process, product, timeouts, wine as winelib


class MarkerWatch:
    """Records inotify events on one name in one directory; inotifywait's
    own messages go to `log`.

    `on_delete`, when given, is called (in the watcher's thread) each time the
    name is removed, as another process reacting to the removal would.
    """

    def __init__(self, directory, name, log, on_delete=None):
        self.name = name
        self.on_delete = on_delete
        self.events = []
        self._lock = threading.Lock()
        self._proc = process.start(["inotifywait", "-m", "--format", "%e %f", directory],
                                   limit=timeouts.BACKGROUND, log=log, stdout=process.PIPE)
        # The events are read from a descriptor of the watch's own, so that
        # those still in the pipe when inotifywait is killed are read too.
        self._events = os.fdopen(os.dup(self._proc.stdout.fileno()), "rb")
        try:
            self._wait_established(log)
        except BaseException:
            self.stop()
            raise
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _wait_established(self, log):
        # inotifywait says so on standard error once its watch is in place;
        # events before that would be missed.
        deadline = time.monotonic() + timeouts.START
        while "Watches established" not in log.read_text(errors="replace"):
            if not self._proc.running() or time.monotonic() > deadline:
                raise AssertionError(f"inotifywait set no watch within {timeouts.START!r}; "
                                     f"its log, in {log}:\n{process.tail(log)}")
            time.sleep(timeouts.POLL)

    def _read(self):
        for line in self._events:
            kinds, _, name = line.decode(errors="replace").rstrip("\n").partition(" ")
            if name != self.name:
                continue
            kinds = set(kinds.split(","))
            with self._lock:
                self.events.append(kinds)
            if "DELETE" in kinds and self.on_delete is not None:
                self.on_delete()

    def count(self, kind):
        with self._lock:
            return sum(1 for kinds in self.events if kind in kinds)

    def stop(self):
        self._proc.kill()
        thread = getattr(self, "_thread", None)
        if thread is not None:
            thread.join(timeout=timeouts.REAP)
            if thread.is_alive():
                raise AssertionError(f"the inotify events were not read within {timeouts.REAP!r}")
        self._events.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# What can lie where the marker goes, as marker_run plants it and reports it
# left: nothing (None), a file, a read-only file, or a directory of its name.
PLANTED = (None, "file", "read-only file", "directory")


def _plant(wine, what):
    """Puts `what` (one of PLANTED) where the marker goes in prefix `wine`."""
    if what == "directory":
        wine.marker.mkdir()
    elif what in ("file", "read-only file"):
        wine.plant_marker()
        if what == "read-only file":
            # Wine keeps the read-only attribute as the file's lack of write
            # permission: `attrib +r` there does just this chmod. It then
            # refuses the delete as Windows does, even to root.
            wine.marker.chmod(0o444)
    elif what is not None:
        raise ValueError(f"cannot plant {what!r}: not one of {PLANTED}")


def _left(wine):
    """What lies where the marker goes in prefix `wine` (one of PLANTED)."""
    if wine.marker.is_dir():
        return "directory"
    if wine.marker.exists():
        return "file" if wine.marker.stat().st_mode & 0o222 else "read-only file"
    return None


MarkerRun = collections.namedtuple(
    "MarkerRun", "status run output calls attempts deletes events left")
MarkerRun.__doc__ = """What one marker_run saw: the run's whole exit status
and its Run; the bytes its standard output wrote; its platform calls, with
a relay trace (else None); the inotify counts on the marker (OPEN events,
the delete attempts; DELETE events, the removals; all events); and what was
left where the marker goes (one of PLANTED)."""


def marker_run(wine, plant=None, replant=False, name="run", **run):
    """Plants `plant` (one of PLANTED) in the prefix `wine`, runs the
    tool (or `program`) there to its end with no console while inotify
    watches the Windows directory, and reports the marker's fate as a
    MarkerRun. `run` holds wine.run()'s options (program, args, stdin,
    relay, limit); with relay=True the calls are read from the trace.

    With `replant`, another process puts the marker back as soon as it is
    removed, that is during the pause that follows each delete.

    A run that outlasts its limit raises process.Hung, as wine.run() does.
    """
    _plant(wine, plant)
    # Stopped before the prefix is left: clearing the marker then must not
    # count, nor make `replant` plant it again.
    with MarkerWatch(wine.windows_dir, product.MARKER_NAME, wine.output(name + ".inotify.log"),
                     on_delete=wine.plant_marker if replant else None) as watch:
        ran = wine.run(name=name, **run)
    return MarkerRun(ran.status, ran, ran.stdout.read_bytes(),
                     ran.calls() if ran.relay is not None else None,
                     watch.count("OPEN"), watch.count("DELETE"), len(watch.events), _left(wine))


def waits(limit=timeouts.RUN):
    """What a test can wait on, in turn, that makes a prefix of its own and
    a marker_run there whose run has `limit`: for discover.waits_on."""
    return (*winelib.WinePrefix.WAITS, timeouts.START, limit, timeouts.REAP)
