# Thin wrapper around CMake. `make example` builds tessu and runs it on the
# bundled example; `make test` builds and runs every test.
JOBS ?= $(shell nproc)

# `make fuzz` runs every fuzz target for FUZZ_SECONDS seconds (needs clang).
FUZZ_SECONDS ?= 30

.PHONY: build example test test-sanitize fuzz clean

build:
	@scripts/setup.sh
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j $(JOBS)

example: build
	@scripts/example.sh build/tessu

test: build
	cd build && ctest -j $(JOBS) --output-on-failure

test-sanitize:
	@scripts/setup.sh
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTESSU_SANITIZE=ON >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) --output-on-failure

fuzz:
	JOBS=$(JOBS) scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz
