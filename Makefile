# Thin front door: the real work is in CMake and scripts/.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all build test demo demo-agent bench asan tsan fuzz clean bootstrap

all: build

bootstrap:
	@scripts/bootstrap

build/$(PRESET)/build.ninja:
	@cmake --preset $(PRESET) >/dev/null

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

clean:
	rm -rf build
