"""Makes the signed release that the release tests read, once per suite run:
the CTest fixture release.signed (tests/release/CMakeLists.txt), before any
test that declares CTEST_FIXTURES = ("release.signed",).

`make dist` as a maintainer runs it with a PKCS#12 file, a passphrase file
and a timestamp server, over a release already in place, with a stand-in
for osslsigncode, the one program it gives a file of secrets to, first on
PATH that records how it was called.
What the readers need goes to build/windows/release/signed/ (see
signing_fixture.SignedRelease); the key and the passphrase file stay in a
scratch directory that goes at the end. The one check that needs the key
itself, that none of its secret numbers reached a file, is made here while
the key is still there.
"""

import json
import shutil
import unittest

from harness import paths, timeouts

import signing_fixture as fixture

# The PKI's openssl runs, the release, the two signatures the release refuses
# and the secret check, one after another.
CTEST_TIMEOUT = timeouts.outer(timeouts.RELEASE, 12 * timeouts.COMMAND)

# A stand-in for osslsigncode, first on PATH: it records its whole argv (NUL
# between the words, RS after the last) and the mode of the directory it
# writes the signed file into, then runs the real program.
_SHIM = """#!/bin/bash
printf '%s\\0' "$(basename "$0")" "$@" >>{log}
printf '\\036' >>{log}
if [ "$(basename "$0")" = osslsigncode ]; then
  previous=
  for word in "$@"; do
    [ "$previous" = -out ] && stat -c '%a %n' "$(dirname "$word")" >>{modes}
    previous=$word
  done
fi
exec {real} "$@"
"""


def recording_path(directory, log, modes):
    """A directory with the stand-in for the signing tool that writes `log`
    and `modes`."""
    directory.mkdir()
    for name in ("osslsigncode",):
        shim = directory / name
        shim.write_text(_SHIM.format(log=log, modes=modes, real=shutil.which(name)))
        shim.chmod(0o755)
    return directory


def release_before(directory):
    """A release already in place, as a former `make dist` left it."""
    directory.mkdir(parents=True)
    (directory / "Dunmarro.exe").write_bytes(b"MZ the release before this one")
    (directory / "SHA256SUMS").write_text("0" * 64 + "  Dunmarro.exe\n")
    return fixture.snapshot(directory)


# Signatures that the release refuses to make, made straight with osslsigncode
# for the tests of what Windows' verifier says of them: name, then the
# certificate's usage and validity.
REFUSED = (("not for code signing", "server_only", fixture.USUAL),
           ("expired", "code_signing", fixture.EXPIRED))


class SignedReleaseIsMade(unittest.TestCase):

    def test_release_is_signed_and_no_secret_of_the_key_reaches_a_file(self):
        made = fixture.SignedRelease(fixture.SIGNED_DIR)
        shutil.rmtree(made.root, ignore_errors=True)
        made.root.mkdir(parents=True)
        logs = fixture.Logs.of("release.signed")
        with fixture.scratch("signed") as tmp:
            pki = fixture.PKI(tmp / "pki", logs, key_bits=fixture.RELEASE_KEY_BITS)
            recording_path(made.argv_log.parent, made.argv_log, made.modes_log)
            release_before(made.dist)
            made.tmpdir.mkdir()
            shutil.copy(paths.tool(), made.unsigned)
            shutil.copy(pki.root_cert, made.ca)
            with fixture.timestamp_server(pki, logs) as (server, url):
                env = fixture.dist_env(made.tmpdir, path_prefix=made.argv_log.parent,
                                       SIGN_PKCS12=pki.signer(),
                                       SIGN_PASSWORD_FILE=pki.password_file,
                                       SIGN_TIMESTAMP_URL=url)
                result = fixture.run_dist(made.unsigned, made.dist, env, logs)
            (made.root / "dist.stdout").write_text(result.stdout)
            (made.root / "dist.stderr").write_text(result.stderr)
            self.assertEqual(result.returncode, 0, result.stderr)

            signatures = {}
            for name, extensions, valid in REFUSED:
                p12 = pki.signer(name.replace(" ", "-"), extensions=extensions, valid=valid)
                signatures[name] = name.replace(" ", "-") + ".exe"
                fixture.osslsigncode(logs, "sign", "-pkcs12", p12,
                                     "-readpass", pki.password_file, "-h", "sha256",
                                     "-n", fixture.PROGRAM_NAME, "-in", made.unsigned,
                                     "-out", made.root / signatures[name])

            # Nothing the fixture leaves, nor any log of it, holds the
            # passphrase or any of the key's secret numbers.
            secrets = dict(pki.private_key_numbers(), passphrase=fixture.PASSPHRASE.encode())
            for path in [*made.root.rglob("*"), *logs.dir.rglob("*")]:
                if not path.is_file():
                    continue
                data = path.read_bytes()
                for name, secret in secrets.items():
                    with self.subTest(file=str(path), secret=name):
                        self.assertNotIn(secret, data)
        # Written last: readers take a release without it as not made.
        made.facts_file.write_text(json.dumps(
            {"queries": server.queries, "signatures": signatures}, indent=1))


if __name__ == "__main__":
    unittest.main()
