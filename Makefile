# One entry point: `make test` installs what is missing, builds once and runs every suite.
JOBS ?= $(shell nproc)
UI_STAMP := ui/node_modules/.nk-installed

.PHONY: all deps build release ui test test-cpp test-ui test-fuzz test-e2e bench run clean

all: build

deps:
	@scripts/install-deps.sh

# The page: dependencies from the lock file, then the type check and the production build.
$(UI_STAMP): ui/package.json ui/package-lock.json
	cd ui && npm ci --no-audit --no-fund
	touch $@

ui: deps $(UI_STAMP)
	cd ui && npm run build

build/debug/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset debug

build/release/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset release

build: deps ui build/debug/build.ninja
	cmake --build --preset debug -j $(JOBS)

release: deps ui build/release/build.ninja
	cmake --build --preset release -j $(JOBS)

test-ui: ui
	cd ui && npm test

test-cpp: build
	ctest --preset debug -j $(JOBS)

# The ZIP reader and extraction under libFuzzer, over the seed corpus, for at most a minute.
test-fuzz: deps
	scripts/fuzz.sh 60

# The real window under Xvfb, driven through WebKitWebDriver, on the release build (GTK and
# WebKit leak by design at exit, so not under the sanitizers).
test-e2e: deps ui build/release/build.ninja
	cmake --build --preset release -j $(JOBS) --target nubo-kesk-gui nk-fake-service nk-x11-close nk-x11-icon
	tests/e2e/run.sh build/release

# The page's suites first, so that the C++ summary is the last thing printed.
test: test-ui test-fuzz test-e2e test-cpp

bench: release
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
