# Two commands for a fresh clone: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX ?= /usr/local

.PHONY: all configure build run test sanitize tsan bench install clean

all: build

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Runs the default 10-second simulation here, leaving trelvane.zvk in this
# folder; builds the program and zvkdump, not the tests and benchmarks.
run: configure
	cmake --build $(BUILD) --target trelvane zvkdump -j $(JOBS)
	./$(BUILD)/trelvane

# Stops, saying what to install, when the build folder $(1) could not
# configure the tests (no GoogleTest).
define need_tests
	@if [ -f $(1)/tests-not-configured.txt ]; then \
	  printf 'make: ' >&2; cat $(1)/tests-not-configured.txt >&2; exit 1; fi
endef

test: build
	$(call need_tests,$(BUILD))
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTRELVANE_SANITIZE=ON -DTRELVANE_BUILD_BENCH=OFF
	cmake --build build-sanitize -j $(JOBS)
	$(call need_tests,build-sanitize)
	cd build-sanitize && ctest --output-on-failure -j $(JOBS)

# The suite built with ThreadSanitizer, for everything the worker threads
# share; any report fails the test. ThreadSanitizer holds an asynchronous
# signal back until the thread makes a call it intercepts: the tests send
# their signals while the run waits at a pause of the test build, in such
# a call, so every test runs here too.
tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTRELVANE_SANITIZE_THREAD=ON -DTRELVANE_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	$(call need_tests,build-tsan)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

bench: build
	./$(BUILD)/bench/trelvane_bench

# The two programs and their manual pages under $(PREFIX).
install: configure
	cmake --build $(BUILD) --target trelvane zvkdump -j $(JOBS)
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) build-sanitize build-tsan
