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
	cmake --build --preset windows

# On 64-bit Windows (a clone of the tests' win64 base prefix);
# DUNMARRO_RUN_ARCH=win32 for 32-bit.
run: build
	@bash scripts/run-under-wine.sh build/windows/Dunmarro.exe

test-host: setup
	cmake --preset host
	cmake --build --preset host
	ctest --preset host

test-windows: build
	ctest --preset windows

test: test-host test-windows

# Release files: the executable the tests just passed, and its checksum.
dist: test
	bash scripts/dist.sh build/windows/Dunmarro.exe dist

# The scripts beside the tests, run with what CTest hands the tests: the
# built programs, the shared Wine prefixes and the harness.
WINE_SCRIPT = DUNMARRO_EXE=build/windows/Dunmarro.exe DUNMARRO_WINE_PREFIXES=build/windows/wine \
  DUNMARRO_CONSOLE_HELPER=build/windows/tests/e2e/console_helper.exe \
  PYTHONPATH=tests/wine:tests/e2e /usr/bin/python3 -B

# Figures, not a test: size, imports, run time under Wine on 32-bit and 64-bit Windows.
bench: build
	$(WINE_SCRIPT) benchmarks/bench.py

# The README's picture: the console window at the prompt, from a real run.
screenshot: build
	$(WINE_SCRIPT) scripts/screenshot.py docs/console-window.png

clean:
	rm -rf build dist
