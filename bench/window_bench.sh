#!/usr/bin/env bash
# The window's start-up against a bare web view, under a private Xvfb display and D-Bus session
# with an unlocked (empty) keyring, as a fresh user: no saved session, default settings.
#   bench/window_bench.sh [BUILD_DIR] [starts]     (default build/release, 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
starts=${2:-5}
dist=$root/ui/dist

for tool in Xvfb dbus-run-session gnome-keyring-daemon WebKitWebDriver node; do
  command -v "$tool" >/dev/null 2>&1 || { echo "window_bench: $tool is missing" >&2; exit 1; }
done
[ -f "$dist/index.html" ] || { echo "window_bench: $dist is not built (make ui)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nk-window-bench-XXXXXX")
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{home,config,data,state,cache,runtime}
chmod 700 "$work/runtime"

Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp -noreset 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "window_bench: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

export DISPLAY=":$(tr -d '\n' <"$work/display")"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER NK_API_BASE
export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/runtime"
export LANG=C.UTF-8 LC_ALL= LANGUAGE=
export NO_AT_BRIDGE=1
# As in the end-to-end suite: software rendering under Xvfb is faster without DMA-BUF.
export WEBKIT_DISABLE_DMABUF_RENDERER=1

# The session bus and the processes it starts talk on stdout and stderr: kept apart from the
# figures, and shown only when the run fails.
if ! dbus-run-session -- bash -c '
  printf "%s" "nk-bench-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  exec node "$1/window_bench.mjs" "$2" "$3" "$4" "$5"' _ "$here" "$build" "$dist" "$starts" \
  "$work/report.txt" >"$work/session.log" 2>&1; then
  cat "$work/session.log" >&2
  exit 1
fi
cat "$work/report.txt"
