# Thin wrappers. `make test` and `make demo` work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
CTEST_ARGS ?=

.PHONY: deps configure build test demo bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_ARGS)

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target opnsense-agent ingest-sink
	@bash scripts/demo $(BUILD)

bench: deps
	@bash scripts/bench $(BUILD)

clean:
	@rm -rf $(BUILD)
