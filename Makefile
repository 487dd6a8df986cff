# make run / make test set everything up on a fresh Debian 12 machine.
# The shipped build (clang + lld, with PDBs); the 64-bit one (mingw-w64 GCC);
# the second compiler's check (mingw-w64 GCC, i686).
BUILD := build/i686
BUILD64 := build/x86_64
BUILDGCC := build/gcc-i686
JOBS ?= $(shell nproc)

export WINEPREFIX := $(CURDIR)/build/wineprefix
export WINEARCH := win32
export WINEDEBUG := -all
export WINEDLLOVERRIDES := mscoree,mshtml=

# The exports above are the i686 build's; the x86_64 steps run in their own
# win64 prefix.
WINEPREFIX64 := $(CURDIR)/build/wineprefix64
ENV64 := WINEPREFIX=$(WINEPREFIX64) WINEARCH=win64

.PHONY: all setup configure configure64 dll build build64 prefix prefix64 test test64 gcc-check run bench \
        install clean

all: build

setup:
	@bash tools/bootstrap.sh

# A build folder that another compiler configured (build/i686 was GCC's
# before it was clang's) is made anew.
configure: setup
	@grep -qs 'clang-mingw-i686.cmake' $(BUILD)/CMakeCache.txt || rm -rf $(BUILD)
	@cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/clang-mingw-i686.cmake \
	       -DQMHOST_WINEPREFIX=$(WINEPREFIX) >/dev/null

configure64: setup
	@cmake -S . -B $(BUILD64) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake \
	       -DQMHOST_WINEPREFIX=$(WINEPREFIX64) >/dev/null

dll: configure configure64
	@cmake --build $(BUILD) --target qmhost -j $(JOBS) -- --no-print-directory
	@cmake --build $(BUILD64) --target qmhost -j $(JOBS) -- --no-print-directory

build: configure
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

build64: configure64
	@cmake --build $(BUILD64) -j $(JOBS) -- --no-print-directory

prefix: setup
	@bash tools/wine-prefix.sh

prefix64: setup
	@$(ENV64) bash tools/wine-prefix.sh

# Both suites, each under its own wineserver; the second runs even when the
# first failed.
test: build build64 gcc-check prefix prefix64
	@status=0; \
	bash tools/with-wineserver.sh ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || status=1; \
	$(ENV64) bash tools/with-wineserver.sh ctest --test-dir $(BUILD64) --output-on-failure -j $(JOBS) || status=1; \
	exit $$status

test64: build64 prefix64
	@$(ENV64) bash tools/with-wineserver.sh ctest --test-dir $(BUILD64) --output-on-failure -j $(JOBS)

# Every target of the project through the second compiler (mingw-w64 GCC,
# the 32-bit build that shipped before the clang one), every warning of the
# project's own code an error. Built, not run: the tests run on the shipped
# build.
gcc-check: setup
	@cmake -S . -B $(BUILDGCC) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake \
	       -DQMHOST_WERROR=ON >/dev/null
	@cmake --build $(BUILDGCC) -j $(JOBS) -- --no-print-directory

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

clean:
	rm -rf build
