"""What the tool is, as the tests expect to see it from outside: written
here once, apart from the tool's own source, so that a change to either
shows up as a difference.

- MARKER_NAME: the reboot marker, in the Windows directory.
- MESSAGES: the seven messages, five opening and two closing, each as
  the tool prints it; START, the last opening one (the removal loop comes
  right after it), END, the first closing one, and PROMPT, the last one,
  as a console shows them.
- TRANSCRIPT: everything the tool writes, as the runtime writes it in text
  mode (CR LF line ends), which is what a file it is redirected to holds.
- ATTEMPTS: the removal loop's budget; PAUSE_MS, the pause after each
  attempt.
- transcript_lines(): the messages as a console shows them, row by row.
"""

MARKER_NAME = "GsiRbt.txt"

START = "Program start"
END = "Program end"
PROMPT = "Please press any key to continue ..."

MESSAGES = (
    "This program is used to fix USB-ADSL modem setup issue.\n",
    "The issue causes the setup program always request for rebooting system.\n",
    "** Please note this program need administrator permission!!**\n\n",
    "Application version is 1.0.0.0\n\n",
    START + "\n",
    END + "\n",
    PROMPT + "\n",
)

TRANSCRIPT = "".join(MESSAGES).replace("\n", "\r\n").encode("ascii")

# The removal loop's budget: at most this many attempts, each followed by a
# pause of PAUSE_MS milliseconds.
ATTEMPTS = 30
PAUSE_MS = 1000


def trimmed(lines):
    """Lines as a screen shows them: right-trimmed, without the blank ones
    at the bottom."""
    lines = [line.rstrip() for line in lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def transcript_lines():
    """The messages as a console shows them, line by line."""
    return trimmed("".join(MESSAGES).split("\n"))
