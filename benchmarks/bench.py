"""Prints what the tool costs: its size beside a program that does nothing,
what it imports, and under Wine, on each kind of Windows (32-bit, and 64-bit
where the tool runs under WOW64), its run time beside that program's and the
time the removal loop adds for one deletable marker. Figures, not a test:
nothing here passes or fails, though a run that fails stops it.

    make bench            (ROUNDS=N for more or fewer paired runs)
"""

import os
import statistics
import sys

import pefile

from harness import paths, wine as winelib

ROUNDS = int(os.environ.get("ROUNDS", "40"))
MARKER_ROUNDS = max(5, ROUNDS // 4)

KINDS = {"win32": "32-bit Windows", "win64": "64-bit Windows, the tool under WOW64"}


def imports(path):
    image = pefile.PE(str(path), fast_load=True)
    image.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return {entry.dll.decode(): sorted(i.name.decode() for i in entry.imports if i.name)
            for entry in getattr(image, "DIRECTORY_ENTRY_IMPORT", [])}


def timed(wine, exe):
    """The program's run time, from its process's creation to its exit, as
    the launcher measured it."""
    run = wine.run(exe, name=exe.stem)
    if run.status != 0:
        sys.exit(f"bench: {exe.name} exited with {run.status:#x} on {wine.arch}")
    return run.seconds


def bench(arch):
    """The run-time figures on one kind of Windows, in a clone of its own."""
    tool, trivial = paths.tool(), paths.program("bench_trivial")
    with winelib.WinePrefix("bench", arch) as wine:
        timed(wine, trivial)  # warm the server and the page cache
        tool_times, trivial_times = [], []
        for i in range(ROUNDS):
            # Alternate which goes first so neither always gets a warmer cache.
            pair = [(tool, tool_times), (trivial, trivial_times)]
            for exe, times in (pair if i % 2 == 0 else reversed(pair)):
                times.append(timed(wine, exe))

        plain, marked = [], []
        for _ in range(MARKER_ROUNDS):
            plain.append(timed(wine, tool))
            wine.plant_marker()
            marked.append(timed(wine, tool))
            if wine.marker.exists():
                sys.exit(f"bench: the marker was not removed on {arch}")

    tool_median = statistics.median(tool_times)
    trivial_median = statistics.median(trivial_times)
    print(f"{arch} ({KINDS[arch]}):")
    print(f"  run time under Wine, no marker, no console, median of {ROUNDS} paired runs each: "
          f"Dunmarro.exe {tool_median * 1000:.1f} ms, trivial {trivial_median * 1000:.1f} ms, "
          f"ratio {tool_median / trivial_median:.3f}")
    loop = statistics.median(m - p for m, p in zip(marked, plain))
    print(f"  time the loop adds for one deletable marker, median of {MARKER_ROUNDS} paired runs: "
          f"{loop * 1000:.1f} ms (the one-second pause, plus the delete and a second probe)")
    sys.stdout.flush()


def main():
    tool, trivial = paths.tool(), paths.program("bench_trivial")
    tool_size, trivial_size = tool.stat().st_size, trivial.stat().st_size
    print(f"size: Dunmarro.exe {tool_size} bytes; trivial console program {trivial_size} bytes; "
          f"difference {tool_size - trivial_size} bytes")
    for dll, names in imports(tool).items():
        print(f"imports from {dll} ({len(names)}): {' '.join(names)}")
    sys.stdout.flush()

    for arch in winelib.ARCHES:
        bench(arch)


if __name__ == "__main__":
    main()
