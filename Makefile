# make run / make test set everything up on a fresh Debian 12 machine.
# The shipped builds, 32- and 64-bit (clang + lld, with PDBs); the second
# compiler's check (mingw-w64 GCC, i686).
BUILD := build/i686
BUILD64 := build/x86_64
BUILDGCC := build/gcc-i686
JOBS ?= $(shell nproc)
# Most test programs spend their time waiting (for a device's timeout, a
# bounded cancellation, a callback that must not come), not computing: three
# of them per processor keep two processors busy (at most 24 at once).
TEST_JOBS ?= $(shell n=$$(( $(JOBS) * 3 )); [ $$n -gt 24 ] && n=24; echo $$n)

export WINEPREFIX := $(CURDIR)/build/wineprefix
export WINEARCH := win32
export WINEDEBUG := -all
export WINEDLLOVERRIDES := mscoree,mshtml=

# The exports above are the i686 build's; the x86_64 steps run in their own
# win64 prefix.
WINEPREFIX64 := $(CURDIR)/build/wineprefix64
ENV64 := WINEPREFIX=$(WINEPREFIX64) WINEARCH=win64

.PHONY: all setup configure configure64 dll build build64 prefix prefix64 test test64 gcc-check run bench \
        install clean sanitize fuzz native-asan native-tsan native-fuzz

all: build

setup:
	@bash tools/bootstrap.sh

# A build folder that another compiler configured (build/i686 and
# build/x86_64 were GCC's before they were clang's) is made anew.
configure: setup
	@grep -qs 'clang-mingw-i686.cmake' $(BUILD)/CMakeCache.txt || rm -rf $(BUILD)
	@cmake -S . -B $(BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/clang-mingw-i686.cmake \
	       -DQMHOST_WINEPREFIX=$(WINEPREFIX) >/dev/null

configure64: setup
	@grep -qs 'clang-mingw-x86_64.cmake' $(BUILD64)/CMakeCache.txt || rm -rf $(BUILD64)
	@cmake -S . -B $(BUILD64) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/clang-mingw-x86_64.cmake \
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
# first failed. The Wine prefixes are made while the 32-bit build compiles (a
# new prefix mostly waits for Wine's services to start).
test: setup
	@$(MAKE) --no-print-directory -j 2 build prefix prefix64
	@$(MAKE) --no-print-directory build64 gcc-check
	@status=0; \
	bash tools/with-wineserver.sh ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) || status=1; \
	$(ENV64) bash tools/with-wineserver.sh ctest --test-dir $(BUILD64) --output-on-failure -j $(TEST_JOBS) || status=1; \
	exit $$status

# The native builds (tests/native): the library, the simulated bus and the
# suite built with the host's clang over a stand-in for Windows, under
# AddressSanitizer with UndefinedBehaviorSanitizer and LeakSanitizer, and
# under ThreadSanitizer; each runs the whole suite and the fuzz targets'
# corpora. Any sanitizer report fails its test.
NATIVE_ASAN := build/native-asan
NATIVE_TSAN := build/native-tsan
NATIVE_FUZZ := build/native-fuzz
NATIVE_CMAKE := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
native-asan: setup
	@cmake -S tests/native -B $(NATIVE_ASAN) $(NATIVE_CMAKE) -DQMHOST_NATIVE_SANITIZER=address >/dev/null
	@cmake --build $(NATIVE_ASAN) -j $(JOBS) -- --no-print-directory
native-tsan: setup
	@cmake -S tests/native -B $(NATIVE_TSAN) $(NATIVE_CMAKE) -DQMHOST_NATIVE_SANITIZER=thread >/dev/null
	@cmake --build $(NATIVE_TSAN) -j $(JOBS) -- --no-print-directory
