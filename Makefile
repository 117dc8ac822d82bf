# The two entry points: `make demo` and `make test`. Both install missing
# Debian packages first, so they work on a fresh machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps configure build test demo bench bench-exact clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: build
	@bash samples/run-demo.sh $(BUILD_DIR)

# Prepares real AArch64 workloads (downloads Debian arm64 packages), runs the
# micro-benchmarks, then times halvarn-gen against objdump on each workload.
bench: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARN_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) --target halvarn-gen mknso halvarn-micro-bench -j $(JOBS)
	@bash bench/prepare-workloads.sh $(BUILD_DIR)
	@$(BUILD_DIR)/bench/halvarn-micro-bench
	@python3 bench/run-bench.py --generator $(BUILD_DIR)/halvarn-gen

# Exact mode against qemu-aarch64 and native builds of the same programs
# (bench/exact/README.md). BENCH_ARGS passes options, e.g. "--runs 5 --quick".
bench-exact: configure
	@cmake --build $(BUILD_DIR) --target halvarn-gen halvarn_runtime -j $(JOBS)
	@python3 bench/exact/run.py --build $(BUILD_DIR) $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
