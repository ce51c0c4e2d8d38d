"""Timestamps as make dist takes them: every answer is checked as data
before it goes into the signature, a wrong one (a token for another hash,
an authority no root vouches for, an answer that grants nothing) is passed
over for the next server with a line saying why, and when none gives one
nothing goes out and the run says how to try again. A token release whose
first server is wrong still logs in once. No timestamp server warns that
the signature ends with the certificate. make dist-check asks each server
once and signs nothing."""

import contextlib
import functools
import re
import time
import unittest
from unittest import mock

from harness import paths, timeouts
from house import discover
from release import limits, signature, timestamps

import make_signed_release
import signing_fixture as fixture
import test_token

CTEST_LABELS = ("release", "token")
# A PKI of two roots, then a release or two per row, one after another.
CTEST_TIMEOUT = timeouts.outer(10 * timeouts.COMMAND, 12 * timeouts.RELEASE)

GOOD = "a good server"
# Each way a server can answer wrongly: whether a root is given, the
# servers in turn, and the line the release says of the first (released
# when a good server follows), or of the last (refused when none does).
ROWS = {
    "a token for another hash, no root given": (
        False, ("wrong hash",),
        r"gave no usable timestamp: its timestamp does not verify: it is a timestamp of other "
        r"data: its imprint is not the digest of this signature"),
    "a token for another hash, then a good server": (
        True, ("wrong hash", GOOD),
        r"gave no usable timestamp: its timestamp does not verify: it is a timestamp of other "
        r"data"),
    "an authority of another root, then a good server": (
        True, ("another root's", GOOD),
        r'gave no usable timestamp: its timestamp does not verify: the chain ends in "CN = '
        r'Dunmarro Test CA", a root that is not the one given'),
    "an answer that grants nothing, then a good server": (
        True, ("rejecting", GOOD),
        r"gave no usable timestamp: it refused: rejection: no timestamps today"),
    "an HTTP error, then a good server": (
        True, ("failing", GOOD), r"gave no timestamp \(HTTP 503 "),
}


# Time for every round of the servers and their pauses between, with room
# to spare: the rounds are counted, not timed, and on a busy machine each
# answer may take a second (given just the pauses' time, a suite in a busy
# Debian 13 root made two rounds of three).
LIMIT = int(timeouts.COMMAND)


