"""Watches the Windows directory from the Linux side with inotify, so the
marker's fate is counted by the file system rather than taken from the tool;
and `marker_run`, the one way the tests plant a marker, run the tool with no
console and see what became of it.

Under Wine, each DeleteFile opens the entry before it removes it (or fails
to), while a FindFirstFile probe only lists the directory; so the OPEN events
on the marker count the delete attempts, and DELETE events count the
removals. But any process may open the marker meanwhile: a directory of its
name is opened by whatever walks the tree (a find over the file system, say),
which would count as one attempt more than the tool made. A delete attempt
opens and reads nothing, while a walker reads the directory it opened, which
inotify reports as ACCESS: an open followed by an ACCESS is a listing, not
an attempt.
"""

import collections
import os
import threading


from . import process, product, timeouts, wine as winelib


class MarkerWatch:
    """Records inotify events on one name in one directory; inotifywait's
    own messages go to `log`.

    `on_delete`, when given, is called (in the thread that reads the events)
    each time the name is removed, as another process reacting to the
    removal would; `on_first_open`, the first time it is opened.
    """

    def __init__(self, directory, name, log, on_delete=None, on_first_open=None):
        self.name = name
        self.on_delete = on_delete
        self.on_first_open = on_first_open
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
        process.wait_for_output(log, "Watches established",
                                lambda: None if self._proc.running() else "ended",
                                timeouts.START, "inotifywait sets its watch")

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
            if "OPEN" in kinds and self.on_first_open is not None:
                first, self.on_first_open = self.on_first_open, None
                first()

    def count(self, kind):
        with self._lock:
            return sum(1 for kinds in self.events if kind in kinds)

    def attempts(self):
        """The opens of the name that read nothing before the next open: the
        delete attempts. An ACCESS after an open marks that open a
        listing (or a read), whoever made it."""
        opens = listings = 0
        read_since_open = True
        with self._lock:
            for kinds in self.events:
                if "OPEN" in kinds:
                    opens += 1
                    read_since_open = False
                elif "ACCESS" in kinds and not read_since_open:
                    listings += 1
                    read_since_open = True
        return opens - listings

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
a relay trace (else None); the inotify counts on the marker (the opens
that read nothing, the delete attempts; DELETE events, the removals; all
events); and what was left where the marker goes (one of PLANTED)."""


def marker_run(wine, plant=None, replant=False, listed=False, name="run", **run):
    """Plants `plant` (one of PLANTED) in the prefix `wine`, runs the
    tool (or `program`) there to its end with no console while inotify
    watches the Windows directory, and reports the marker's fate as a
    MarkerRun. `run` holds wine.run()'s options (program, args, stdin,
    relay, limit); with relay=True the calls are read from the trace.

    With `replant`, another process puts the marker back as soon as it is
    removed, that is during the pause that follows each delete. With
    `listed`, a directory planted there is listed once, as a walk of the
    tree lists it, after the tool's first open of it.

    A run that outlasts its limit raises process.Hung, as wine.run() does.
    """
    _plant(wine, plant)
    # Stopped before the prefix is left: clearing the marker then must not
    # count, nor make `replant` plant it again.
    with MarkerWatch(wine.windows_dir, product.MARKER_NAME, wine.output(name + ".inotify.log"),
                     on_delete=wine.plant_marker if replant else None,
                     on_first_open=(lambda: os.listdir(wine.marker)) if listed else None) as watch:
        ran = wine.run(name=name, **run)
    return MarkerRun(ran.status, ran, ran.stdout.read_bytes(),
                     ran.calls() if ran.relay is not None else None,
                     watch.attempts(), watch.count("DELETE"), len(watch.events), _left(wine))


def waits(limit=timeouts.RUN):
    """What a test can wait on, in turn, that makes a prefix of its own and
    a marker_run there whose run has `limit`: for discover.waits_on."""
    return (*winelib.WinePrefix.WAITS, timeouts.START, limit, timeouts.REAP)
