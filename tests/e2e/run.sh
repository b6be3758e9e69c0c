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
lane_pids=()
cleanup() {
  # A lane still running (the suite was stopped) ends with everything it started.
  for pid in "${lane_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  if [ -n "${NK_E2E_KEEP:-}" ]; then echo "e2e: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# NK_E2E_TESTS picks files (e.g. "screens.test.mjs") while working on one suite. Otherwise the
# longest files go first, so that the lanes end about together; the order changes no result.
if [ -n "${NK_E2E_TESTS:-}" ]; then
  read -r -a files <<<"$NK_E2E_TESTS"
else
  files=()
  for name in layout dialogs actions operator_state idle update; do
    [ -f "$here/$name.test.mjs" ] && files+=("$name.test.mjs")
  done
  for path in "$here"/*.test.mjs; do
    name=$(basename "$path")
    [[ " ${files[*]} " == *" $name "* ]] || files+=("$name")
  done
fi

# The files run in lanes, each with a display of its own; a lane takes the next file of the
# queue when it is done with one. One lane keeps two cores only about half busy, two keep them busy.
lanes=${NK_E2E_LANES:-2}
[ "$lanes" -gt "${#files[@]}" ] && lanes=${#files[@]}

# A sanitized build reports every error, but not the leaks: GTK and WebKit leave memory to the
# end of the process by design.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
export NK_E2E_BUILD="$build"
queue="$work/queue"
printf '%s\n' "${files[@]}" >"$queue"

# The next file of the queue, or nothing when it is empty.
next_file() {
  (
    flock 8
    head -n1 "$queue"
    sed -i 1d "$queue"
  ) 8>>"$queue.lock"
}

# Every file starts as on a machine of its own: fresh home and XDG folders (settings, store,
# queue, downloads), a D-Bus session with a new keyring, and a fake service with the demo
# account as it ships. What one file leaves (a download still waiting, a saved session, an
# order's new status) never reaches the next; only the display stays with the lane.
run_lane() {
  local lane=$1 status=0 file dir result start
  # shellcheck source=private_desktop.sh
  . "$here/private_desktop.sh"
  trap private_desktop_stop EXIT
  private_desktop_start "$work/lane-$lane" "e2e lane $lane"
  while file=$(next_file) && [ -n "$file" ]; do
    dir=$(mktemp -d "$work/lane-$lane/$(basename "$file" .test.mjs)-XXXX")
    start=$SECONDS
    if (
      private_folders "$dir"
      export NK_E2E_WORK="$dir"
      dbus-run-session -- "$here/session.sh" "$file" >"$dir.tap" 2>&1
    ); then
      result=passed
    else
      result=FAILED
      status=1
    fi
    # A file's report is printed whole once it has run, never mixed with the other lane's.
    (
      flock 8
      cat "$dir.tap"
      line="lane $lane: $file $result in $((SECONDS - start)) s"
      echo "e2e $line"
      echo "$line" >>"$queue.summary"
    ) 8>>"$queue.lock"
  done
  return $status
}

# Each lane in a process group of its own (job control), which the cleanup ends whole.
set -m
for lane in $(seq 1 "$lanes"); do
  run_lane "$lane" &
  lane_pids+=($!)
done
set +m
status=0
for pid in "${lane_pids[@]}"; do
  wait "$pid" || status=1
done
echo "e2e: every file and its time:"
cat "$queue.summary" 2>/dev/null || true
exit $status
