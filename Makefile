# The two commands a newcomer needs, over the CMake presets:
#   make run   build Dunmarro.exe and run it under Wine as a user would
#   make test  every test: host unit tests, then the executable under Wine
# and, beside them, make dist (release files), make bench (figures) and
# make screenshot (the README's picture).
# Each starts by installing whatever the machine is missing.

.PHONY: setup build run test test-host test-windows dist bench screenshot clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset windows
	cmake --build --preset windows --parallel $(NPROC)

# On 64-bit Windows (a clone of the tests' win64 base prefix);
# DUNMARRO_RUN_ARCH=win32 for 32-bit.
run: build
	@$(HARNESS_SCRIPT) scripts/run.py

# The builds use every core. The Wine tests mostly wait (on the removal
# loop's pauses, on a key, on a window), so at least 8 run at a time; ctest
# starts no new one while the machine's load is above twice its cores, so
# that a busy machine only makes the suite slower.
NPROC := $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS := $(shell n=$(NPROC); [ "$$n" -ge 8 ] || n=8; echo $$n)
TEST_LOAD := $(shell echo $$(( $(NPROC) * 2 )))

test-host: setup
	cmake --preset host
	cmake --build --preset host --parallel $(NPROC)
	ctest --preset host --parallel $(NPROC)

test-windows: build
	ctest --preset windows --parallel $(TEST_JOBS) --test-load $(TEST_LOAD)

# The host side and the Windows side at once: neither needs the other. Each
# side's output comes whole when it is done.
test: setup
	@$(MAKE) --no-print-directory -j2 --output-sync=target test-host test-windows

# Release files: the executable the tests just passed, and its checksum.
# Signed when given a code-signing certificate and its passphrase's file
# (never the passphrase itself: a command line is visible to everyone):
#   make dist SIGN_PKCS12=FILE SIGN_PASSWORD_FILE=FILE [SIGN_TIMESTAMP_URL=URL]
# Without them the release is unsigned, and the script says so.
export SIGN_PKCS12 SIGN_PASSWORD_FILE SIGN_TIMESTAMP_URL SIGN_TIMESTAMP_TIMEOUT
dist: test
	bash scripts/dist.sh build/windows/Dunmarro.exe dist

# The scripts beside the tests, on the tests' harness: it finds the built
# programs and the shared Wine prefixes in build/windows.
HARNESS_SCRIPT = PYTHONPATH=tests /usr/bin/python3 -B

# Figures, not a test: size, imports, run time under Wine on 32-bit and 64-bit Windows.
bench: build
	$(HARNESS_SCRIPT) benchmarks/bench.py

# The README's picture: the console window at the prompt, from a real run.
screenshot: build
	$(HARNESS_SCRIPT) scripts/screenshot.py docs/console-window.png

clean:
	rm -rf build dist
