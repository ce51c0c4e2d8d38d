"""The build-info file beside a release, Dunmarro.buildinfo: what the
executable was built from and with, in the deb822 paragraph of Debian's
.buildinfo files.

The build is reproducible on one toolchain: the same source built by
another MinGW-w64 (another Debian release's, or a point release's update
of one package) gives other bytes. So the file names the Debian release and
the exact version of each package that makes the image, as dpkg-query
gives it, and the SHA-256 of the image as it was built,
before any signature: the bytes a rebuild on that toolchain must give.
check-release reads it to tell a release built with another toolchain from
a file that is not this source's build, and to say where it can be checked.

Nothing in it changes from one run to the next of one commit on one
machine: no date, no path of the checkout, no host name.
"""

import collections.abc
import dataclasses
import hashlib
import os
import pathlib
import platform
import re
import tempfile

from debian import deb822

from supervise import process

from . import limits

from .publish import EXE

FORMAT = "1.0"
SOURCE = "dunmarro"

# What the configure of a build directory wrote of its toolchain, by CMake
# variable (CMakeLists.txt): the C++ compiler it found, its whole path.
TOOLCHAIN_FILE = "toolchain.tsv"
# The compiler's package as dpkg-query -S last named it, beside that record,
# with the compiler file's identity then (device, inode, size, change
# times): -S reads every package's list of files (about 80 ms of CPU), and
# the suite's releases ask it a hundred times of one compiler. A package
# installed or removed again replaces the file, and so asks anew.
PACKAGE_RECORD = "compiler-package.tsv"
# dpkg-query's fields of each installed instance of a package: its name,
# the architecture it is of, whether several architectures of it may be
# installed at once ("same"), its version, and the state dpkg records.
PACKAGE_FORMAT = (r"${Package}\t${Architecture}\t${Multi-Arch}\t${Version}"
                  r"\t${db:Status-Status}\n")
# dpkg-query's status when a name or path it was asked about matched
# nothing (anything but that and 0: it could not answer).
DPKG_QUERY_NOT_FOUND = 1
# The distribution's name as dpkg gives it (dpkg-vendor), which is what a
# .buildinfo's Build-Origin is.
DPKG_ORIGIN = pathlib.Path("/etc/dpkg/origins/default")

# The packages whose files make the image, beside the compiler's own: the
# assembler and linker, the Windows headers and import libraries and the
# start-up code linked into every program, the compilers' shared base, and
# CMake, which writes the compiler's command lines.
TOOLCHAIN = ("binutils-mingw-w64-i686", "mingw-w64-i686-dev", "mingw-w64-common",
             "gcc-mingw-w64-base", "cmake")
# The C++ compiler comes in two flavours of threading; the update-
# alternatives link the toolchain file's i686-w64-mingw32-g++ points to
# chooses one. Each has a C compiler package of the same flavour, which
# holds the driver's back end and libgcc, linked in statically.
COMPILERS = ("g++-mingw-w64-i686-win32", "g++-mingw-w64-i686-posix")
# Wine ran the tests that make dist passed first; its version reaches no
# byte of the image, so it is named, and left out when toolchains are
# compared.
TESTED_UNDER = ("wine", "wine32", "wine64", "libwine")

CHECKSUMS_NOTE = (f"of {EXE} as built, unsigned: the bytes a rebuild on this toolchain gives "
                  "(a signed release is these with its signature appended; SHA256SUMS lists "
                  "the files as released)")

_BUILD_COMPILER = re.compile(r"^(\S+)(?: \((\S+)\))?$")
_SHA256 = re.compile(r"^[0-9a-f]{64}$")


class Malformed(Exception):
    """A build-info file that cannot be read: what is wrong with it."""


def _bare(name):
    return name.split(":", 1)[0]


@dataclasses.dataclass(frozen=True)
class Toolchain:
    """What a build was made with: the Debian release (from os-release),
    the C++ compiler CMake ran and its package, and the installed version
    of every package of TOOLCHAIN, COMPILERS (the one that holds the
    compiler, and its C compiler; each one installed when it is not known)
    and TESTED_UNDER, by dpkg's name (name:arch for a package of several
    architectures at once)."""

    origin: str = None
    os_id: str = None
    version_id: str = None
    codename: str = None
    architecture: str = None
    compiler: str = None
    compiler_package: str = None
    packages: tuple = ()

    @property
    def versions(self):
        return dict(self.packages)

    def release(self):
        """"Debian 12 (bookworm)", or as much of it as is known."""
        name = self.origin or (self.os_id or "").capitalize() or "an unknown system"
        version = f" {self.version_id}" if self.version_id else ""
        codename = f" ({self.codename})" if self.codename else ""
        return f"{name}{version}{codename}"

    def image_packages(self):
        """The packages whose files make the image, and their versions."""
        return {name: version for name, version in self.packages
                if _bare(name) not in TESTED_UNDER}

    def compilers(self):
        """The package of the C++ compiler; every compiler package listed
        when the build did not say which it ran."""
        if self.compiler_package:
            return [self.compiler_package]
        return sorted(name for name, _ in self.packages if _bare(name) in COMPILERS)

    def same_as(self, other):
        """Whether the two make the same bytes of one source, as far as
        their packages tell."""
        return ((self.os_id, self.version_id) == (other.os_id, other.version_id)
                and self.image_packages() == other.image_packages())

    def named(self, names):
        """The release, and `names` with their versions."""
        versions = self.versions
        listed = [f"{name} {versions[name]}" for name in names if name in versions]
        if not listed:
            return f"{self.release()} with no MinGW-w64 C++ compiler package"
        return f"{self.release()} with {', '.join(listed)}"


