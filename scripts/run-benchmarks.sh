#!/usr/bin/env bash
# Runs every benchmark built in the given build folder, one after the other, then the window's
# start-up against a bare web view (under its own Xvfb display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build/release}
status=0
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
echo "== window_bench"
"$root/bench/window_bench.sh" "$dir" || status=1
exit $status
