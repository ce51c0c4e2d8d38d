"""Watches the Windows directory from the Linux side with inotify, so the
marker's fate is counted by the file system rather than taken from the tool.

Under Wine, each DeleteFile opens the entry before it removes it (or fails
to), while a FindFirstFile probe only lists the directory; so the OPEN events
on the marker count the delete attempts, and DELETE events count the
removals.
"""

import subprocess
import threading

from . import timeouts


class MarkerWatch:
    """Records inotify events on one name in one directory.

    `on_delete`, when given, is called (in the watcher's thread) each time the
    name is removed, as another process reacting to the removal would.
    """

    def __init__(self, directory, name, on_delete=None):
        self.name = name
        self.on_delete = on_delete
        self.events = []
        self._lock = threading.Lock()
        self._proc = subprocess.Popen(
            ["inotifywait", "-m", "--format", "%e %f", str(directory)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True)
        # inotifywait says so on standard error once its watch is in place;
        # events before that would be missed.
        for line in self._proc.stderr:
            if "Watches established" in line:
                break
        else:
            raise RuntimeError("inotifywait did not start")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self._proc.stdout:
            kinds, _, name = line.rstrip("\n").partition(" ")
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
        self._proc.terminate()
        self._proc.wait(timeout=timeouts.COMMAND)
        self._thread.join(timeout=timeouts.COMMAND)
        self._proc.stdout.close()
        self._proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
