# The two commands a newcomer needs, over the CMake presets:
#   make run   build Dunmarro.exe and run it under Wine as a user would
#   make test  every test: host unit tests, then the executable under Wine
# Each starts by installing whatever the machine is missing.

.PHONY: setup build run test test-host test-windows dist bench clean

setup:
	@bash scripts/setup.sh

build: setup
	cmake --preset windows
	cmake --build --preset windows

run: build
	@bash scripts/run-under-wine.sh build/windows/Dunmarro.exe

test-host: setup
	cmake --preset host
	cmake --build --preset host
	ctest --preset host

test-windows: build
	ctest --preset windows

test: test-host test-windows

clean:
	rm -rf build dist
