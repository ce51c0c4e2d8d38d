"""Takes the README's picture of the tool: Dunmarro.exe double-clicked on
64-bit Windows, in its console window at the key prompt. A real run under
Wine, on an X server of its own, with the window on a Wine desktop that
draws its frame as Windows does.

    make screenshot       (writes docs/console-window.png)
"""

import shutil
import sys
import time

import harness
from window import WindowConsole

PROMPT = "Please press any key to continue ..."
# Where a user might have put it; the window's title shows the path.
FOLDER = "Dunmarro"
PAINT_SECONDS = 2.0
# The symbols on the title bar's buttons.
CAPTION_FONT = "/usr/share/wine/fonts/marlett.ttf"


def main(out):
    with harness.WinePrefix("screenshot", "win64") as wine:
        folder = wine.path / "drive_c" / FOLDER
        folder.mkdir()
        shutil.copy(harness.TOOL, folder / harness.TOOL.name)
        shutil.copy(CAPTION_FONT, wine.windows_dir / "Fonts")
        command = f"C:\\{FOLDER}\\{harness.TOOL.name}"
        with WindowConsole(wine, command=command, desktop=(800, 500)) as window:
            window.wait_for(PROMPT)
            # The buffer holds the text before the window has painted it.
            time.sleep(PAINT_SECONDS)
            window.picture(out)
            window.keys("x")
            status, _ = window.wait_exit()
    if status != 0:
        sys.exit(f"screenshot: the tool exited with {status}")
    print(f"screenshot: {out}")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs/console-window.png")
