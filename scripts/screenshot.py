"""Takes the README's picture of the tool: Dunmarro.exe double-clicked on
64-bit Windows, in its console window at the key prompt. A real run under
Wine, on an X server of its own, with the window on a Wine desktop that
draws its frame as Windows does.

    make screenshot       (writes build/windows/console-window.png, for a look)
    make screenshot SCREENSHOT=docs/console-window.png   (the README's own)
"""

import shutil
import sys
import time

from harness import paths, timeouts, wine as winelib
from harness.consoles import WindowConsole
from harness.product import PROMPT

# Where a user might have put it; the window's title shows the path.
FOLDER = "Dunmarro"
# The symbols on the title bar's buttons.
CAPTION_FONT = "/usr/share/wine/fonts/marlett.ttf"


def main(out):
    tool = paths.tool()
    with winelib.WinePrefix("screenshot", "win64") as wine:
        folder = wine.path / "drive_c" / FOLDER
        folder.mkdir()
        shutil.copy(tool, folder / tool.name)
        shutil.copy(CAPTION_FONT, wine.windows_dir / "Fonts")
        with WindowConsole(wine, program=f"C:\\{FOLDER}\\{tool.name}",
                           desktop=(800, 500), input_mode=None) as window:
            window.wait_for(PROMPT)
            # The buffer holds the text before the window has painted it.
            time.sleep(timeouts.PAINT)
            window.picture(out)
            window.key("x")
            status = window.wait_exit().status
    if status != 0:
        sys.exit(f"screenshot: the tool exited with {status}")
    print(f"screenshot: {out}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: screenshot.py PNG")
    main(sys.argv[1])
