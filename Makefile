# The two commands a newcomer needs, over the CMake presets:
#   make run   build Dunmarro.exe and run it under Wine as a user would
#   make test  every test: host unit tests, then the executable under Wine
# and, beside them, make dist (release files), make check-release (is a
# release this source?), make bench (figures) and
# make screenshot (the README's picture).
# Each starts by installing whatever the machine is missing.

.PHONY: setup build bases base-win32 base-win64 run test test-host test-windows dist dist-check check-release bench screenshot cpu-by-program clean

setup:
	@sh scripts/setup.sh

build: setup
	cmake --preset windows
	cmake --build --preset windows --parallel $(NPROC)

# On 64-bit Windows (a clone of the tests' win64 base prefix);
# DUNMARRO_RUN_ARCH=win32 for 32-bit.
run: build
	@$(PYTHON) scripts/run.py

# The builds use every CPU this make may use (its affinity, and a
# container's CPU quota where one is set: harness/cpus.py). The tests mostly
# wait (on the removal loop's pauses, on a key, on a window), so eight run
# per CPU; suites that share the CPUs take turns (harness/turns.py), so
# four of them at once run no more tests at a time than one. Nothing here
# reads the machine's load: it counts every neighbour's work too, and under
# taskset or in a container it is the host's. Worked out when a recipe
# runs, after setup has installed Python.
CPUS = PYTHONPATH=. /usr/bin/python3 -B -m harness.cpus
NPROC = $(shell $(CPUS) 2>/dev/null || nproc)
TEST_JOBS = $(shell $(CPUS) tests)
# ctest runs as many tests at once as it is told, not as many as make's
# jobs: CTest 3.29 and later join the jobserver of the make they run
# under, and make 4.4 (Debian 13) hands its jobserver to every recipe by a
# named pipe, so make test's four jobs held ctest to four tests at a time.
# ctest's runner holds a directory beside the tests' own TMPDIRs
# (harness/paths.py's TEMPORARY_DIR), and on its way out takes what the
# tests' runners left there when its end killed them (a Ctrl+C, say).
TEST_TMP = $(shell PYTHONPATH=. /usr/bin/python3 -B -S -c 'from harness import paths; print(paths.TEMPORARY_DIR)')
CTEST = MAKEFLAGS= $(CONTAIN_RUNNER) --tmp "$(TEST_TMP)" -- ctest

test-host: setup
	cmake --preset host
	cmake --build --preset host --parallel $(NPROC)
	$(CTEST) --preset host --parallel $(NPROC)

# After the run, each test that skipped and why (its last line), from
# CTest's own results file; make's status is ctest's.
CTEST_RESULTS = $(CURDIR)/build/windows/ctest-results.xml
CTEST_WINDOWS = rm -f $(CTEST_RESULTS); \
  $(CTEST) --preset windows --parallel $(TEST_JOBS) --output-junit $(CTEST_RESULTS); \
  status=$$?; $(PYTHON) tests/house/unit.py --skipped $(CTEST_RESULTS); exit $$status
test-windows: build bases
	@$(CTEST_WINDOWS)

# Both base prefixes, at once, before ctest starts: every Wine test clones
# one, the 30-second cases among them, and as ctest's first tests they
# would share the CPUs with a dozen others and hold every case back (ctest's
# base tests then find them made). Under make test they are made beside
# the builds, which fill the CPUs while wineboot waits.
bases: base-win32 base-win64
base-win32 base-win64: base-%: setup
	$(PYTHON) -m harness.wine base $*

# The host side beside the Windows side's build and its two base prefixes,
# each one's output whole when it is done; then the Windows tests, their
# progress shown as it comes (held whole, it said nothing for 100 s). The
# host tests take a second of the Windows build's time.
test: setup
	@$(MAKE) --no-print-directory -j4 --output-sync=target test-host build bases
	@$(CTEST_WINDOWS)

