#!/usr/bin/env bash
# End-to-end suite: the real window under Xvfb, driven through WebKitWebDriver.
#   tests/e2e/run.sh [BUILD_DIR]     (default build/ci, the tree `make test` builds)
# Everything runs in throwaway folders: a private X display, a private D-Bus session with an
# unlocked keyring, temporary XDG folders, and the fake order service on loopback.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/ci}
build=$(cd "$build" && pwd)

for tool in Xvfb xauth dbus-run-session gnome-keyring-daemon WebKitWebDriver node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "e2e: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
for bin in nubo-kesk-gui tools/nk-fake-service nk-x11-close nk-x11-icon; do
  if [ ! -x "$build/$bin" ]; then
    echo "e2e: $build/$bin is missing; build it first (make build-test)" >&2
    exit 1
  fi
done

# The WebDriver client, from the lock file; reinstalled only when the lock file changed.
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --silent)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/nk-e2e-XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  if [ -n "${NK_E2E_KEEP:-}" ]; then echo "e2e: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

mkdir -p "$work"/{home,config,data,state,cache,runtime}
chmod 700 "$work/runtime"

# A free display number, written by Xvfb itself.
Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp -noreset 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "e2e: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

export DISPLAY=":$(tr -d '\n' <"$work/display")"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime"
# A "C" locale must not break the page: the window names the backend's language itself.
export LANG=C.UTF-8 LC_ALL= LANGUAGE=
export NO_AT_BRIDGE=1
# A sanitized build reports every error, but not the leaks: GTK and WebKit leave memory to the
# end of the process by design.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
# Software rendering under Xvfb: faster first paint and less memory without DMA-BUF.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NK_E2E_BUILD="$build" NK_E2E_WORK="$work"

dbus-run-session -- "$here/session.sh"
