"""The release files: what ships is the executable the tests ran, with a
build-info that is true of the machine that built it, and `make dist` hands
the signing settings to the script that writes them, and to nothing else:
the suite it runs first takes none of them."""

import hashlib
import os
import pathlib
import platform
import re
import sys
import unittest

from debian import deb822

from harness import paths, timeouts
from house import discover
from release import publish

import signing_fixture as fixture

CTEST_LABELS = ("release",)


class ReleaseFiles(unittest.TestCase):
    def test_shipped_file_is_the_tested_executable_and_its_checksum_verifies(self):
        tool = paths.tool()
        logs = fixture.Logs.of(self)
        with fixture.scratch("dist") as tmp:
            out = tmp / "dist"
            # Signing settings of a maintainer's `make dist` must not reach
            # this release.
            result = fixture.run_dist(tool, out, fixture.dist_env(tmp), logs)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("unsigned", result.stdout, "an unsigned release must say so")
            # SHA256SUMS, the toolchain, and what an unsigned file costs.
            sums_text = (out / "SHA256SUMS").read_text()
            self.assertTrue(result.stdout.startswith(sums_text), result.stdout)
            told = result.stdout[len(sums_text):].splitlines()
            self.assertEqual(len(told), 2, told)
            self.assertRegex(told[0], rf"^dist: {out}/Dunmarro\.buildinfo names its toolchain: "
                                      r"Debian \S+ \(\w+\) with g\+\+-mingw-w64-i686-\w+ \S+")
            self.assertEqual(told[1], f"dist: {out}/Dunmarro.exe is unsigned: Windows will show "
                                      "its publisher as \"Unknown\" (make dist SIGN_PKCS12=FILE "
                                      "SIGN_PASSWORD_FILE=FILE, or a token's SIGN_PKCS11_MODULE, "
                                      "SIGN_KEY, SIGN_CERTS and SIGN_PIN_FILE, signs it)")
            shipped = (out / "Dunmarro.exe").read_bytes()
            self.assertEqual(shipped, tool.read_bytes())
            self.assertEqual(sorted(p.name for p in out.iterdir()),
                             ["Dunmarro.buildinfo", "Dunmarro.exe", "SHA256SUMS"])
            sums = {name: hashlib.sha256((out / name).read_bytes()).hexdigest()
                    for name in ("Dunmarro.exe", "Dunmarro.buildinfo")}
            self.assertEqual((out / "SHA256SUMS").read_text(),
                             "".join(f"{digest}  {name}\n" for name, digest in sums.items()))
            fixture.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], logs, cwd=out)

            for name in ("Dunmarro.exe", "Dunmarro.buildinfo"):
                with self.subTest(damaged=name):
                    original = (out / name).read_bytes()
                    (out / name).write_bytes(original[:-1] + bytes([original[-1] ^ 1]))
                    check = fixture.run(["sha256sum", "--check", "--quiet", "SHA256SUMS"], logs,
                                        cwd=out, check=False)
                    (out / name).write_bytes(original)
                    self.assertNotEqual(check.returncode, 0, "a damaged download must not verify")
            self.assertEqual(sorted(p.name for p in tmp.iterdir()), ["dist"],
                             "the staging directory is left behind")


def version_h():
    """The version as cleanup/version.h writes it down: "1.0.0.0"."""
    text = (paths.SOURCE_DIR / "cleanup" / "version.h").read_text()
    return ".".join(re.search(rf"^#define DUNMARRO_VERSION_{part} (\d+)$", text, re.M)[1]
                    for part in ("MAJOR", "MINOR", "PATCH", "BUILD"))


def installed():
    """dpkg's status file as data: {package: (version, architecture,
    multi-arch)} of every installed package."""
    found = {}
    with open("/var/lib/dpkg/status", encoding="utf-8") as file:
        for paragraph in deb822.Deb822.iter_paragraphs(file, use_apt_pkg=False):
            if paragraph.get("Status", "").endswith(" installed"):
                found.setdefault(paragraph["Package"], []).append(
                    (paragraph["Version"], paragraph["Architecture"],
                     paragraph.get("Multi-Arch")))
    return found


