# One entry point: `make test` installs what is missing, builds once and runs every suite.
JOBS ?= $(shell nproc)
UI_STAMP := ui/node_modules/.nk-installed
# The tree `make test` builds once and runs every suite on: debug, both sanitizers, warnings as
# errors. `make build` is the same without -Werror.
TEST_PRESET ?= ci

# The project's own Node.js, where scripts/setup-node.sh brought one (the system's is missing or
# older than the locked packages accept), comes first.
export PATH := $(CURDIR)/.tools/node/bin:$(PATH)

.PHONY: all deps deps-run build build-test release ui test test-style test-includes test-cpp test-ui test-fuzz test-e2e bench run clean

all: build

# Everything the tests need; `make run` asks only for what building and running need.
deps:
	@scripts/install-deps.sh test

deps-run:
	@scripts/install-deps.sh run

# The page's dependencies from the lock file. The page itself (type check and production build)
# is built by CMake into each build tree.
$(UI_STAMP): ui/package.json ui/package-lock.json
	cd ui && npm ci --no-audit --no-fund
	touch $@

ui: deps $(UI_STAMP)

build/debug/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset debug

build/ci/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset ci

build/release/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset release

build: deps build/debug/build.ninja
	cmake --build --preset debug -j $(JOBS)

build-test: deps build/$(TEST_PRESET)/build.ninja
	cmake --build --preset $(TEST_PRESET) -j $(JOBS)

# The benchmarks are compiled only when `make bench` asks for them.
release: deps-run build/release/build.ninja
	cmake --preset release -DNK_BENCH=$(if $(filter bench,$(MAKECMDGOALS)),ON,OFF) >/dev/null
	cmake --build --preset release -j $(JOBS)

test-ui: ui
	cd ui && npm test

# Formatting and lint: clang-format over the C++ tree, Prettier and ESLint over the page.
test-style: ui
	scripts/code-style.sh --check

# The platform layer includes nothing above it (no build needed).
test-includes:
	scripts/check-includes.sh

# The ci tree's shards all run at once (its test preset says how many): its tests mostly wait on
# sockets, child processes and timers, a shard keeping a core busy a tenth of its time.
test-cpp: build-test
	ctest --preset $(TEST_PRESET) $(if $(filter ci,$(TEST_PRESET)),,-j $(JOBS))

# Every reader of outside input under libFuzzer (scripts/fuzz.sh), one minute shared by the targets.
test-fuzz: deps
	scripts/fuzz.sh 60

# The real window under Xvfb, driven through WebKitWebDriver, on the test tree (run.sh turns
# leak detection off: GTK and WebKit leak by design at exit).
test-e2e: deps build/$(TEST_PRESET)/build.ninja
	cmake --build --preset $(TEST_PRESET) -j $(JOBS) --target nubo-kesk-gui nk-fake-service nk-x11-close nk-x11-icon
	tests/e2e/run.sh build/$(TEST_PRESET)

# Every suite on one build, scheduled for two cores (scripts/run-tests.sh says how).
test: deps $(UI_STAMP)
	@scripts/run-tests.sh $(TEST_PRESET)

bench: deps release
	scripts/run-benchmarks.sh build/release

# The application window against the service address in force (NK_API_BASE or the default).
run: release
	@if [ -z "$${DISPLAY:-}$${WAYLAND_DISPLAY:-}" ]; then \
	  echo "make run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); the window needs one."; \
	  exit 1; \
	fi
	build/release/nubo-kesk-gui

clean:
	rm -rf build