class TimestampAnswers(unittest.TestCase):

    def setUp(self):
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)
        self.tmp = self.stack.enter_context(fixture.scratch("timestamps"))
        self.logs = fixture.Logs.of(self)
        self.pki = fixture.PKI(self.tmp / "pki", self.logs, intermediate=True)

    @functools.cached_property
    def another_pki(self):
        return fixture.PKI(self.tmp / "another-pki", self.logs)

    def server(self, kind):
        makers = {
            GOOD: lambda: fixture.timestamp_server(self.pki, self.logs),
            "wrong hash": lambda: fixture.wrong_hash_server(self.pki, self.logs),
            "another root's": lambda: fixture.timestamp_server(self.another_pki, self.logs),
            "rejecting": fixture.rejecting_timestamp_server,
            "failing": fixture.failing_timestamp_server,
        }
        return self.stack.enter_context(makers[kind]())

    @discover.rows(ROWS)
    def test_a_wrong_answer_is_passed_over_and_never_published(self):
        for name in discover.selected(ROWS):
            rooted, kinds, said = ROWS[name]
            with self.subTest(name):
                servers = [self.server(kind) for kind in kinds]
                urls = [url for _, url in servers]
                dist = self.tmp / re.sub(r"\W+", "-", name) / "dist"
                before = make_signed_release.release_before(dist)
                settings = dict(SIGN_PKCS12=self.pki.signer(),
                                SIGN_PASSWORD_FILE=self.pki.password_file,
                                SIGN_TIMESTAMP_URL=" ".join(urls),
                                SIGN_TIMESTAMP_TIMEOUT=LIMIT)
                if rooted:
                    settings["SIGN_CA_FILE"] = self.pki.root_cert
                # In this process: the rule is the timestamps', not the
                # command line's.
                result = fixture.release_here(["dist", paths.tool(), dist],
                                              fixture.dist_env(self.tmp, **settings))
                first = rf"the timestamp server {re.escape(urls[0])} " + said
                if GOOD in kinds:
                    self.assertEqual(result.returncode, 0, result.output)
                    self.assertRegex(result.stderr, rf"(?m)^sign: {first}.*; trying the next one, "
                                                    rf"{re.escape(urls[1])}$")
                    self.assertIn(f"timestamped by {urls[1]}", result.stdout)
                    self.assertNotIn("no timestamp server", result.output)
                    self.assertEqual(servers[1][0].queries, 1)
                    checked = fixture.verify(dist / "Dunmarro.exe", self.pki.root_cert, self.logs,
                                             timestamp=True)
                    self.assertEqual(checked.returncode, 0, checked.output)
                    self.assertIn("Timestamp Server Signature verification: ok", checked.stdout)
                else:
                    self.assertEqual(result.returncode, 1, result.output)
                    self.assertRegex(result.stderr, rf"(?m)^sign: {first}; asking it again in "
                                                    rf"{limits.TIMESTAMP_ROUND_PAUSE:g} seconds$")
                    self.assertRegex(result.stderr, rf"(?m)^dist: the timestamp server "
                                                    rf"{re.escape(urls[0])} .*nothing was "
                                                    r"released;.* run it when the servers answer")
                    self.assertEqual(fixture.snapshot(dist), before)
                    # Asked again after each pause, within the time allowed:
                    # three rounds, as RELEASING.md has it (not read from the
                    # module, which a change there would carry along).
                    self.assertEqual(servers[0][0].queries, 3)

    def test_a_signature_without_a_timestamp_server_says_when_it_ends(self):
        dist = self.tmp / "dist"
        result = fixture.run_dist(paths.tool(), dist, fixture.dist_env(
            self.tmp, SIGN_PKCS12=self.pki.signer(), SIGN_PASSWORD_FILE=self.pki.password_file,
            SIGN_TIMESTAMP_URL=""), self.logs)
        self.assertEqual(result.returncode, 0, result.output)
        self.assertRegex(result.stderr, r"(?m)^sign: no timestamp server \(SIGN_TIMESTAMP_URL\): "
                                        r"the signature ends with the certificate, on \w+ ")
        self.assertIsNone(signature.read((dist / "Dunmarro.exe").read_bytes()).timestamp)

    def test_a_timestamp_that_changes_the_image_is_not_released(self):
        # The timestamp goes in by writing the certificate table anew: a
        # fault there that changed any byte the signature covers must stop
        # the release, though the signature was made over the right bytes.
        real = timestamps.attach

        def attach_changing_a_byte(data, token):
            stamped = bytearray(real(data, token))
            stamped[0x4E] ^= 1  # in the DOS stub's words
            return bytes(stamped)

        server, url = self.server(GOOD)
        dist = self.tmp / "changed" / "dist"
        before = make_signed_release.release_before(dist)
        tmpdir = self.tmp / "tmpdir"
        tmpdir.mkdir()
        with mock.patch.object(timestamps, "attach", attach_changing_a_byte):
            result = fixture.release_here(["dist", paths.tool(), dist], fixture.dist_env(
                tmpdir, SIGN_PKCS12=self.pki.signer(), SIGN_PASSWORD_FILE=self.pki.password_file,
                SIGN_TIMESTAMP_URL=url))
        self.assertEqual((result.returncode, result.stdout, result.stderr.splitlines()[-1:]),
                         (1, "", [f"dist: the timestamped file is not {paths.tool()} plus a "
                                  "signature"]), result.output)
        self.assertEqual(server.queries, 1)
        self.assertEqual(fixture.snapshot(dist), before)
        self.assertEqual(list(tmpdir.iterdir()), [])