# Debian's names of the machine architectures a build may run on.
DEBIAN_ARCHITECTURE = {"x86_64": "amd64", "aarch64": "arm64", "i686": "i386",
                       "armv7l": "armhf", "ppc64le": "ppc64el", "s390x": "s390x",
                       "riscv64": "riscv64"}


class BuildInfo(unittest.TestCase):
    """dist/Dunmarro.buildinfo names what the release was made with, each
    field as this machine has it, read here from its own records as data:
    os-release, dpkg's status, the image's own GCC marks, git."""

    @classmethod
    def setUpClass(cls):
        cls.logs = fixture.Logs.of(cls)
        cls.tmp = cls.enterClassContext(fixture.scratch("buildinfo"))
        cls.texts = []
        for n in (1, 2):
            out = cls.tmp / f"dist{n}"
            result = fixture.run_dist(paths.tool(), out, fixture.dist_env(cls.tmp), cls.logs)
            if result.returncode != 0:
                raise AssertionError("the release failed: " + result.output)
            cls.texts.append((out / publish.BUILDINFO).read_bytes())
        cls.info = deb822.BuildInfo(cls.texts[0].decode())
        cls.stdout = result.stdout

    def test_two_releases_of_one_build_write_the_same_bytes(self):
        self.assertEqual(self.texts[0], self.texts[1])

    def test_it_names_the_source_and_the_bytes_a_rebuild_gives(self):
        tool = paths.tool().read_bytes()
        self.assertEqual(self.info["Format"], "1.0")
        self.assertEqual(self.info["Source"], "dunmarro")
        self.assertEqual(self.info["Version"], version_h())
        self.assertEqual(self.info["Checksums-Sha256"],
                         [{"sha256": hashlib.sha256(tool).hexdigest(), "size": str(len(tool)),
                           "name": "Dunmarro.exe"}])
        head = fixture.run(["git", "-C", paths.SOURCE_DIR, "rev-parse", "HEAD"],
                           self.logs).stdout.strip()
        changed = fixture.run(["git", "-C", paths.SOURCE_DIR, "diff", "--quiet", "HEAD", "--"],
                              self.logs, check=False).returncode != 0
        self.assertEqual(self.info["Git-Commit"], head + ("-dirty" if changed else ""))

    def test_it_names_this_machines_debian(self):
        os_release = platform.freedesktop_os_release()
        for field, key in (("Build-Os-Release-Id", "ID"),
                           ("Build-Os-Release-Version-Id", "VERSION_ID"),
                           ("Build-Os-Release-Version-Codename", "VERSION_CODENAME")):
            with self.subTest(field):
                self.assertEqual(self.info.get(field), os_release.get(key))
        self.assertEqual(self.info["Build-Architecture"], DEBIAN_ARCHITECTURE[os.uname().machine])
        self.assertIn(f"{os_release['VERSION_ID']} ({os_release['VERSION_CODENAME']}) with "
                      f"g++-mingw-w64-i686-", self.stdout, "make dist names the toolchain")

    def test_each_package_is_named_at_its_installed_version(self):
        status = installed()
        named = []
        for alternatives in self.info.relations["installed-build-depends"]:
            self.assertEqual(len(alternatives), 1, alternatives)
            package = alternatives[0]
            name, arch = package["name"], package["archqual"]
            named.append((name, arch))
            with self.subTest(name, arch=arch):
                operator, version = package["version"]
                self.assertEqual(operator, "=")
                if arch:
                    # name:arch: dpkg has it for several architectures at once.
                    self.assertIn((version, arch, "same"), status[name])
                else:
                    self.assertEqual([(v, multi) for v, _, multi in status[name]],
                                     [(version, status[name][0][2])])
                    self.assertNotEqual(status[name][0][2], "same")
        for name in ("binutils-mingw-w64-i686", "mingw-w64-i686-dev", "mingw-w64-common",
                     "gcc-mingw-w64-base", "cmake", "wine", "wine32", "wine64", "libwine"):
            # Each architecture it is installed for.
            for _, arch, multi in status.get(name, ()):
                with self.subTest(name, arch=arch):
                    self.assertIn((name, arch if multi == "same" else None), named)
        self.assertIn(("binutils-mingw-w64-i686", None), named)

    def test_the_compiler_named_is_the_one_that_made_the_image(self):
        # Each object GCC compiles carries "GCC: (GNU) 12-win32", its
        # version and threading flavour. The runtime's objects carry the
        # GCC Debian built them with, which may be an older one (Debian 13's
        # MinGW-w64 runtime: 13, its compiler: 14): the newest is ours.
        marks = set(re.findall(rb"GCC: \(GNU\) (\d+)-(win32|posix)\0",
                               paths.tool().read_bytes()))
        self.assertEqual(len({flavour for _, flavour in marks}), 1, marks)
        major, flavour = max(marks, key=lambda mark: int(mark[0]))
        package = f"g++-mingw-w64-i686-{flavour.decode()}"
        compiler = pathlib.Path("/usr/bin/i686-w64-mingw32-g++").resolve()
        self.assertEqual(self.info["Build-Compiler"], f"{compiler} ({package})")
        versions = {p[0]["name"]: p[0]["version"][1]
                    for p in self.info.relations["installed-build-depends"]}
        self.assertRegex(versions[package], rf"^{major.decode()}\.")
        self.assertIn(f"gcc-mingw-w64-i686-{flavour.decode()}", versions)
        other = "posix" if flavour == b"win32" else "win32"
        self.assertNotIn(f"g++-mingw-w64-i686-{other}", versions,
                         "the compiler the build did not run is named")


