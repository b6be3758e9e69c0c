# One entry point: `make test` installs what is missing, builds once and runs every suite.
JOBS ?= $(shell nproc)

.PHONY: all deps build release test bench run clean

all: build

deps:
	@scripts/install-deps.sh

build/debug/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset debug

build/release/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset release

build: deps build/debug/build.ninja
	cmake --build --preset debug -j $(JOBS)

release: deps build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset debug -j $(JOBS)

bench: release
	scripts/run-benchmarks.sh build/release

run:
	@echo "make run: the application window is not built yet; use the test suites (make test) for now."
	@false

clean:
	rm -rf build
