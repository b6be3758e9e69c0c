#!/usr/bin/env bash
# Runs every benchmark built in the given build folder, one after the other.
set -euo pipefail
dir=${1:-build/release}
status=0
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
exit $status
