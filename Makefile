# Set-up and entry points. Every target installs what it lacks first.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-asan test-tsan fuzz demo bench install package clean check

all: build

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The suite again under the sanitizers, each in a build folder of its own.
# Findings stop the test that hit them (no recovery), so a green run is clean.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXJOB_BUILD_BENCH=OFF $(CMAKE_FLAGS)
# detect_leaks: the tests must not leak either. history_size: a race with one
# of the peers' long-lived connection threads is reported with both stacks.
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
           UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) $(SAN_FLAGS) -DOXJOB_SANITIZE=address,undefined >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(SAN_FLAGS) -DOXJOB_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600

# libFuzzer targets (clang), each run for FUZZ_SECONDS from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to a scratch folder, not into the repo.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@scripts/deps.sh --fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DOXJOB_BUILD_FUZZ=ON -DOXJOB_SANITIZE=fuzzer-no-link,address,undefined -DOXJOB_BUILD_TESTS=OFF -DOXJOB_BUILD_BENCH=OFF -DOXJOB_BUILD_EXAMPLES=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all
	@scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The layout (.clang-format), the include rules of docs/architecture.md and
# clang-tidy's bugprone and performance checks (.clang-tidy).
check:
	@scripts/deps.sh --check
	@scripts/check-format.sh
	@scripts/check-includes.sh
	@JOBS=$(JOBS) scripts/check-tidy.sh

demo: build
	@scripts/demo.sh $(BUILD)

# The whole suite also writes its table into docs/performance.md.
bench: build
	@BENCH_DOCS=docs/performance.md scripts/bench.sh $(BUILD)

install: build
	@cmake --install $(BUILD) --prefix $(or $(PREFIX),/usr/local)

# Debian packages of the library, its development files and the servers,
# written to $(BUILD)/ (cmake/Packaging.cmake).
package: build
	@cd $(BUILD) && cpack -G DEB

clean:
	@rm -rf $(BUILD)
