# Thin wrappers. `make test` and `make demo` work on a fresh machine.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
CTEST_ARGS ?=
# make soak: SOAK_SECONDS of faults (default 600), SOAK_SEED to replay one (default: a new one),
# SOAK_ARGS for more options of tools/fault_soak.py (--faults, --tls, --keep ...).
SOAK_SECONDS ?= 600
SOAK_SEED ?=
SOAK_ARGS ?=

.PHONY: deps configure build test demo bench soak clean

deps:
	@bash scripts/install-deps

# Warnings are errors here (CI builds through these targets); a plain cmake build, as a
# package is built, leaves them warnings.
configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_WERROR=ON $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_ARGS)

demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target opnsense-agent ingest-sink
	@bash scripts/demo $(BUILD)

bench: deps
	@bash scripts/bench $(BUILD)

soak: configure
	@cmake --build $(BUILD) -j $(JOBS) --target opnsense-agent ingest-sink
	@python3 tools/fault_soak.py --build $(BUILD) --seconds $(SOAK_SECONDS) \
	  $(if $(SOAK_SEED),--seed $(SOAK_SEED)) $(SOAK_ARGS)

clean:
	@rm -rf $(BUILD)
