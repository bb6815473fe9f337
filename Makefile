# Thin front door: the real work is in CMake and scripts/.
PRESET ?= default
JOBS ?= $(shell nproc)

# Extra configure flags (CI: -DVORLO_PCH=ON); seconds per target of fuzz-long, and of soak.
CMAKE_FLAGS ?=
FUZZ_LONG_SECONDS ?= 600
SOAK_SECONDS ?= 600

.PHONY: all build test demo demo-agent bench asan tsan fuzz fuzz-long soak lint clean bootstrap windows test-windows

all: build

bootstrap:
	@scripts/bootstrap

build/%/build.ninja:
	@cmake --preset $* $(CMAKE_FLAGS) >/dev/null

build: bootstrap build/$(PRESET)/build.ninja
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: build
	@scripts/demo build/$(PRESET)

demo-agent: build
	@scripts/demo-agent build/$(PRESET)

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

# Windows x86-64: cross-built with mingw-w64, tests run under wine (scripts/windows-test).
windows:
	@scripts/bootstrap windows
	@prefix=$$(scripts/cross-deps) && VORLO_CROSS_PREFIX=$$prefix cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS)

# The end-to-end part runs the Linux dev service as the Windows program's peer.
test-windows: windows build/default/build.ninja
	@cmake --build --preset default -j $(JOBS) --target vorlo-devservice
	@scripts/windows-test build/windows build/default

lint: bootstrap build/$(PRESET)/build.ninja
	@BUILD_DIR=build/$(PRESET) JOBS=$(JOBS) scripts/lint

clean:
	rm -rf build
