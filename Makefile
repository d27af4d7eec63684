# The two entry points for a fresh Debian 12 machine: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja

.PHONY: run test deps build build-asan build-tsan test-main test-asan test-tsan clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINOVA_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/bin/Brinova

test-main: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Every test again, under AddressSanitizer and UndefinedBehaviorSanitizer, the
# window and its pages included. tests/lsan.supp names the only leaks that are
# not ours (fontconfig's process-long caches).
build-asan: deps
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRINOVA_WERROR=ON -DBRINOVA_SANITIZE=ON -DBRINOVA_BUILD_BENCH=OFF -DBRINOVA_BUILD_GUI=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# The engine tests and the runtime's own once more under ThreadSanitizer:
# sessions run on several loops.
# Qt and the C++ library are not instrumented; tests/tsan.supp silences only what happens inside them.
build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DBRINOVA_WERROR=ON -DBRINOVA_TSAN=ON -DBRINOVA_BUILD_BENCH=OFF -DBRINOVA_BUILD_GUI=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tests_proxy_worker test_utils_engine_runtime_test

test-tsan: build-tsan
	cd $(TSAN_BUILD) && export TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" && \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -L engine && \
	  ctest --output-on-failure -j $(JOBS) --timeout 300 -R '^EngineRuntime\.'

test: test-main test-asan test-tsan

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