def differences(release, ours):
    """Both toolchains in words, each by its compiler package, and when the
    two compilers are the same, by the other packages whose versions
    differ: (the release's, ours)."""
    theirs_shown, ours_shown = release.compilers(), ours.compilers()
    same_compiler = ([(n, release.versions.get(n)) for n in theirs_shown]
                     == [(n, ours.versions.get(n)) for n in ours_shown])
    if same_compiler:
        a, b = release.image_packages(), ours.image_packages()
        differ = sorted(n for n in set(a) | set(b) if a.get(n) != b.get(n))
        theirs_shown += [n for n in differ if n in a and n not in theirs_shown]
        ours_shown += [n for n in differ if n in b and n not in ours_shown]
    return release.named(theirs_shown), ours.named(ours_shown)


# -- This machine ------------------------------------------------------------

def _cmake_compiler(build_dir):
    """The C++ compiler the configure of `build_dir` found, as CMake wrote
    it out there, symlinks resolved; None when the directory has no
    record."""
    try:
        lines = (pathlib.Path(build_dir) / TOOLCHAIN_FILE).read_text().splitlines()
    except OSError:
        return None
    written = dict(line.split("\t", 1) for line in lines if "\t" in line)
    compiler = written.get("CMAKE_CXX_COMPILER")
    return str(pathlib.Path(compiler).resolve()) if compiler else None


def _dpkg_query(args, logs):
    """What dpkg-query prints for `args`, or None where it cannot answer
    (no dpkg here). Nothing matched of what was asked is no answer of it."""
    try:
        done = process.run(["dpkg-query", *args], limit=limits.COMMAND,
                           log=pathlib.Path(logs) / "dpkg-query.log", capture=True,
                           check=False, own_group=False)
    except FileNotFoundError:
        return None
    return done.stdout if done.returncode in (0, DPKG_QUERY_NOT_FOUND) else None


def _package_of(path, logs):
    """The package that installed `path`, as dpkg says; None when none
    did."""
    answer = _dpkg_query(["-S", path], logs) or ""
    for line in answer.splitlines():
        # "package[:arch][, other]: path"; a diversion's lines say so first.
        packages, _, named = line.partition(": ")
        if named == path and not line.startswith("diversion by "):
            return _bare(packages.split(", ")[0])
    return None


def _identity(path):
    try:
        st = os.stat(path)
    except OSError:
        return None
    return f"{st.st_dev}:{st.st_ino}:{st.st_size}:{st.st_mtime_ns}:{st.st_ctime_ns}"


def _compiler_package(build_dir, compiler, logs):
    """_package_of(compiler), from `build_dir`'s record when the compiler
    file is the one it was asked of; recorded anew otherwise (a compiler of
    no package, or a dpkg that could not say, is not recorded)."""
    record = pathlib.Path(build_dir) / PACKAGE_RECORD
    identity = _identity(compiler)
    try:
        fields = record.read_text(encoding="utf-8").rstrip("\n").split("\t")
    except (OSError, UnicodeDecodeError):
        fields = []
    if identity and len(fields) == 3 and fields[:2] == [compiler, identity]:
        return fields[2]
    package = _package_of(compiler, logs)
    if identity and package:
        # Whole or not at all, whoever else writes it at once; a build
        # directory it may not write asks again next time.
        new = None
        try:
            with tempfile.NamedTemporaryFile("w", dir=record.parent, prefix=record.name,
                                             delete=False, encoding="utf-8") as new:
                new.write(f"{compiler}\t{identity}\t{package}\n")
            os.replace(new.name, record)
        except OSError:
            pass
        finally:
            if new is not None:
                pathlib.Path(new.name).unlink(missing_ok=True)
    return package


def _installed(names, logs):
    """Every installed package of `names` as (dpkg's name, version),
    sorted, and the architecture of dpkg itself (the machine's own)."""
    answer = _dpkg_query(["-W", "-f", PACKAGE_FORMAT, "dpkg", *sorted(names)], logs)
    if answer is None:
        raise OSError("dpkg-query could not say which packages are installed")
    found, architecture = [], None
    for line in answer.splitlines():
        package, arch, multi_arch, version, state = line.split("\t")
        if state != "installed":
            continue
        if package == "dpkg":
            architecture = arch
        if package in names:
            found.append((f"{package}:{arch}" if multi_arch == "same" else package, version))
    return tuple(sorted(found)), architecture


def _os_release():
    try:
        return platform.freedesktop_os_release()
    except OSError:
        return {}


def _origin():
    try:
        with open(DPKG_ORIGIN, encoding="utf-8") as file:
            return deb822.Deb822(file).get("Vendor")
    except OSError:
        return None


