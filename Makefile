# Thin front door: the real work is in CMake and scripts/.
PRESET ?= default
JOBS ?= $(shell nproc)

# Extra configure flags (CI: -DVORLO_PCH=ON); seconds per target of fuzz-long, and of soak.
CMAKE_FLAGS ?=
FUZZ_LONG_SECONDS ?= 600
SOAK_SECONDS ?= 600

.PHONY: all build test demo bench asan tsan fuzz fuzz-long soak clean bootstrap

all: build

bootstrap:
	@scripts/bootstrap

build/$(PRESET)/build.ninja:
	@cmake --preset $(PRESET) $(CMAKE_FLAGS) >/dev/null

build: bootstrap build/$(PRESET)/build.ninja
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: build
	@scripts/demo build/$(PRESET)

bench: bootstrap
	@cmake --preset release >/dev/null && cmake --build --preset release -j $(JOBS)
	@scripts/bench build/release

asan:
	@$(MAKE) --no-print-directory test PRESET=asan

tsan:
	@$(MAKE) --no-print-directory test PRESET=tsan

fuzz: bootstrap
	@cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS)
	@scripts/fuzz build/fuzz

fuzz-long: bootstrap
	@cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS)
	@scripts/fuzz build/fuzz $(FUZZ_LONG_SECONDS)

# Not in CI: ten minutes of traffic with periodic faults; samples the client's memory and
# descriptors into build/soak/soak.csv and says whether either grew.
soak: build
	@scripts/soak build/$(PRESET) $(SOAK_SECONDS)

clean:
	rm -rf build
