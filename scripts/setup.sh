#!/usr/bin/env bash
# Installs, from Debian's packages, everything the build, the tests and the
# benchmark need, and nothing when it is all there already. Safe to run
# again and again: the README's commands run it first every time, and
# several at once, or beside another package manager at work (another
# setup, an apt-get, the machine's unattended upgrades): it waits for the
# other to finish, then installs only what is still missing.
set -euo pipefail

# The files this script reads and the programs it runs are the system's;
# DUNMARRO_SETUP_ROOT puts the files under another directory (the house's
# own test of this script runs it on a tree of its own, with stand-ins for
# apt-get and dpkg on PATH).
root=${DUNMARRO_SETUP_ROOT:-}

# How long to wait for another package manager to let go of its locks:
# generous, as an upgrade of a whole machine takes minutes. (The Python
# side's limits are in harness/timeouts.py; this runs before Python is
# installed.)
PACKAGE_MANAGER_WAIT_SECONDS=${DUNMARRO_SETUP_WAIT:-1800}
# How often a wait looks again.
POLL_SECONDS=1

# Where the libraries of this machine's own architecture go.
multiarch=$(uname -m)-linux-gnu

# Package, and a file it installs that tells us it is there (dpkg's own
# record is slow to ask once per package).
packages=(
  "cmake:/usr/bin/cmake"
  "make:/usr/bin/make"
  # The house's checks list the tree's files, and the release check names
  # the build's commit, with git: a tree taken from an archive, or into a
  # container, may come without it.
  "git:/usr/bin/git"
  "g++:/usr/bin/g++"
  "libgtest-dev:/usr/include/gtest/gtest.h"
  "g++-mingw-w64-i686:/usr/bin/i686-w64-mingw32-g++"
  "binutils-mingw-w64-i686:/usr/bin/i686-w64-mingw32-windres"
  "wine:/usr/bin/wine"
  "wine32:/usr/lib/wine/wineserver32"
  "wine64:/usr/lib/wine/wineserver64"
  "tmux:/usr/bin/tmux"
  "python3:/usr/bin/python3"
  "python3-pefile:/usr/lib/python3/dist-packages/pefile.py"
  "python3-cryptography:/usr/lib/python3/dist-packages/cryptography/__init__.py"
  # The release program reads a signature's signer and timestamp as data.
  "python3-asn1crypto:/usr/lib/python3/dist-packages/asn1crypto/__init__.py"
  "inotify-tools:/usr/bin/inotifywait"
  "xvfb:/usr/bin/Xvfb"
  "xdotool:/usr/bin/xdotool"
  "imagemagick:/usr/bin/import"
  "fonts-wine:/usr/share/wine/fonts/marlett.ttf"
  "openssl:/usr/bin/openssl"
  "osslsigncode:/usr/bin/osslsigncode"
  # Signing with a key on a hardware token: OpenSSL's pkcs11 engine, and
  # OpenSC's pkcs11-tool to look at the token without logging in.
  "libengine-pkcs11-openssl:/usr/lib/$multiarch/engines-3/pkcs11.so"
  "opensc:/usr/bin/pkcs11-tool"
  # The release tests' token: SoftHSM, a PKCS#11 token in files, set up
  # through PyKCS11 (the PINs never on a command line), and OpenSC's spy
  # module, which logs every call the signing makes to the token.
  "softhsm2:/usr/bin/softhsm2-util"
  "libsofthsm2:/usr/lib/softhsm/libsofthsm2.so"
  "python3-pykcs11:/usr/lib/python3/dist-packages/PyKCS11/__init__.py"
  "opensc-pkcs11:/usr/lib/$multiarch/pkcs11/pkcs11-spy.so"
)

