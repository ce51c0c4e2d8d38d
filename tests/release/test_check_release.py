"""`make check-release FILE=...`: anyone can prove that a release is this
source's build. A signed release is the build with its signature taken off
and names its signer; a release with one code byte changed is told apart,
at that byte; an unsigned one is the build itself; a signature that does
not reach the root given fails, and one whose chain nobody checked has a
status of its own, naming the signer and its certificate's fingerprint.
A file that is not the build, beside a build-info of its own bytes that
names another toolchain, is not checked, and the line names both
toolchains and the command that checks it on its own; a build-info of
another file, or one that cannot be read, changes no verdict.

The statuses are the release program's (python3 -m release check): make
turns any failure into its own 2, and then says the verdict in words."""

import datetime
import hashlib
import platform
import re
import shlex
import shutil
import struct
import time
import unittest

import pefile
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from debian import deb822

from harness import paths, timeouts
from house import discover
from release import check as checking, image, publish

import signing_fixture as fixture
import test_token

CTEST_LABELS = ("release", "token", "cpu")
# The PKI, the token and one release, a signature made straight, then a
# check per file and per way of asking (some through make), one after
# another.
CTEST_TIMEOUT = timeouts.outer(12 * timeouts.COMMAND, 24 * timeouts.RELEASE)

SIGNER = test_token.SIGNER


# How a verified signature's line ends: its signer among the tests' list.
LISTED = (r", among the project's release signers \(\S*signers\.txt\); revocation not checked "
          r"\(no SIGN_CRL_FILE\)")
UTC = " UTC"


RELEASING = paths.SOURCE_DIR / "RELEASING.md"
# The download in the examples there.
DOWNLOAD = "~/Downloads/Dunmarro.exe"


def releasing_commands(title):
    """The shell commands of RELEASING.md's section `title`, as written."""
    text = RELEASING.read_text()
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return re.findall(r"^```sh\n(.*?)\n```$", text[start:end if end >= 0 else None], re.S | re.M)


# Another Debian's toolchain than the tests' machine has.
TRIXIE = ("13", "trixie")
TRIXIE_COMPILER = "14.2.0-17+27"


def rewritten(text, sha_of=None, release=None, versions=None, fields=None):
    """The build-info `text` with the SHA-256 of the file `sha_of`, its
    signature taken off; with another Debian release (version id,
    codename); with other versions of some packages {name: version}; with
    `fields` set (None: dropped)."""
    info = deb822.BuildInfo(text)
    if sha_of is not None:
        unsigned = image.without_signature(sha_of.read_bytes())
        info["Checksums-Sha256"] = [{"sha256": hashlib.sha256(unsigned).hexdigest(),
                                     "size": str(len(unsigned)), "name": "Dunmarro.exe"}]
    if release:
        info["Build-Os-Release-Version-Id"], info["Build-Os-Release-Version-Codename"] = release
    if versions:
        named = []
        for alternatives in info.relations["installed-build-depends"]:
            package = alternatives[0]
            name = package["name"] + (f":{package['archqual']}" if package["archqual"] else "")
            named.append(f"{name} (= {versions.get(package['name'], package['version'][1])})")
        info["Installed-Build-Depends"] = "\n " + ",\n ".join(named)
    for field, value in (fields or {}).items():
        if value is None:
            del info[field]
        else:
            info[field] = value
    return info.dump()


def fingerprint(pem):
    """The SHA-256 fingerprint of the certificate in `pem`, as openssl
    prints it: AB:CD:..."""
    cert = x509.load_pem_x509_certificate(pem.read_bytes())
    return cert.fingerprint(hashes.SHA256()).hex(":").upper()


def with_table_entry_length(signed, out, change):
    """A copy of `signed` whose first certificate entry claims `change`
    more bytes than it holds."""
    data = bytearray(signed.read_bytes())
    pe = pefile.PE(data=bytes(data), fast_load=True)
    at = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]].VirtualAddress
    length, = struct.unpack_from("<I", data, at)
    struct.pack_into("<I", data, at, length + change)
    out.write_bytes(data)
    return out