# Release files: the executable the tests just passed, its build-info
# (Dunmarro.buildinfo: the Debian release and the exact toolchain packages
# it was built with, and the SHA-256 of the build before any signature,
# which a rebuild on that toolchain gives) and SHA256SUMS of both.
# Signed when given a code-signing key, by the names of the files that hold
# its secrets (never a secret itself: a command line is visible to everyone).
# The key in a PKCS#12 file:
#   make dist SIGN_PKCS12=FILE SIGN_PASSWORD_FILE=FILE
# or on a hardware token, through its PKCS#11 library (SIGN_CERTS: the
# signer's certificate first, then its intermediates; SIGN_PIN_FILE's first
# line is the token's user PIN):
#   make dist SIGN_PKCS11_MODULE=LIB SIGN_KEY='pkcs11:token=...;object=...' \
#     SIGN_CERTS=FILE SIGN_PIN_FILE=FILE
# and with either, SIGN_TIMESTAMP_URL='URL [URL...]' (timestamp servers,
# tried in turn, in rounds, within SIGN_TIMESTAMP_TIMEOUT seconds; each
# answer is checked before it is used), SIGN_CA_FILE=FILE (the root of the
# chain: the signer's chain is checked against it before the login, and
# the signed file before it is released) and SIGN_CRL_FILE=FILE (the CA's
# revocation lists, PEM or DER: nothing is fetched, so revocation is
# checked from this file alone).
# The signer's certificate must be one of release/signers.txt's once that
# lists any (SIGNERS_FILE=FILE: another list, as the tests use).
# Without any, the release is unsigned, and the release program says so.
# dist/ is swapped in whole: whatever is killed when, and however many
# make dist run at once, it holds an executable, its build-info and their
# matching checksums.
# After a suite that passed, `make -o test dist` releases without running
# it again; on a fresh clone, where nothing is built yet, it builds the
# executable first (the one the suite passed is the one it releases, so a
# build that is there is taken as it is).
# make dist-check, with the same settings, checks everything make dist
# would (the token and key without a login, the chain, one request to each
# timestamp server) and signs nothing.
SIGN_SETTINGS := SIGN_PKCS12 SIGN_PASSWORD_FILE SIGN_PKCS11_MODULE SIGN_KEY SIGN_CERTS \
  SIGN_PIN_FILE SIGN_CA_FILE SIGN_CRL_FILE SIGN_TIMESTAMP_URL SIGN_TIMESTAMP_TIMEOUT SIGNERS_FILE
export $(SIGN_SETTINGS)
dist: test
	@test -f build/windows/Dunmarro.exe || $(MAKE) --no-print-directory build
	$(PYTHON) -m release dist build/windows/Dunmarro.exe dist

dist-check: setup
	$(PYTHON) -m release dist-check

# Whether a released file is this source's build: builds the tool, takes
# the signature off FILE, compares every byte and verifies the signature
# against SIGN_CA_FILE, offline (without it, the signer is only named, and
# the check does not pass), with the revocation lists of SIGN_CRL_FILE;
# the signer must be one of release/signers.txt's, or the one
# CHECK_SIGNER=SHA256 names:
#   make check-release FILE=Dunmarro.exe [SIGN_CA_FILE=root.pem] \
#     [SIGN_CRL_FILE=ca.crl] [CHECK_SIGNER=AB:CD:...]
# The build is reproducible on one toolchain: when FILE differs from this
# build, the build-info beside it (Dunmarro.buildinfo, or BUILDINFO=FILE)
# tells whether it was built with another toolchain, and the line then
# names both, and the command that checks it on its own Debian.
# make's own status is 2 for any verdict but "this source's build": the
# recipe's last line says which verdict it was, and the status the release
# program itself gives for it (see RELEASING.md).
export BUILDINFO CHECK_SIGNER
check-release: build
	@$(PYTHON) -m release check --make "$(FILE)" build/windows/Dunmarro.exe

# Whatever a recipe starts ends with it, however it ends (it passes or
# fails, Ctrl+C, SIGTERM to make or to ctest, a SIGKILL of make's whole
# process group): ctest, the scripts beside the tests and the release
# program run under supervise.contain, and CTest runs each test under it
# too (harness/turns.py). docs/testing.md says what each way of ending
# relies on.
CONTAIN_RUNNER = PYTHONPATH=. /usr/bin/python3 -B -S -m supervise.contain
CONTAIN = $(CONTAIN_RUNNER) --
# The scripts beside the tests, on the tests' harness (it finds the built
# programs and the shared Wine prefixes in build/windows), and the release
# program.
PYTHON = $(CONTAIN) /usr/bin/python3 -B

# Figures, not a test: size, imports, run time under Wine on 32-bit and 64-bit Windows.
bench: build
	$(PYTHON) benchmarks/bench.py

# The README's picture: the console window at the prompt, from a real run,
# written in the build tree, where git tracks nothing: a picture that looks
# the same can differ in thousands of pixels from one Wine or font set to
# another. SCREENSHOT=docs/console-window.png replaces the README's own.
SCREENSHOT = build/windows/console-window.png
screenshot: build
	$(PYTHON) scripts/screenshot.py $(SCREENSHOT)

# The CPU seconds of make test by program (CPU_OF='COMMAND': of another
# command), from the kernel's accounting of every process it ran:
#   taskset -c 0,1 make cpu-by-program
# Root only. Outside supervise.contain: it hears the kernel's pids, and
# its command's recipes run under contain themselves.
CPU_OF ?= $(MAKE) --no-print-directory test
cpu-by-program: setup
	@/usr/bin/python3 -B scripts/cpu_by_program.py -- $(CPU_OF)

clean:
	rm -rf build dist