# ThreadSanitizer sees a race only when both accesses fall within its
# history: the TSan suite runs TSAN_REPEAT times (each program until it fails).
TSAN_REPEAT ?= 2
sanitize: native-asan native-tsan
	@status=0; \
	ctest --test-dir $(NATIVE_ASAN) --output-on-failure -j $(TEST_JOBS) || status=1; \
	ctest --test-dir $(NATIVE_TSAN) --output-on-failure -j $(TEST_JOBS) --repeat until-fail:$(TSAN_REPEAT) || status=1; \
	exit $$status

# libFuzzer on every fuzz target (tests/fuzz), FUZZ_SECONDS each (ASan and
# UBSan on), starting from the checked-in corpus; what it finds new goes to
# build/fuzz-corpus/<target>, a crash to build/fuzz-crashes/.
FUZZ_SECONDS ?= 60
native-fuzz: setup
	@cmake -S tests/native -B $(NATIVE_FUZZ) $(NATIVE_CMAKE) -DQMHOST_NATIVE_SANITIZER=fuzz >/dev/null
	@cmake --build $(NATIVE_FUZZ) -j $(JOBS) -- --no-print-directory
fuzz: native-fuzz
	@mkdir -p build/fuzz-crashes
	@status=0; for src in tests/fuzz/*_fuzz.cpp; do \
	  t=$$(basename $$src .cpp); mkdir -p build/fuzz-corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(NATIVE_FUZZ)/$$t build/fuzz-corpus/$$t tests/fuzz/corpus/$$t -max_total_time=$(FUZZ_SECONDS) \
	    -max_len=4096 -artifact_prefix=build/fuzz-crashes/$$t- -print_final_stats=1 2>build/fuzz-$$t.log || \
	    { tail -40 build/fuzz-$$t.log; status=1; }; \
	  grep -h 'stat::number_of_executed_units' build/fuzz-$$t.log || true; \
	done; exit $$status

test64: build64 prefix64
	@$(ENV64) bash tools/with-wineserver.sh ctest --test-dir $(BUILD64) --output-on-failure -j $(TEST_JOBS)

# What ships through the second compiler (mingw-w64 GCC, the 32-bit build
# that shipped before the clang one), every warning an error: the library,
# the kit with the simulated bus, and the tool. Built, not run, and not the
# tests: they build and run on the shipped builds.
GCC_TARGETS := qmhost qmhost_sim_dll qmhostctl
gcc-check: setup
	@cmake -S . -B $(BUILDGCC) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake \
	       -DQMHOST_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BUILDGCC) --target $(GCC_TARGETS) -j $(JOBS) -- --no-print-directory

# Builds only what it runs (the tool and the test minidriver), quietly; a
# failed build shows its log.
RUN_TARGETS := qmhostctl qmtesthid_install
run: configure prefix
	@mkdir -p build
	@echo "building qmhostctl (log: build/run-build.log)"
	@cmake --build $(BUILD) --target $(RUN_TARGETS) -j $(JOBS) >build/run-build.log 2>&1 || \
	  { cat build/run-build.log; exit 1; }
	@bash tools/with-wineserver.sh bash tools/run.sh $(BUILD)

# One table of the event path's figures (README, "Benchmark"); it asserts
# nothing and ctest does not run it. About a minute and a half.
bench: configure prefix
	@cmake --build $(BUILD) --target qmhost_bench -j $(JOBS) -- --no-print-directory
	@bash tools/with-wineserver.sh wine $(BUILD)/bench/qmhost_bench.exe

# The shipping tree, both architectures: bin/x86 and bin/x64 (qmhost.dll,
# qmhost_sim.dll, qmhostctl.exe, each with its PDB), include/qmhost/,
# lib/x86 and lib/x64 (libqmhost.dll.a, qmhost.lib, the kit's two),
# lib/cmake/qmhost/ (find_package, and toolchain/ for a client's build).
PREFIX ?= $(CURDIR)/build/dist
install: build build64
	@bash tools/install.sh $(PREFIX) $(BUILD) $(BUILD64)

clean:
	rm -rf build
