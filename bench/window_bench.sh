#!/usr/bin/env bash
# The window's start-up against a bare web view, under a private Xvfb display and D-Bus session
# with an unlocked (empty) keyring, as a fresh user: no saved session, default settings.
#   bench/window_bench.sh [BUILD_DIR] [starts]     (default build/release, 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
starts=${2:-5}
# The page as the build folder built it for the program.
dist=$build/ui-dist

for tool in Xvfb dbus-run-session gnome-keyring-daemon WebKitWebDriver node; do
  command -v "$tool" >/dev/null 2>&1 || { echo "window_bench: $tool is missing" >&2; exit 1; }
done
[ -f "$dist/index.html" ] || { echo "window_bench: $dist is not built (make release)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nk-window-bench-XXXXXX")
# shellcheck source=../tests/e2e/private_desktop.sh
. "$root/tests/e2e/private_desktop.sh"
cleanup() {
  private_desktop_stop
  rm -rf "$work"
}
trap cleanup EXIT

private_desktop_start "$work" window_bench
unset NK_API_BASE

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