class CommandLine(unittest.TestCase):
    """The release program asked wrongly says how to ask, status 2; a
    release it cannot make is one line, status 1, and nothing is made."""

    def test_each_wrong_way_of_asking_is_one_line(self):
        logs = fixture.Logs.of(self)
        with fixture.scratch("command-line") as tmp:
            missing = tmp / "nowhere.exe"
            for name, args, status, line in (
                    ("no command", [], 2,
                     "usage: python3 -m release dist EXE DIR | dist-check | check FILE BUILT"),
                    ("an unknown command", ["publish", "x"], 2,
                     "usage: python3 -m release dist EXE DIR | dist-check | check FILE BUILT"),
                    ("dist without its directory", ["dist", paths.tool()], 2,
                     "usage: python3 -m release dist EXE DIR"),
                    ("check with nothing to check", ["check"], 2,
                     "usage: python3 -m release check FILE BUILT"),
                    ("no executable", ["dist", missing, tmp / "dist"], 1,
                     f"dist: no executable at {missing}"),
            ):
                with self.subTest(name):
                    result = fixture.run(fixture.release_argv(*args), logs,
                                         env=fixture.release_env(fixture.dist_env(tmp)),
                                         check=False)
                    self.assertEqual(result.returncode, status, result.output)
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(result.stderr.strip(), line)
            self.assertEqual(sorted(p.name for p in tmp.iterdir()), [],
                             "a release that was refused made something")

    def test_dist_check_with_nothing_to_sign_says_the_release_would_be_unsigned(self):
        with fixture.scratch("dist-check") as tmp:
            result = fixture.release_here(["dist-check"], fixture.dist_env(tmp))
            self.assertEqual((result.returncode, result.stdout, result.stderr),
                             (0, "dist-check: no signing setting given: make dist would release "
                                 "Dunmarro.exe unsigned\n", ""))
            self.assertEqual(list(tmp.iterdir()), [])


# The release program's command line run in a Python of its own, then the
# modules that run loaded, on a line of their own.
_LOADED_BY = """
import runpy, sys
sys.argv = ["release", *sys.argv[1:]]
try:
    runpy.run_module("release", run_name="__main__", alter_sys=True)
except SystemExit as end:
    print("status", end.code, "loaded:", " ".join(sorted(sys.modules)))
"""
# What signs and verifies: the heaviest imports of the release program.
_SIGNING_MODULES = {"cryptography", "asn1crypto", "pefile", "PyKCS11", "release.signing",
                    "release.signature", "release.token"}


