"""The tool on a console, as a user sees it: the messages on the screen, the
wait for one key, the keys that end it and the exit status after them.

Wine gives the program a console on the terminal that tmux provides. Every
case has a Wine prefix of its own, so cases can run side by side.
"""

import time
import unittest

import harness
from terminal import TerminalSession, transcript_lines

# Long enough for a tool that does not wait for the key to have ended.
STILL_WAITING = 3.0
# A key ends the wait at once; this only allows for a slow machine.
KEY_TO_EXIT = 5.0


class KeyWait(unittest.TestCase):

    def assert_clean_screen(self, session):
        """The seven messages and nothing else: no echo of the key, no
        stray characters of an escape sequence."""
        self.assertEqual(session.screen(), transcript_lines())

    def test_messages_shown_then_waits_for_a_key(self):
        with harness.prefix("e2e-screen") as wine, TerminalSession(wine) as session:
            session.wait_for("Please press any key to continue ...")
            self.assert_clean_screen(session)
            time.sleep(STILL_WAITING)
            self.assertIsNone(session.status(), "the tool ended without a key")
            session.send("q")
            status, _ = session.wait_exit()
            self.assertEqual(status, 0)

    def test_keys_that_end_the_wait(self):
        # Each row is one run: a name, and what tmux is told to type. Wine's
        # terminal console reads Home in xterm's encoding only, so that one
        # is typed as bytes; it hands a lone Esc over as the key without its
        # character 27. Ctrl+C is a row too, and must end the run with status
        # 0. (Wine's terminal stays a signal source even in raw mode: Ctrl+C
        # arrives as SIGINT, which fails the pending console read, rather
        # than as the character 3 that Windows would hand over.)
        keys = [("letter", ["x"]), ("digit", ["7"]), ("Space", ["Space"]),
                ("Enter", ["Enter"]), ("Esc", ["Escape"]), ("Tab", ["Tab"]),
                ("Backspace", ["BSpace"]),
                ("F1", ["F1"]), ("F12", ["F12"]), ("Up", ["Up"]), ("Left", ["Left"]),
                ("Home", ["-l", "\x1b[H"]), ("PageDown", ["PageDown"]),
                ("Delete", ["Delete"]), ("Ctrl+A", ["C-a"]), ("Ctrl+C", ["C-c"])]
        with harness.prefix("e2e-keys") as wine:
            for name, typed in keys:
                with self.subTest(key=name), TerminalSession(wine) as session:
                    session.wait_for("Please press any key to continue ...")
                    session.wait_until_reading()
                    sent = time.monotonic()
                    session.send(*typed)
                    status, ended = session.wait_exit(timeout=30)
                    self.assertEqual(status, 0)
                    self.assertLess(ended - sent, KEY_TO_EXIT)
                    self.assert_clean_screen(session)

    def test_input_from_a_file_does_not_end_the_wait(self):
        # The key comes from the console: what standard input holds is no
        # key press, not even a whole line of it. Wine gives a program whose
        # standard input is not the terminal no console input at all, so
        # the redirection is made inside the console, by cmd.
        keys = harness.output_path("e2e-stdin.txt")
        keys.write_bytes(b"y\r\nyes\r\n")
        with harness.prefix("e2e-stdin") as wine, TerminalSession(
                wine, windows_redirect="< " + harness.windows_path(keys)) as session:
            session.wait_for("Please press any key to continue ...")
            time.sleep(STILL_WAITING)
            self.assertIsNone(session.status(), "standard input ended the wait")
            session.send("x")
            status, _ = session.wait_exit()
            self.assertEqual(status, 0)
            self.assert_clean_screen(session)

    def test_output_to_a_file_arrives_after_the_key(self):
        out = harness.output_path("e2e-stdout.txt")
        if out.exists():
            out.unlink()
        with harness.prefix("e2e-stdout") as wine, \
                TerminalSession(wine, redirect="> '%s'" % out) as session:
            # Nothing on the screen says when the wait has begun, so the
            # terminal's mode does.
            session.wait_until_reading(timeout=120)
            time.sleep(STILL_WAITING)
            self.assertIsNone(session.status(), "the tool ended without a key")
            self.assertEqual(out.read_bytes(), b"", "output written before the key")
            session.send("x")
            status, _ = session.wait_exit()
            self.assertEqual(status, 0)
            self.assertEqual(out.read_bytes(), harness.TRANSCRIPT)
            self.assertEqual(session.screen(), [], "messages shown on the screen")


class KeysDuringTheRemovalLoop(unittest.TestCase):
    """A marker that can't be removed keeps the loop going for about 30 s."""

    def start(self, name):
        wine = self.enterContext(harness.prefix(name))
        wine.marker.mkdir()
        session = self.enterContext(TerminalSession(wine))
        return wine, session, session.wait_for("Program start")

    def test_key_typed_during_the_loop_ends_the_wait_at_once(self):
        wine, session, start = self.start("e2e-early-key")
        time.sleep(1.0)
        self.assertIsNone(session.status())
        session.send("z")
        end = session.wait_for("Program end", timeout=90)
        status, ended = session.wait_exit(timeout=30)
        self.assertEqual(status, 0)
        self.assertGreaterEqual(end - start, 28, "the key cut the loop short")
        self.assertLess(ended - end, KEY_TO_EXIT, "the queued key did not end the wait")
        # Until a program asks for raw input, Wine leaves the terminal in
        # its cooked mode, which echoes the key as it is typed (a Windows
        # console would not). "z" is in none of the messages, so its echo
        # can be told apart and dropped; the key wait must show nothing more.
        self.assertEqual([line.replace("z", "", 1) for line in session.screen()],
                         transcript_lines())
        self.assertEqual(sum(line.count("z") for line in session.screen()), 1)
        self.assertTrue(wine.marker.is_dir())

    def test_ctrl_c_during_the_loop_ends_the_run_there(self):
        # Before the key wait the console is as Windows set it up, and the
        # tool installs no handler: an interrupt ends the process.
        wine, session, start = self.start("e2e-early-ctrl-c")
        time.sleep(1.0)
        self.assertIsNone(session.status())
        session.send("C-c")
        _, ended = session.wait_exit(timeout=15)
        self.assertLess(ended - start, 10, "the loop went on after Ctrl+C")
        self.assertNotIn("Program end", session.screen())
        self.assertTrue(wine.marker.is_dir())


if __name__ == "__main__":
    unittest.main()
