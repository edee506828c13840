# Entry points. `make demo` and `make test` work on a fresh Debian 12 machine
# (as root): they install what is missing, build, and run.

PYTHON   := /usr/bin/python3
BUILD    := build
ASAN     := build-asan
TSAN     := build-tsan
RELEASE  := build-release
JOBS     ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: all setup configure build test test-asan test-tsan demo bench clean \
        conformance-cel conformance-toml conformance-json-schema

all: build

setup:
	@sh scripts/setup-debian.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test: the GoogleTest suites, the conformance runners, the fuzz
# replays and the pytest suite through ctest, built whole with
# AddressSanitizer and UndefinedBehaviorSanitizer (see test-asan).
test: test-asan

# One sanitized tree (-O1 -g1) for the platform libraries, the engine and the
# module; the pytest suite loads the sanitizer runtimes first. Options given
# in ASAN_OPTIONS or UBSAN_OPTIONS are added to these, e.g.
# ASAN_OPTIONS=detect_stack_use_after_return=1 make test-asan. A test still
# running after 25 minutes fails by name (the longest takes about 2).
test-asan: setup
	cmake -S . -B $(ASAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESNAR_SANITIZE=ON -DVESNAR_ENGINE=ON
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS="detect_leaks=1:$$ASAN_OPTIONS" UBSAN_OPTIONS="print_stacktrace=1:$$UBSAN_OPTIONS" \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS) --timeout 1500

# The concurrent suites (runtime, refresh and the rest of the SDK, resolution,
# sources, package walks) under ThreadSanitizer; not part of `make test`.
# scripts/tsan.supp lists false positives of libraries we do not own.
TSAN_SUITES := test_platform_runtime test_sdk test_resolve test_source test_package
test-tsan: setup
	cmake -S . -B $(TSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DVESNAR_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_SUITES)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -R '^($(subst $(eval) ,|,$(TSAN_SUITES)))$$'

# The demo needs the module alone, not the test suites and fuzz drivers.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target _vesnar
	PYTHONPATH=$(BUILD)/python $(PYTHON) examples/demo.py

bench: setup
	cmake -S . -B $(RELEASE) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVESNAR_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)
	cmake --build $(RELEASE) --target run-bench

DIR ?=
REMOTES ?=
conformance-cel: build
	$(BUILD)/tests/conformance/cel/conformance_cel $(DIR)

conformance-toml: build
	$(BUILD)/tests/conformance/toml/conformance_toml $(DIR)

conformance-json-schema: build
	$(BUILD)/tests/conformance/json_schema/conformance_json_schema $(DIR) $(REMOTES)

clean:
	rm -rf $(BUILD) $(ASAN) $(TSAN) $(RELEASE)