is_missing() {
  local entry
  missing=()
  for entry in "${packages[@]}"; do
    [ -e "$root${entry#*:}" ] || missing+=("${entry%%:*}")
  done
  [ ${#missing[@]} -ne 0 ]
}
# Installs what is missing, in a subshell, so that its early ends (another
# setup installed it all meanwhile) still reach the checks after it.
if is_missing; then (

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

deadline=$((SECONDS + PACKAGE_MANAGER_WAIT_SECONDS))

# One setup of this machine at a time: the others wait, then find that
# the first installed what they needed. (The lock's descriptor is closed
# for the package managers: a service that a package starts must not hold
# it for ever.)
lock_file=$root${TMPDIR:-/tmp}/dunmarro-setup.lock
# (Anyone's setup may take it, whoever made the file.)
if [ -w "$lock_file" ] || [ ! -e "$lock_file" ]; then
  exec 9>>"$lock_file"
else
  exec 9<"$lock_file"
fi
if ! flock -n 9; then
  echo "setup: waiting for another setup of this machine to finish" >&2
  if ! flock -w "$PACKAGE_MANAGER_WAIT_SECONDS" 9; then
    echo "setup: the other setup did not finish within $PACKAGE_MANAGER_WAIT_SECONDS s" >&2
    exit 1
  fi
fi
if ! is_missing; then
  echo "setup: another setup installed what was missing" >&2
  exit 0
fi

# The locks apt and dpkg take (fcntl locks, which /proc/locks lists by
# device and inode). apt-get's DPkg::Lock::Timeout waits for dpkg's, but
# Debian 12's apt-get update gives up at once on the package lists' lock,
# and another installer may hold any of them.
apt_locks=(
  "$root/var/lib/dpkg/lock-frontend"
  "$root/var/lib/dpkg/lock"
  "$root/var/lib/apt/lists/lock"
  "$root/var/cache/apt/archives/lock"
)

# The process that holds a lock on FILE, or nothing.
lock_holder() {
  local dev ino key
  [ -e "$1" ] || return 0
  read -r dev ino < <(stat -c '%d %i' "$1" 2>/dev/null) || return 0
  key=$(printf '%02x:%02x:%d' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
  awk -v key="$key" '($2 == "POSIX" || $2 == "OFDLCK") && $6 == key { print $5; exit }' /proc/locks
}

# Package managers at work, as "pid name" lines. apt-get reads the package
# lists before it takes dpkg's locks, and a second apt-get after an update
# holds none for a moment: a setup that went ahead then would change the
# architectures or the lists under it. (On a tree of its own, only the
# stand-ins on that tree count.)
package_managers() {
  local entry pid name
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" != $$ ] || continue
    { read -r name < "$entry/comm"; } 2>/dev/null || continue
    case $name in
      apt|apt-get|aptitude|dpkg|unattended-upgr) ;;
      *) continue ;;
    esac
    if [ -n "$root" ] && ! tr '\0' ' ' < "$entry/cmdline" 2>/dev/null | grep -qF "$root/"; then
      continue
    fi
    echo "$pid $name"
  done
}

# Waits until no other package manager is at work and no other process
# holds apt's or dpkg's locks, saying once for each what it waits for.
said=" "
wait_for_package_managers() {
  local file pid name busy
  while :; do
    busy=
    while read -r pid name; do
      busy=1
      if [[ $said != *" $pid "* ]]; then
        echo "setup: waiting for $name (process $pid) to finish" >&2
        said+="$pid "
      fi
    done < <(package_managers)
    for file in "${apt_locks[@]}"; do
      pid=$(lock_holder "$file")
      [ -n "$pid" ] || continue
      busy=1
      if [[ $said != *" $pid:$file "* ]]; then
        name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "a package manager")
        echo "setup: waiting for $name (process $pid) to let go of $file" >&2
        said+="$pid:$file "
      fi
    done
    [ -n "$busy" ] || return 0
    if [ $SECONDS -ge $deadline ]; then
      echo "setup: apt's and dpkg's locks were still held after $PACKAGE_MANAGER_WAIT_SECONDS s" >&2
      exit 1
    fi
    sleep "$POLL_SECONDS"
  done
}

# Runs a package manager's command once the others are done, and again
# should another have taken a lock between the wait and the command's
# start (apt-get says only that it failed): a few times, then its failure
# is its own.
as_root() {
  local tries=0 status
  while :; do
    wait_for_package_managers
    status=0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive "$@" 9>&- || status=$?
    [ $status -ne 0 ] || return 0
    tries=$((tries + 1))
    if [ $tries -ge 3 ] || [ $SECONDS -ge $deadline ]; then
      return $status
    fi
    echo "setup: $1 failed (status $status); trying again once the others are done" >&2
  done
}

# A dpkg that was stopped half-way (by a kill, a power cut, an interrupted
# setup) leaves its journal in updates/ and packages half-configured, and
# refuses to install anything more until it has finished that work.
finish_interrupted_dpkg() {
  wait_for_package_managers
  if [ -n "$(ls -A "$root/var/lib/dpkg/updates" 2>/dev/null)" ] ||
     [ -n "$(dpkg --audit 2>/dev/null)" ]; then
    echo "setup: dpkg was interrupted; finishing its work (dpkg --configure -a)" >&2
    as_root dpkg --configure -a
  fi
}

echo "setup: installing ${missing[*]}" >&2
finish_interrupted_dpkg
# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root dpkg --add-architecture i386
fi
as_root apt-get update -qq
as_root apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout="$PACKAGE_MANAGER_WAIT_SECONDS" "${missing[@]}" >/dev/null
finish_interrupted_dpkg

for entry in "${packages[@]}"; do
  if [ ! -e "$root${entry#*:}" ]; then
    echo "setup: ${entry%%:*} did not install ${entry#*:}" >&2
    exit 1
  fi
done
) fi

# osslsigncode, by what it can do: sign a tiny image with a throwaway key in
# a PKCS#12 file and on a token, and verify both (again only when the tools
# change). Debian 12's 2.5 passes, for the release loads the token's engine
# by name; a version that cannot stops here rather than at a release.
cd "$(dirname "$0")/.."
PYTHONPATH=. /usr/bin/python3 -B -m release.signer_check build/.signer-checked
