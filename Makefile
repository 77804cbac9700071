# Corvane developer entry points. Every target that builds first runs scripts/setup, which installs
# missing packages and does nothing when all are present.
SHELL := /bin/bash
BUILD ?= build
# The sanitizer build (clang, AddressSanitizer + UndefinedBehaviorSanitizer) also holds the libFuzzer
# targets, so unit tests and fuzzers share one compile of the code.
ASAN_BUILD ?= build-san
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= $(ASAN_BUILD)
# The Windows cross build (mingw-w64; tests under Wine).
WINDOWS_BUILD ?= build-windows
# Debug information makes the Windows compile about 45 % slower and corvane.exe over 400 MB; the tests
# under Wine do not use it. WINDOWS_DEBUG_INFO=-g builds it in (for gdb under Wine, say).
WINDOWS_DEBUG_INFO ?= -g0
JOBS ?= $(shell nproc)
# CI builds with -Werror.
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: setup build release package run check unit asan integration nodetest fuzz fuzz-long bench clean windows windows-deps windows-test

setup:
	@bash scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_DEV_BUILD=1 -DCORVANE_WERROR=$(WERROR)

# Developer build: devBuild = "1", binaries in build/bin/.
build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Optimised build with devBuild empty.
release: setup
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_DEV_BUILD= \
	  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WERROR=$(WERROR)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Debian package of the optimised build: $(RELEASE_BUILD)/corvane_<version>_<arch>.deb.
package: setup
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_DEV_BUILD= \
	  -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_WERROR=$(WERROR)
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target corvane corvane-rendezvous
	cd $(RELEASE_BUILD) && cpack -G DEB
	@ls $(RELEASE_BUILD)/*.deb

# Starts a local rendezvous server on 127.0.0.1:21118 (unless one answers there) and Corvane against it.
run: build
	@bash scripts/run

unit: build
	cd $(BUILD) && ctest --output-on-failure -L unit -j $(JOBS)

asan: setup
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_FUZZ=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -L unit -j $(JOBS)

integration: build
	cd $(BUILD) && ctest --output-on-failure -L integration

# Node-run suites: catalogue checks, rendezvous-server protocol tests, browser tests (Playwright).
# Files that share nothing run side by side on 4 or more cores (scripts/node-jobs); those that need the
# machine alone run afterwards, one at a time (scripts/node-suites).
nodetest: build
	node --test --test-concurrency=$$(bash scripts/node-jobs) $$(bash scripts/node-suites parallel)
	node --test --test-concurrency=1 $$(bash scripts/node-suites serial)

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Each fuzzer for FUZZ_SECONDS (default 10 minutes), keeping what it finds in build-fuzz/corpus/<name>.
FUZZ_SECONDS ?= 600
fuzz-long: fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_KEEP=$(FUZZ_BUILD)/corpus bash scripts/fuzz-smoke $(FUZZ_BUILD)

bench: build
	@ls $(BUILD)/bench/ 2>/dev/null || true

# Everything: unit, integration, browser and catalogue tests, the sanitizer build of the unit tests and
# the fuzzers' smoke run (scripts/check says how they share the machine).
check: build
	BUILD=$(BUILD) ASAN_BUILD=$(ASAN_BUILD) JOBS=$(JOBS) bash scripts/check

# Windows: the libraries cross-built from Debian's sources once into a cache folder outside the tree
# (scripts/windows-deps), then corvane.exe, corvane-sign.exe, the unit tests and the setup program
# (Corvane-Setup-<version>.exe, made with NSIS from packaging/windows/corvane.nsi) in $(WINDOWS_BUILD)/.
windows-deps: setup
	JOBS=$(JOBS) bash scripts/windows-deps

windows: windows-deps
	bash scripts/windows-configure $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_DEV_BUILD=1 -DCORVANE_WERROR=$(WERROR) \
	  -DCMAKE_C_FLAGS_DEBUG=$(WINDOWS_DEBUG_INFO) -DCMAKE_CXX_FLAGS_DEBUG=$(WINDOWS_DEBUG_INFO)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows unit tests under Wine, on a private Wine prefix and X display ($(WINDOWS_BUILD)/wine),
# then the setup program's tests (each in a Wine prefix of its own) and the end-to-end tests of
# corvane.exe under Wine with the Linux programs of $(BUILD) (a Wine session of their own,
# $(WINDOWS_BUILD)/wine-e2e).
windows-test: windows build
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -L unit -j $(JOBS); rc=$$?; \
	  bash $(CURDIR)/scripts/wine-run --stop wine; exit $$rc
	cd $(WINDOWS_BUILD) && ctest --output-on-failure -L wine_setup -j 2
	CORVANE_WINDOWS_BUILD=$(abspath $(WINDOWS_BUILD)) CORVANE_BIN_DIR=$(abspath $(BUILD))/bin \
	  node --test --test-concurrency=1 tests/windows/wine_e2e*.test.mjs

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD) $(WINDOWS_BUILD) build-asan build-fuzz
