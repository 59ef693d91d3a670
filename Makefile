# Wrenmoor: `make run`, `make test`, `make bench`, `make fuzz`, `make sanitize`, `make format`.
# Each target installs missing Debian packages first (scripts/install-deps).

BUILD_DIR ?= build
RUN_DIR   ?= build-run
BENCH_DIR ?= build-bench
FUZZ_DIR  ?= build-fuzz
JOBS      ?= $(shell nproc)
GENERATOR := -G Ninja

.PHONY: all deps configure build run test bench fuzz sanitize clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DWRENMOOR_TESTS=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The program runs from a tree of its own, optimised and without the tests:
# the program (with the modules it loads) and the stand-in launcher, which
# the kernel archive holds. The archive is built once into that tree; the
# local kernel service serves it while the program runs.
run: deps
	@cmake -S . -B $(RUN_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DWRENMOOR_TESTS=OFF >/dev/null
	@cmake --build $(RUN_DIR) -j $(JOBS) --target wrenmoor larkspire
	@scripts/build-kernel-archive $(RUN_DIR)/src/standin/larkspire $(RUN_DIR)/kernel-archive
	@settings=$$(mktemp); \
	scripts/kernel-service --archive-dir $(RUN_DIR)/kernel-archive >$$settings & service=$$!; \
	trap 'kill $$service 2>/dev/null; wait $$service 2>/dev/null; rm -f $$settings' EXIT INT TERM; \
	while [ "$$(wc -l <$$settings)" -lt 2 ]; do kill -0 $$service 2>/dev/null || exit 1; sleep 0.1; done; \
	env $$(cat $$settings) $(RUN_DIR)/src/wrenmoor

test: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 600

bench: deps
	@cmake -S . -B $(BENCH_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DWRENMOOR_TESTS=OFF -DWRENMOOR_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@failed=""; for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b $(BENCH_ARGS) || failed="$$failed $${b##*/}"; done; \
	if [ -n "$$failed" ]; then echo "benchmark programs that failed:$$failed"; exit 1; fi

fuzz:
	@FUZZ_DIR=$(FUZZ_DIR) JOBS=$(JOBS) scripts/fuzz

# The gate before a landing: the suite under ASan+UBSan (build-asan), the
# threaded labels under TSan (build-tsan).
sanitize:
	@JOBS=$(JOBS) scripts/sanitize/run

# Rewrites every C++ source as .clang-format says; `make test` fails on a
# difference (the test house.format).
.PHONY: format
format:
	@scripts/format

clean:
	rm -rf $(BUILD_DIR) $(RUN_DIR) $(BENCH_DIR) $(FUZZ_DIR) build-asan build-tsan