def this_machine(build_dir):
    """The toolchain of this machine, with the compiler the configure of
    `build_dir` ran."""
    compiler = _cmake_compiler(build_dir)
    with tempfile.TemporaryDirectory(prefix="buildinfo-") as logs:
        package = _compiler_package(build_dir, compiler, logs) if compiler else None
        names = set(TOOLCHAIN) | set(TESTED_UNDER)
        if package:
            names |= {package, package.replace("g++-", "gcc-", 1)}
        else:
            names |= set(COMPILERS) | {name.replace("g++-", "gcc-", 1) for name in COMPILERS}
        try:
            packages, architecture = _installed(names, logs)
        except OSError:
            packages, architecture = (), None  # no dpkg here: nothing to name
    os_release = _os_release()
    return Toolchain(origin=_origin(), os_id=os_release.get("ID"),
                     version_id=os_release.get("VERSION_ID"),
                     codename=os_release.get("VERSION_CODENAME"), architecture=architecture,
                     compiler=compiler, compiler_package=package, packages=packages)


def _image_version(data):
    """The image's own version, from its version resource: "1.0.0.0";
    None when it has none."""
    import pefile  # only here: an unsigned dist needs it for nothing else
    try:
        pe = pefile.PE(data=data, fast_load=True)
        pe.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        info = pe.VS_FIXEDFILEINFO[0]
    except (pefile.PEFormatError, AttributeError, IndexError):
        return None
    return (f"{info.FileVersionMS >> 16}.{info.FileVersionMS & 0xFFFF}."
            f"{info.FileVersionLS >> 16}.{info.FileVersionLS & 0xFFFF}")


# -- The file ----------------------------------------------------------------

def text(image, toolchain, source_commit=None):
    """The build-info of `image` (the build's bytes, unsigned), made with
    `toolchain` from `source_commit`."""
    info = deb822.BuildInfo()
    info["Format"] = FORMAT
    info["Source"] = SOURCE
    version = _image_version(image)
    if version:
        info["Version"] = version
    if source_commit:
        info["Git-Commit"] = source_commit
    info["Checksums-Sha256"] = [{"sha256": hashlib.sha256(image).hexdigest(),
                                 "size": str(len(image)), "name": EXE}]
    info["Checksums-Note"] = CHECKSUMS_NOTE
    for field, value in (("Build-Origin", toolchain.origin),
                         ("Build-Architecture", toolchain.architecture),
                         ("Build-Os-Release-Id", toolchain.os_id),
                         ("Build-Os-Release-Version-Id", toolchain.version_id),
                         ("Build-Os-Release-Version-Codename", toolchain.codename)):
        if value:
            info[field] = value
    if toolchain.compiler:
        package = f" ({toolchain.compiler_package})" if toolchain.compiler_package else ""
        info["Build-Compiler"] = toolchain.compiler + package
    info["Installed-Build-Depends"] = "".join(
        "\n " + ",\n ".join(f"{name} (= {version})" for name, version in toolchain.packages))
    return info.dump()


@dataclasses.dataclass(frozen=True)
class Record:
    """A build-info file as read: the SHA-256 it gives the unsigned image,
    and the toolchain it names."""
    sha256: str
    toolchain: Toolchain


def read(path):
    """The build-info file at `path`, read; Malformed says what is wrong
    with it."""
    try:
        raw = pathlib.Path(path).read_text(encoding="utf-8")
    except UnicodeDecodeError:
        raise Malformed("it is not text") from None
    info = deb822.BuildInfo(raw)
    if not info.get("Format"):
        raise Malformed("it has no Format field: it is no build-info")
    sums = [entry for entry in info.get("Checksums-Sha256", [])
            if isinstance(entry, collections.abc.Mapping) and entry.get("name") == EXE]
    if len(sums) != 1 or not _SHA256.match(sums[0].get("sha256", "")):
        raise Malformed(f"it gives no SHA-256 of {EXE} (Checksums-Sha256)")
    packages = []
    for alternatives in info.relations.get("installed-build-depends", []):
        if len(alternatives) != 1 or (alternatives[0].get("version") or ("",))[0] != "=":
            raise Malformed("its Installed-Build-Depends names a package without its "
                            "exact version")
        relation = alternatives[0]
        name = relation["name"] + (f":{relation['archqual']}" if relation.get("archqual")
                                   else "")
        packages.append((name, relation["version"][1]))
    if not packages:
        raise Malformed("it names no package (Installed-Build-Depends)")
    compiler = _BUILD_COMPILER.match(info.get("Build-Compiler", "").strip())
    return Record(sha256=sums[0]["sha256"], toolchain=Toolchain(
        origin=info.get("Build-Origin"), os_id=info.get("Build-Os-Release-Id"),
        version_id=info.get("Build-Os-Release-Version-Id"),
        codename=info.get("Build-Os-Release-Version-Codename"),
        architecture=info.get("Build-Architecture"),
        compiler=compiler[1] if compiler else None,
        compiler_package=compiler[2] if compiler else None,
        packages=tuple(sorted(packages))))
