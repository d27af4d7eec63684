# The two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: run test deps build build-asan test-main test-asan clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/Brinova

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The tests without a window again, under AddressSanitizer and UndefinedBehaviorSanitizer
# (the window, its pages and their tests are left out of that build).
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRINOVA_SANITIZE=ON -DBRINOVA_BUILD_BENCH=OFF -DBRINOVA_BUILD_GUI=OFF
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -LE gui

test: test-main test-asan

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