class ImportsOfACommand(unittest.TestCase):
    """Each command imports what it needs when it needs it: a run that
    signs nothing loads none of the signing's libraries (each a tenth of a
    second of a run that needs none of it)."""

    def test_a_command_that_signs_nothing_loads_nothing_of_the_signing(self):
        logs = fixture.Logs.of(self)
        with fixture.scratch("imports") as tmp:
            for name, args, status, unloaded in (
                    ("dist-check with nothing to sign", ["dist-check"], 0, _SIGNING_MODULES),
                    ("a command asked wrongly", ["check"], 2,
                     {*_SIGNING_MODULES, "release.check", "release.settings", "release.publish",
                      "supervise.process"}),
                    ("a timeout refused", ["dist-check"], 1, _SIGNING_MODULES)):
                with self.subTest(name):
                    env = fixture.dist_env(tmp, **({"SIGN_TIMESTAMP_TIMEOUT": "0"}
                                                   if status == 1 else {}))
                    result = fixture.run([sys.executable, "-B", "-c", _LOADED_BY, *args], logs,
                                         env=fixture.release_env(env), check=False)
                    self.assertEqual(result.returncode, 0, result.output)
                    words = result.stdout.splitlines()[-1].split()
                    self.assertEqual(words[:3], ["status", str(status), "loaded:"], result.output)
                    loaded = set(words[3:])
                    top = {module.split(".")[0] for module in loaded} | loaded
                    self.assertEqual(sorted(top & unloaded), [], result.output)
                    self.assertIn("release.signals", loaded)


class ErrorsOfARun(unittest.TestCase):
    """What goes wrong in a run that is not a refusal of its own: a program
    that failed or hung, in the first line of its words, and a file that
    could not be read or written, by its name; both status 1 with nothing
    released. Anything else is a fault of the program's, and not hidden.
    Injected where the release publishes, in this process."""

    def test_each_error_is_one_line_and_status_1_or_goes_up(self):
        from unittest import mock
        from supervise import process as programs
        from release import publish as publishing
        for name, error, line in (
                ("a program that failed", programs.Failed("git ended with status 128\nits log"),
                 "dist: git ended with status 128"),
                ("a program that hung", programs.Hung("git did not end within 60 seconds\nlog"),
                 "dist: git did not end within 60 seconds"),
                ("a file that cannot be written",
                 PermissionError(13, "Permission denied", "/released/SHA256SUMS"),
                 "dist: [Errno 13] Permission denied: '/released/SHA256SUMS'"),
                ("a fault of the program's", KeyError("its own"), None)):
            with self.subTest(name), fixture.scratch("errors") as tmp, \
                    mock.patch.object(publishing, "publish", side_effect=error):
                args, env = ["dist", paths.tool(), tmp / "dist"], fixture.dist_env(tmp)
                if line is None:
                    with self.assertRaises(KeyError):
                        fixture.release_here(args, env)
                    continue
                result = fixture.release_here(args, env)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (1, "", line + "\n"))
                self.assertFalse((tmp / "dist").exists())


# A makefile whose recipe runs release tests as `make dist` runs the suite:
# with the settings of make's own command line in MAKEFLAGS and the rest of
# what make hands down. It keeps MAKEFLAGS as the tests saw it.
_SUITE_UNDER_MAKE = """\
suite:
\tprintenv MAKEFLAGS >{makeflags}
\tcd {tests} && {python} -B -m unittest -v {ids}
"""




