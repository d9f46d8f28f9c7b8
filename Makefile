# Thin wrapper around CMake. `make example` builds tessu (and the COBOL file
# handler where GnuCOBOL is installed), not the tests, and runs tessu on the
# bundled example; `make test` builds and runs every test. Each installs only
# the tools it needs (scripts/setup.sh example, test or fuzz).
JOBS ?= $(shell nproc)

# `make fuzz` runs every fuzz target for FUZZ_SECONDS seconds (needs clang).
FUZZ_SECONDS ?= 30

.PHONY: configure build example test test-sanitize fuzz clean

# What scripts/setup.sh installs for the target asked for, and whether the
# build is configured with the tests (which need GoogleTest).
SETUP ?= test
TESTS ?= ON

configure:
	@scripts/setup.sh $(SETUP)
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSU_TESTS=$(TESTS) >/dev/null

build: configure
	cmake --build build -j $(JOBS)

# The build's output goes to build/example-build.log and is shown only when
# the build fails: the demo's output is what `make example` prints.
example: SETUP = example
example: TESTS = OFF
example: configure
	@echo "Building tessu (log: build/example-build.log) ..."
	@cmake --build build -j $(JOBS) --target programs >build/example-build.log 2>&1 \
		|| { cat build/example-build.log; exit 1; }
	@scripts/example.sh build/tessu

test: build
	cd build && ctest -j $(JOBS) --output-on-failure

test-sanitize:
	@scripts/setup.sh test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSU_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) --output-on-failure

fuzz:
	JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz
