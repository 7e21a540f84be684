# Everything a fresh Debian 12 machine needs: `make test` and `make run` install the missing
# packages, fetch and build mbedTLS, configure, build and then test or run.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
MBEDTLS_SRC := $(BUILD)/cache/mbedtls/src
PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libcpputest-dev \
            dpkg-dev ca-certificates imagemagick openssl python3 clang libclang-rt-14-dev pkg-config
# Optional, for the benchmarks only: OpenCV, whose filters the filter benchmarks measure as their
# references. Without it the benchmarks build and run, and say that they have no reference.
BENCH_OPTIONAL_PACKAGES := libopencv-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
CMAKE_COMMON := -G Ninja -DMBEDTLS_SOURCE_DIR=$(abspath $(MBEDTLS_SRC))

.PHONY: all deps bench-deps mbedtls build-test build-run build-bench test run bench clean

all: build-run

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

# Installs what of the optional packages apt can install; a failure leaves the benchmarks without
# their references, not the build without its benchmarks.
bench-deps: deps
	@missing=""; for p in $(BENCH_OPTIONAL_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing (optional, for the benchmarks):$$missing"; \
	  { $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive \
	      apt-get install -y -qq --no-install-recommends $$missing; } || \
	    echo "not installed:$$missing; the filter benchmarks run without their OpenCV references"; \
	fi

mbedtls: deps
	@bash third_party/mbedtls/fetch $(MBEDTLS_SRC)

$(BUILD)/test/build.ninja: | mbedtls
	cmake -S . -B $(BUILD)/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DDIRO_SANITIZE=ON -DDIRO_TESTS=ON

$(BUILD)/run/build.ninja: | mbedtls
	cmake -S . -B $(BUILD)/run $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIRO_TESTS=OFF

$(BUILD)/bench/build.ninja: | mbedtls bench-deps
	cmake -S . -B $(BUILD)/bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DDIRO_TESTS=OFF -DDIRO_BENCH=ON

build-test: mbedtls $(BUILD)/test/build.ninja
	cmake --build $(BUILD)/test -j $(JOBS)

build-run: mbedtls $(BUILD)/run/build.ninja
	cmake --build $(BUILD)/run -j $(JOBS)

build-bench: mbedtls bench-deps $(BUILD)/bench/build.ninja
	cmake --build $(BUILD)/bench -j $(JOBS)

test: build-test
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS)

# A root without key settings gets the simulator's test set first (and says so). The simulated MCU
# starts with an older application, so that the run shows the firmware update.
run: build-run
	$(BUILD)/run/bin/diro-host test-settings
	$(BUILD)/run/bin/diro-host capture --mcu-app TARSEL_RTSEC_APP_10041 --out $(BUILD)/captures

bench: build-bench
	@set -e; for b in $(BUILD)/bench/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD)/test $(BUILD)/run $(BUILD)/bench

# libFuzzer targets of the parsers of outside bytes (fuzz/), built with clang in a build of their
# own and each run for FUZZ_SECONDS; new inputs collect in $(FUZZ_DIR)/corpus, faults in
# $(FUZZ_DIR)/findings. Skipped with a note when clang or its fuzzer runtime is not installed.
FUZZ_CC ?= clang
FUZZ_CXX ?= clang++
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= $(BUILD)/fuzz
FUZZ_TARGETS := template_unpack mcu_package hive_read nlvfs_read calibration_blob liveness_model host_image
FUZZ_MISSING = ! command -v $(FUZZ_CXX) >/dev/null 2>&1 || \
  ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' | \
    $(FUZZ_CXX) -x c++ -fsanitize=fuzzer - -o /dev/null >/dev/null 2>&1
FUZZ_SKIP = echo "fuzz: skipped ($(FUZZ_CXX) with the libFuzzer runtime is not installed)"; exit 0
.PHONY: fuzz fuzz-build fuzz-run

fuzz: mbedtls
	@$(MAKE) --no-print-directory fuzz-build
	@for t in $(FUZZ_TARGETS); do $(MAKE) --no-print-directory fuzz-run FUZZ_TARGET=$$t || exit 1; done

fuzz-build:
	@if $(FUZZ_MISSING); then $(FUZZ_SKIP); fi; \
	set -e; \
	[ -f $(FUZZ_DIR)/build.ninja ] || cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
	  -DDIRO_SANITIZE=ON -DDIRO_FUZZ=ON -DDIRO_TESTS=OFF >/dev/null; \
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# One target (FUZZ_TARGET) over its corpus and the seeds of the repository.
fuzz-run:
	@if $(FUZZ_MISSING); then $(FUZZ_SKIP); fi; \
	set -e; mkdir -p $(FUZZ_DIR)/corpus/$(FUZZ_TARGET) $(FUZZ_DIR)/findings; \
	$(FUZZ_DIR)/fuzz/fuzz_$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	  -print_final_stats=1 -artifact_prefix=$(abspath $(FUZZ_DIR))/findings/$(FUZZ_TARGET)- \
	  $(FUZZ_DIR)/corpus/$(FUZZ_TARGET) fuzz/corpus/$(FUZZ_TARGET)