class MakeDist(unittest.TestCase):
    """`make dist` as a maintainer types it, on a copy of the Makefile and
    the release program beside an executable, with the tests it depends on
    taken as done (make -o test)."""

    def setUp(self):
        self.logs = fixture.Logs.of(self)

    def make_dist(self, tmp, *assignments):
        tree = fixture.release_tree(tmp / "tree")
        result = fixture.run_make(tree, ["-s", "-o", "test", "dist", *assignments],
                                  fixture.dist_env(tmp), self.logs)
        return result, tree / "dist" / "Dunmarro.exe"

    def test_certificate_given_on_the_command_line_signs_the_release(self):
        with fixture.scratch("make-dist") as tmp:
            pki = fixture.PKI(tmp / "pki", self.logs)
            result, exe = self.make_dist(tmp, f"SIGN_PKCS12={pki.signer()}",
                                         f"SIGN_PASSWORD_FILE={pki.password_file}")
            self.assertEqual(result.returncode, 0, result.stderr)
            verify = fixture.verify(exe, pki.ca_cert, self.logs)
            self.assertEqual(verify.returncode, 0, verify.output)
            self.assertNotIn(fixture.PASSPHRASE, result.stdout + result.stderr)

    def test_without_a_certificate_the_release_is_unsigned_and_says_so(self):
        with fixture.scratch("make-dist") as tmp:
            result, exe = self.make_dist(tmp)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(exe.read_bytes(), paths.tool().read_bytes())
            self.assertIn("unsigned", result.stdout)

    def test_a_timestamp_url_or_timeout_make_cannot_use_is_refused_by_both_commands(self):
        fraction = "1.5"  # a value refused, not a limit of the test's
        for target, setting, line in (
                ("dist", "SIGN_TIMESTAMP_URL=file:///dev/zero",
                 "dist: SIGN_TIMESTAMP_URL: file:///dev/zero is not an http:// or https:// URL "
                 "of a timestamp server"),
                ("dist-check", f"SIGN_TIMESTAMP_TIMEOUT={fraction}",
                 f"dist-check: SIGN_TIMESTAMP_TIMEOUT={fraction} is not a whole number of "
                 "seconds above 0 (60 by default)")):
            with self.subTest(target), fixture.scratch("make-dist") as tmp:
                tree = fixture.release_tree(tmp / "tree")
                result = fixture.run_make(tree, ["-s", "-o", "test", "-o", "setup", target,
                                                 setting], fixture.dist_env(tmp), self.logs)
                self.assertEqual(result.returncode, 2, result.output)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.splitlines()[0], line)
                self.assertFalse((tree / "dist").exists())

    @discover.waits_on(timeouts.RELEASE_TESTS, 6 * timeouts.COMMAND)
    def test_the_unsigned_release_tests_pass_under_a_make_dist_with_signing_settings(self):
        # As `make dist SIGN_PKCS12=... SIGN_PASSWORD_FILE=... -j2` starts
        # the suite, with a maintainer's token settings in the environment
        # too: the releases those tests make are still unsigned.
        with fixture.scratch("make-dist-settings") as tmp:
            pki = fixture.PKI(tmp / "pki", self.logs)
            makeflags = self.logs.dir / "MAKEFLAGS"
            makefile = tmp / "suite.mk"
            makefile.write_text(_SUITE_UNDER_MAKE.format(
                makeflags=makeflags, tests=paths.SOURCE_DIR / "tests" / "release",
                python=sys.executable,
                ids=" ".join(["test_dist.ReleaseFiles",
                              "test_dist.MakeDist.test_without_a_certificate_the_release_is"
                              "_unsigned_and_says_so"])))
            env = dict(fixture.clean_env(tmp), SOFTHSM2_CONF=str(tmp / "softhsm2.conf"),
                       SIGN_TIMESTAMP_URL=fixture.refusing_url(),
                       DUNMARRO_RELEASE_OUT=str(self.logs.dir / "suite"))
            result = fixture.run(
                ["make", "-s", "-j2", "-f", makefile, "suite", f"SIGN_PKCS12={pki.signer()}",
                 f"SIGN_PASSWORD_FILE={pki.password_file}"],
                self.logs, limit=timeouts.RELEASE_TESTS, env=env, check=False)
            self.assertRegex(makeflags.read_text(), r"SIGN_PKCS12=\S+\.p12",
                             "make did not hand its settings down as make dist does")
            self.assertEqual(result.returncode, 0, result.output)
            self.assertRegex(result.stderr, r"Ran 2 tests.*\n\nOK")


if __name__ == "__main__":
    unittest.main()
