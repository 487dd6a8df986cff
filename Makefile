# make run / make test set everything up on a fresh Debian 12 machine.
BUILD := build/i686
JOBS ?= $(shell nproc)

export WINEPREFIX := $(CURDIR)/build/wineprefix
export WINEARCH := win32
export WINEDEBUG := -all
export WINEDLLOVERRIDES := mscoree,mshtml=

.PHONY: all setup configure dll build prefix test run bench install clean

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

# The shipping tree: bin/ (qmhost.dll, qmhostctl.exe), include/qmhost/, lib/
# (libqmhost.dll.a, qmhost.lib, cmake/qmhost/ for find_package).
PREFIX ?= $(CURDIR)/build/dist
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX) --strip

clean:
	rm -rf build