# A release, then a dozen checks and makes in series: on two cores the
# longest test of the suite, so it starts first.
@discover.cost(90)
class CheckRelease(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.setting = s = test_token.Setting(cls, "check-release")
        # Gone even when this set-up fails.
        cls.addClassCleanup(cls.setting.close)
        cls.dist = s.tmp / "dist"
        cls.this = fixture.source_pattern(s.logs)
        cls.before = time.time()
        result = s.release(cls.dist, s.token_settings(), spied=False)
        cls.after = time.time()
        if result.returncode != 0:
            raise AssertionError("signing failed: " + result.output)
        cls.signed = cls.dist / "Dunmarro.exe"
        cls.fingerprint = fingerprint(s.pki.dir / "token-signer.pem")
        # The project's signers, as the checks are told of them.
        cls.signers = fixture.signers_file(s.tmp / "signers.txt", s.pki.dir / "token-signer.pem")
        cls.changed, cls.changed_at = fixture.one_code_byte_changed(cls.signed,
                                                                    s.tmp / "changed.exe")
        cls.another_root = test_token.another_root(s)
        # The build with the signature of another file: one code byte
        # changed, that file signed, and the byte changed back.
        other, cls.other_at = fixture.one_code_byte_changed(paths.tool(), s.tmp / "other.exe")
        cls.other = other
        fixture.osslsigncode(s.logs, "sign", "-pkcs12", s.pki.signer(),
                             "-readpass", s.pki.password_file, "-h", "sha256",
                             "-in", other, "-out", s.tmp / "other-signed.exe")
        cls.foreign, _ = fixture.one_code_byte_changed(s.tmp / "other-signed.exe",
                                                       s.tmp / "foreign.exe")
        cls.overlong = with_table_entry_length(cls.signed, s.tmp / "overlong.exe", 8)
        cls.not_an_image = s.tmp / "notes.txt"
        cls.not_an_image.write_bytes(b"notes\n")
        # The release's build-info, and what it says of this machine's
        # toolchain (the dist tests hold it to the machine).
        cls.buildinfo = (cls.dist / publish.BUILDINFO).read_text()
        info = deb822.BuildInfo(cls.buildinfo)
        cls.compiler = re.fullmatch(r"\S+ \((\S+)\)", info["Build-Compiler"])[1]
        cls.versions = {p[0]["name"]: p[0]["version"][1]
                        for p in info.relations["installed-build-depends"]}
        os_release = platform.freedesktop_os_release()
        cls.codename = os_release["VERSION_CODENAME"]
        cls.ours = rf"\w+ {re.escape(os_release['VERSION_ID'])} \({re.escape(cls.codename)}\)"

    def check(self, file, ca_file=None, buildinfo=None, in_process=True):
        """The release program's check of `file`: a Result. In this
        process unless `in_process` is False, as the rows are about the
        verdicts; a check asked wrongly is about the command line, and
        starts it."""
        s = self.setting
        env = fixture.clean_env(s.tmpdir)
        env.pop("BUILDINFO", None)
        env["SIGNERS_FILE"] = str(self.signers)
        if ca_file:
            env["SIGN_CA_FILE"] = str(ca_file)
        if buildinfo:
            env["BUILDINFO"] = str(buildinfo)
        if in_process:
            return fixture.check_in_process(file, env)
        return fixture.run_check(file, env, s.logs)

    def beside(self, name, file, text, info_name=publish.BUILDINFO):
        """`file` as Dunmarro.exe in a directory of its own, `name`, and
        the build-info `text` beside it; by another name, in a directory of
        its own: (the file, the build-info)."""
        directory = self.setting.tmp / name
        directory.mkdir()
        shutil.copy(file, directory / "Dunmarro.exe")
        where = directory if info_name == publish.BUILDINFO else self.setting.tmp / (name + "-info")
        where.mkdir(exist_ok=True)
        info = where / info_name
        info.write_bytes(text if isinstance(text, bytes) else text.encode())
        return directory / "Dunmarro.exe", info

    def trixie(self, sha_of):
        """A build-info of `sha_of` by Debian 13's compiler."""
        return rewritten(self.buildinfo, sha_of, TRIXIE, {self.compiler: TRIXIE_COMPILER})

    def test_a_build_info_tells_another_toolchain_from_another_file(self):
        root = self.setting.pki.root_cert
        c, v = re.escape(self.compiler), re.escape(self.versions[self.compiler])
        binutils = "binutils-mingw-w64-i686"
        tool = paths.tool()
        other_at = rf"byte {self.other_at} \({self.other_at:#x}, in \.text\)"
        not_of_it = (r"; Dunmarro\.buildinfo is not of this file \(the SHA-256 it gives "
                     r"Dunmarro\.exe is another's\), and was passed over")

        def unreadable(reason):
            return rf"; Dunmarro\.buildinfo cannot be read \({reason}\), and was passed over"

        def command(codename, files, *settings):
            listed = " ".join(rf"--file {re.escape(str(f))}" for f in files)
            return (rf"sudo /usr/bin/python3 -B scripts/debian_root\.py {codename} {listed} -- "
                    rf"make check-release FILE=Dunmarro\.exe{''.join(' ' + s for s in settings)}")

        for name, file, text, info_name, ca_file, status, line in (
                ("another Debian's compiler", self.changed, self.trixie(self.changed),
                 publish.BUILDINFO, root, checking.OTHER_TOOLCHAIN,
                 lambda f, i: rf"Dunmarro\.exe is not checked here: it was built on Debian 13 "
                 rf"\(trixie\) with {c} 14\.2\.0-17\+27, this checkout's toolchain is "
                 rf"{self.ours} with {c} {v}, and its bytes with its signature taken off differ "
                 r"from this build; check it on its own toolchain: "
                 + command("trixie", (f, i, root), r"SIGN_CA_FILE=root\.pem")),
                ("the same compiler, another linker", self.other,
                 rewritten(self.buildinfo, self.other, versions={binutils: "2.40-1"}),
                 publish.BUILDINFO, None, checking.OTHER_TOOLCHAIN,
                 lambda f, i: rf"Dunmarro\.exe is not checked here: it was built on {self.ours} "
                 rf"with {c} {v}, {binutils} 2\.40-1, this checkout's toolchain is {self.ours} "
                 rf"with {c} {v}, {binutils} {re.escape(self.versions[binutils])}, and its "
                 r"bytes differ from this build; check it on its own toolchain: "
                 + command(self.codename, (f, i))),
                ("a build-info by another name, elsewhere", self.other, self.trixie(self.other),
                 "release-1.0.buildinfo", None, checking.OTHER_TOOLCHAIN,
                 lambda f, i: r"Dunmarro\.exe is not checked here: .* check it on its own "
                 r"toolchain: " + command("trixie", (f, i), r"BUILDINFO=release-1\.0\.buildinfo")),
                ("the same toolchain", self.other, rewritten(self.buildinfo, self.other),
                 publish.BUILDINFO, None, checking.NOT_THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is NOT {self.this}: it differs from the build first "
                 rf"at {other_at}"),
                ("the same toolchain under another Wine", self.other,
                 rewritten(self.buildinfo, self.other, versions={"wine": "10.0~repack-6"}),
                 publish.BUILDINFO, None, checking.NOT_THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is NOT {self.this}: it differs from the build first "
                 rf"at {other_at}"),
                ("the build, with another Debian's build-info", self.signed,
                 self.trixie(self.signed), publish.BUILDINFO, root, checking.THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is {self.this}, signed by {SIGNER} \(timestamped "
                 rf"[^)]+\), verified against {test_token.ROOT} \(SIGN_CA_FILE\){LISTED}"),
                ("the build, with another file's build-info", tool, self.trixie(self.other),
                 publish.BUILDINFO, None, checking.THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is {self.this}, unsigned{not_of_it}"),
                ("another file, with another file's build-info", self.other, self.trixie(tool),
                 publish.BUILDINFO, None, checking.NOT_THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is NOT {self.this}: it differs from the build first "
                 rf"at {other_at}{not_of_it}"),
                ("a build-info that is not text", self.other, b"Format: 1.0\n\xff\xfe\0",
                 publish.BUILDINFO, None, checking.NOT_THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is NOT {self.this}: it differs from the build first "
                 rf"at {other_at}{unreadable('it is not text')}"),
                ("a build-info without its checksum", self.other,
                 rewritten(self.trixie(self.other), fields={"Checksums-Sha256": None}),
                 publish.BUILDINFO, None, checking.NOT_THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is NOT {self.this}: it differs from the build first "
                 rf"at {other_at}"
                 + unreadable(r"it gives no SHA-256 of Dunmarro\.exe \(Checksums-Sha256\)")),
                ("a build-info without versions", self.other,
                 rewritten(self.trixie(self.other),
                           fields={"Installed-Build-Depends": "\n cmake,\n wine"}),
                 publish.BUILDINFO, None, checking.NOT_THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is NOT {self.this}: it differs from the build first "
                 rf"at {other_at}" + unreadable("its Installed-Build-Depends names a package "
                                                "without its exact version")),
                ("a build-info that is no build-info", tool, "Dunmarro 1.0.0.0\n",
                 publish.BUILDINFO, None, checking.THIS_BUILD,
                 lambda f, i: rf"Dunmarro\.exe is {self.this}, unsigned"
                 + unreadable("it has no Format field: it is no build-info")),
        ):
            with self.subTest(name):
                file_there, info = self.beside(re.sub(r"\W+", "-", name), file, text, info_name)
                given = info if info_name != publish.BUILDINFO else None
                result = self.check(file_there, ca_file, given)
                self.assertEqual(result.returncode, status, result.output)
                lines = result.stdout.splitlines()
                self.assertEqual(len(lines), 1, result.stdout)
                self.assertRegex(lines[0], "^check-release: " + line(file_there, info) + "$")

    def test_the_signed_releases_build_info_gives_the_unsigned_build(self):
        # What a rebuild gives; SHA256SUMS has the signed file's own.
        tool = paths.tool().read_bytes()
        self.assertNotEqual(self.signed.read_bytes(), tool)
        self.assertEqual(deb822.BuildInfo(self.buildinfo)["Checksums-Sha256"],
                         [{"sha256": hashlib.sha256(tool).hexdigest(), "size": str(len(tool)),
                           "name": "Dunmarro.exe"}])

    def test_each_file_is_told_in_one_line(self):
        root = self.setting.pki.root_cert
        for name, file, ca_file, status, line in (
                ("signed release", self.signed, root, checking.THIS_BUILD,
                 rf"Dunmarro\.exe is {self.this}, signed by {SIGNER} \(timestamped [^)]+\), "
                 rf"verified against {test_token.ROOT} \(SIGN_CA_FILE\){LISTED}"),
                ("one code byte changed", self.changed, root, checking.NOT_THIS_BUILD,
                 rf"changed\.exe is NOT {self.this}: with its signature taken off, it differs from "
                 rf"the build first at byte {self.changed_at} "
                 rf"\({self.changed_at:#x}, in \.text\)"),
                ("unsigned build", paths.tool(), None, checking.THIS_BUILD,
                 rf"Dunmarro\.exe is {self.this}, unsigned"),
                ("signed, no root given", self.signed, None, checking.NOT_VERIFIED,
                 rf"Dunmarro\.exe is {self.this}, signed in the name of {SIGNER} \(SHA-256 "
                 rf"fingerprint {self.fingerprint}; its timestamp, not checked, claims "
                 rf"\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d{UTC}\); its chain was not "
                 r"verified: give SIGN_CA_FILE=FILE, the root the signer's certificate chains to"),
                ("signed, another root given", self.signed, self.another_root,
                 checking.NOT_THIS_BUILD,
                 rf"Dunmarro\.exe is {self.this} with its signature taken off, but the signature "
                 rf'by {SIGNER} does not verify against "CN = Another Root" \(SIGN_CA_FILE\) '
                 r"\(.+\)"),
                ("the build with another file's signature", self.foreign, None,
                 checking.NOT_THIS_BUILD,
                 rf"foreign\.exe is {self.this} with its signature taken off, but the signature by "
                 rf"{SIGNER} is not of this file: the image's digest is not the one it signed"),
                ("a file that is no image", self.not_an_image, None, checking.NOT_THIS_BUILD,
                 rf"notes\.txt is NOT {self.this}: it differs from the build first at byte 0 "
                 rf"\(0x0, in the headers\); it is 6 bytes, the build "
                 rf"{len(paths.tool().read_bytes())}"),
                ("a certificate entry longer than the table", self.overlong, None,
                 checking.NOT_THIS_BUILD,
                 rf"overlong\.exe is not {self.this}: its signature cannot be taken off "
                 r"\(overlong\.exe's certificate entry at byte \d+ claims \d+ bytes, "
                 r"of the \d+ left in the table\)"),
        ):
            with self.subTest(name):
                result = self.check(file, ca_file)
                self.assertEqual(result.returncode, status, result.output)
                lines = result.stdout.splitlines()
                self.assertEqual(len(lines), 1, result.stdout)
                self.assertRegex(lines[0], "^check-release: " + line + "$")

    def test_the_timestamp_named_is_the_time_of_the_release(self):
        # Verified against the root, the time is the timestamp's; without
        # one, the same time, said to be only what the file claims.
        for ca_file, words in ((self.setting.pki.root_cert, "timestamped "),
                               (None, "its timestamp, not checked, claims ")):
            with self.subTest(ca_file=ca_file):
                line = self.check(self.signed, ca_file).stdout
                found = re.search(re.escape(words) + r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)" + UTC,
                                  line)
                self.assertIsNotNone(found, line)
                stamped = datetime.datetime.strptime(found[1], "%Y-%m-%d %H:%M:%S").replace(
                    tzinfo=datetime.timezone.utc).timestamp()
                # The server's time to the second, from the clock of this machine.
                self.assertGreaterEqual(stamped, int(self.before))
                self.assertLessEqual(stamped, self.after)

    def test_a_file_the_build_does_not_start_with_names_its_size(self):
        shorter = self.setting.tmp / "shorter.exe"
        shorter.write_bytes(paths.tool().read_bytes()[:-512])
        result = self.check(shorter)
        self.assertEqual(result.returncode, 1, result.output)
        size = len(paths.tool().read_bytes())
        self.assertIn(f"first at byte {size - 512} ", result.stdout)
        self.assertIn(f"it is {size - 512} bytes, the build {size}", result.stdout)

    def test_a_check_asked_wrongly_checks_nothing(self):
        s = self.setting
        for name, file, ca_file, message in (
                ("no file", "", None, "no file given: make check-release FILE=Dunmarro.exe"),
                ("a file that is not there", s.tmp / "nowhere.exe", None,
                 f"file not found: FILE={s.tmp / 'nowhere.exe'}"),
                ("a root file that is not there", self.signed, s.tmp / "nowhere.pem",
                 f"root certificate file not found: SIGN_CA_FILE={s.tmp / 'nowhere.pem'}"),
                ("a root file that holds no certificate", self.signed, self.not_an_image,
                 f"the root certificate file holds no PEM certificate: "
                 f"SIGN_CA_FILE={self.not_an_image}"),
                ("a build-info file that is not there", self.signed, None,
                 f"build-info file not found: BUILDINFO={s.tmp / 'nowhere.buildinfo'}"),
        ):
            with self.subTest(name):
                result = self.check(file, ca_file, (s.tmp / "nowhere.buildinfo"
                                                    if "build-info" in name else None),
                                    in_process=False)
                self.assertEqual(result.returncode, checking.USAGE, result.output)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr.strip(), "check-release: " + message)

    def make_check_release(self, *assignments):
        if paths.BINARY_DIR != paths.SOURCE_DIR / "build" / "windows":
            self.skipTest(f"make check-release checks build/windows, not {paths.BINARY_DIR}")
        s = self.setting
        env = fixture.clean_env(s.tmpdir)
        env.pop("BUILDINFO", None)
        env["SIGNERS_FILE"] = str(self.signers)
        # The build is there already: make -o build takes it as it is.
        return fixture.run_make(paths.SOURCE_DIR, ["-s", "-o", "build", "check-release",
                                                   *assignments], env, s.logs)

    def test_make_check_release_as_the_readme_types_it(self):
        done = self.make_check_release(f"FILE={self.signed}",
                                       f"SIGN_CA_FILE={self.setting.pki.root_cert}")
        self.assertEqual(done.returncode, 0, done.output)
        self.assertRegex(done.stdout, rf"^check-release: Dunmarro\.exe is {self.this}, signed by ")

    def test_the_commands_of_releasing_md_as_they_are_written(self):
        # The download and the root are the reader's own; the build is
        # there already (make -o build).
        commands = releasing_commands("Is a release this source?")
        make_line, = [c for c in commands if c.startswith("make check-release")]
        direct_line, = [c for c in commands if "-m release check" in c]
        root = self.setting.pki.root_cert
        words = shlex.split(make_line.replace(DOWNLOAD, str(self.signed))
                            .replace("SIGN_CA_FILE=root.pem", f"SIGN_CA_FILE={root}"))
        self.assertEqual(words[:2], ["make", "check-release"])
        done = self.make_check_release(*words[2:])
        self.assertEqual(done.returncode, checking.THIS_BUILD, done.output)
        self.assertIn("verified against", done.stdout)

        words = shlex.split(direct_line.replace(DOWNLOAD, str(self.signed)))
        env = fixture.clean_env(self.setting.tmpdir)
        while re.fullmatch(r"[A-Z_]+=.*", words[0]):  # as the shell takes VAR=value
            name, value = words.pop(0).split("=", 1)
            env[name] = value
        done = fixture.run(words, self.setting.logs, limit=timeouts.RELEASE, env=env,
                           cwd=paths.SOURCE_DIR, check=False)
        self.assertEqual(done.returncode, checking.NOT_VERIFIED, done.output)
        self.assertIn(f"SHA-256 fingerprint {self.fingerprint}", done.stdout)

    def test_releasing_md_gives_the_command_the_check_gives_for_another_toolchain(self):
        # A release built on this machine's Debian, its compiler at another
        # version (a point release's): the check names the command to run,
        # as RELEASING.md shows it for the download and the root there.
        debian_root, = [c for c in releasing_commands("Is a release this source?")
                        if "debian_root.py" in c]
        root = self.setting.pki.root_cert
        exe, info = self.beside("a-point-release", self.changed,
                                rewritten(self.buildinfo, self.changed,
                                          versions={self.compiler: "12.1.0-1"}))
        result = self.check(exe, root)
        self.assertEqual(result.returncode, checking.OTHER_TOOLCHAIN, result.output)
        said = result.stdout.strip().split(": ")[-1]
        written = (debian_root.replace("\\\n", " ")
                   .replace(DOWNLOAD.rsplit("/", 1)[0], str(exe.parent))
                   .replace("--file root.pem", f"--file {root}")
                   .replace(" bookworm ", f" {self.codename} "))
        self.assertEqual(shlex.split(said), shlex.split(written))

    def test_make_says_the_verdict_that_its_own_status_hides(self):
        elsewhere, _ = self.beside("by-make", self.other, self.trixie(self.other))
        for name, assignments, status, meaning in (
                ("no root given", [f"FILE={self.signed}"], checking.NOT_VERIFIED,
                 "this source's build, but its signer was not verified against a root"),
                ("another file", [f"FILE={self.changed}"], checking.NOT_THIS_BUILD,
                 "not this source's build, or its signature does not verify"),
                ("another toolchain's", [f"FILE={elsewhere}"], checking.OTHER_TOOLCHAIN,
                 "built with another toolchain than this checkout's, so not checked here"),
                ("no file", [], checking.USAGE, "nothing was checked")):
            with self.subTest(name):
                done = self.make_check_release(*assignments)
                self.assertEqual(done.returncode, 2, done.output)
                said = [line for line in done.stderr.splitlines()
                        if line.startswith("check-release: status")]
                self.assertEqual(len(said), 1, done.stderr)
                self.assertRegex(said[0],
                                 rf"^check-release: status {status}, {meaning}.* "
                                 rf"python3 -m release check FILE BUILT gives {status}\)$")
                self.assertRegex(done.stderr.splitlines()[-1], rf"check-release\] Error {status}$")


if __name__ == "__main__":
    unittest.main()
