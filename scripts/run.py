"""Runs Dunmarro.exe under Wine the way a user meets it: a reboot marker is
planted in a Wine prefix of the project's own, the tool runs in this
terminal (press a key when it asks), and afterwards we say whether the
marker is gone.

The prefix is 64-bit, where the 32-bit tool runs under WOW64 as it does on
most users' machines; DUNMARRO_RUN_ARCH=win32 runs it on 32-bit Windows.
Each run gets a fresh clone of the tests' base prefix of that kind (hard
links, made in well under a second), so a former run leaves nothing behind
and no second full prefix is ever made.

    make run
"""

import os
import sys

from harness import paths, product, wine as winelib


def main():
    arch = os.environ.get("DUNMARRO_RUN_ARCH", "win64")
    if arch not in winelib.ARCHES:
        sys.exit(f"run: DUNMARRO_RUN_ARCH={arch}: not one of {', '.join(winelib.ARCHES)}")
    if not winelib.BasePrefix(arch).is_current():
        print(f"run: creating the {arch} base Wine prefix under {paths.WINE_DIR / 'base'} "
              "(once; this takes a while)", flush=True)
    with winelib.WinePrefix(f"run-{arch}", arch) as wine:
        wine.plant_marker()
        print(f"run: {arch} prefix {wine.path}")
        print(f"run: planted the reboot marker C:\\windows\\{product.MARKER_NAME}; "
              f"starting {paths.tool().name}\n", flush=True)
        run = wine.run_on_this_terminal()
        left = wine.marker.exists()
    print()
    if left:
        sys.exit(f"run: exit status {run.status:#x}; the reboot marker is STILL THERE")
    print(f"run: exit status {run.status:#x}; the reboot marker is gone")
    sys.exit(0 if run.status == 0 else 1)


if __name__ == "__main__":
    main()
