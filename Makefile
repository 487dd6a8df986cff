# make run / make test set everything up on a fresh Debian 12 machine.
BUILD := build/i686
JOBS ?= $(shell nproc)

export WINEPREFIX := $(CURDIR)/build/wineprefix
export WINEARCH := win32
export WINEDEBUG := -all
export WINEDLLOVERRIDES := mscoree,mshtml=

.PHONY: all setup configure dll build prefix test run bench install build64 test64 clean

all: build

setup:
	@bash tools/bootstrap.sh

configure: setup
	@cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake >/dev/null

dll: configure
	@cmake --build $(BUILD) --target qmhost -j $(JOBS) -- --no-print-directory

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

prefix: setup
	@bash tools/wine-prefix.sh

test: build prefix
	@bash tools/with-wineserver.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build prefix
	@bash tools/with-wineserver.sh bash tools/run.sh $(BUILD)

# One table of the event path's figures (README, "Benchmark"); it asserts
# nothing and ctest does not run it. About a minute and a half.
bench: configure prefix
	@cmake --build $(BUILD) --target qmhost_bench -j $(JOBS) -- --no-print-directory
	@bash tools/with-wineserver.sh wine $(BUILD)/bench/qmhost_bench.exe

# The shipping tree: bin/ (qmhost.dll, qmhostctl.exe), include/qmhost/, lib/
# (libqmhost.dll.a, qmhost.lib, cmake/qmhost/ for find_package).
PREFIX ?= $(CURDIR)/build/dist
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX) --strip

# The same code for 64-bit Windows, under 64-bit Wine: the unit tests only
# (the shipped DLL, and its binary interface, are the 32-bit ones).
BUILD64 := build/x86_64
WINEPREFIX64 := $(CURDIR)/build/wineprefix64
build64:
	@bash tools/bootstrap.sh x86_64
	@cmake -S . -B $(BUILD64) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake \
	       -DQMHOST_WINEPREFIX=$(WINEPREFIX64) >/dev/null
	@cmake --build $(BUILD64) -j $(JOBS) -- --no-print-directory

test64: build64
	@WINEPREFIX=$(WINEPREFIX64) WINEARCH=win64 bash tools/wine-prefix.sh
	@WINEPREFIX=$(WINEPREFIX64) WINEARCH=win64 bash tools/with-wineserver.sh \
	  ctest --test-dir $(BUILD64) --output-on-failure -j $(JOBS)

clean:
	rm -rf build