class AnswersRead(unittest.TestCase):
    """What a server sends, read as data before anything else is asked of
    it: an answer that is no timestamp response, or grants nothing, is
    said so, and told apart from a server that gave no answer at all."""

    def test_each_answer_that_holds_no_token_is_said_in_its_words(self):
        granted_empty = timestamps.Answer({"status": {"status": "granted"}}).dump()
        refused = timestamps.Answer({"status": {"status": "rejection",
                                                "status_string": ["not today"]}}).dump()
        for name, data, reason in (
                ("bytes of no structure", b"<html>busy</html>",
                 r"^its answer is not a timestamp response \(.+\)$"),
                ("a grant that holds no token", granted_empty, r"^its answer holds no token$"),
                ("a refusal with its words", refused, r"^it refused: rejection: not today$")):
            with self.subTest(name):
                with self.assertRaisesRegex(timestamps.NoTimestamp, reason) as raised:
                    timestamps.answer_token(data, b"signature", 1, None)
                self.assertRegex(timestamps._failure("URL", raised.exception, 5),
                                 r"^the timestamp server URL gave no usable timestamp: "
                                 + reason.lstrip("^"))

    def test_a_server_that_did_not_answer_is_told_apart(self):
        for error, line in (
                (TimeoutError(), "the timestamp server URL did not answer within 5 seconds"),
                (timestamps.NoTimestamp("Connection refused"),
                 "the timestamp server URL gave no timestamp (Connection refused)")):
            with self.subTest(line):
                self.assertEqual(timestamps._failure("URL", error, 5), line)


class TokenReleaseWithAWrongFirstServer(unittest.TestCase):
    """On a token: the wrong first server costs no second login."""

    def test_one_login_and_the_second_servers_timestamp(self):
        with test_token.Setting(self, "token-wrong-first") as s:
            server, wrong = s.enter_context(fixture.wrong_hash_server(s.pki, s.logs))
            dist = s.tmp / "dist"
            started = time.monotonic()
            result = s.release(dist, s.token_settings(SIGN_TIMESTAMP_URL=f"{wrong} {s.tsa_url}"))
            took = time.monotonic() - started
            self.assertEqual(result.returncode, 0, result.output)
            self.assertIn(f"timestamped by {s.tsa_url}", result.stdout)
            self.assertEqual((server.queries, s.tsa.queries), (1, 1))
            self.assertEqual(s.token.logins(), ["CKR_OK"])
            self.assertLess(took, timeouts.PROMPT_RELEASE)


class DryRun(unittest.TestCase):
    """make dist-check: the token looked at without a login, the chain
    checked, each server asked once, its answer checked; nothing signed."""

    def test_checks_everything_and_signs_nothing(self):
        with test_token.Setting(self, "dry-run") as s:
            server, wrong = s.enter_context(fixture.wrong_hash_server(s.pki, s.logs))
            for name, urls, status, said in (
                    ("no server", [], 0,
                     r"no timestamp server \(SIGN_TIMESTAMP_URL\): the signature would end with "
                     r"the certificate, on \w+ "),
                    ("good servers", [s.tsa_url], 0,
                     rf"the timestamp server {re.escape(s.tsa_url)} gives a timestamp that "
                     r"verifies"),
                    ("a wrong server", [wrong, s.tsa_url], 1,
                     rf"the timestamp server {re.escape(wrong)} gave no usable timestamp: its "
                     r"timestamp does not verify: it is a timestamp of other data")):
                with self.subTest(name):
                    settings = s.token_settings(SIGN_TIMESTAMP_URL=" ".join(urls))
                    env = fixture.dist_env(s.tmpdir, **settings)
                    env.update(s.token.env(True))
                    result = fixture.release_here(["dist-check"], fixture.release_env(env))
                    self.assertEqual(result.returncode, status, result.output)
                    self.assertRegex(result.stdout, rf"(?m)^dist-check: {said}")
                    if urls:
                        self.assertNotIn("no timestamp server", result.output)
                    self.assertRegex(result.stdout, r'(?m)^dist-check: its chain verifies '
                                                    r'against "CN = Dunmarro Test CA"')
                    self.assertIn("not logged in to", result.stdout)
                    self.assertRegex(result.stdout, r"(?m)^dist-check: nothing was signed")
            self.assertEqual(s.token.logins(), [])
            self.assertEqual(s.tsa.queries, 2)
            self.assertEqual(list(s.tmpdir.iterdir()), [])


if __name__ == "__main__":
    unittest.main()
