#!/usr/bin/env bash
# Every suite on one build, in the order that keeps two cores busy:
#   1. the page's checks (style, includes, Vitest) beside the C++ build;
#   2. the end-to-end suite, in two lanes of the window;
#   3. the C++ suites, which mostly wait on sockets and timers, beside the minute of fuzzing.
# The fuzz targets build niced from the start, in the pauses the others leave.
#   scripts/run-tests.sh [PRESET]      (default ci; `make test` runs it)
# Stops at the first suite that fails; the fuzz report, then the C++ report, come last.
set -uo pipefail

preset=${1:-ci}
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
mkdir -p build

# In a process group of its own (job control), so that a failure elsewhere ends the whole build;
# not in a session of its own, where the kernel's autogroups would give it an equal share.
set -m
nice -n 19 scripts/fuzz.sh 0 >build/fuzz-build.log 2>&1 &
fuzz_build=$!
set +m
# Stopped, or ended by a failure, the make test takes the fuzz build with it.
trap 'kill -- "-$fuzz_build" 2>/dev/null || true' EXIT

fail() {
  echo "make test: $1 failed" >&2
  exit 1
}

# -O prints each one's output whole once it has run.
make --no-print-directory -j 2 -O test-style test-includes test-ui build-test TEST_PRESET="$preset" ||
  fail "the checks or the build"
tests/e2e/run.sh "build/$preset" || fail "the end-to-end suite"

make --no-print-directory test-cpp TEST_PRESET="$preset" >build/ctest.log 2>&1 &
cpp=$!
if wait "$fuzz_build"; then
  scripts/fuzz.sh 60 >build/fuzz.log 2>&1
  fuzzed=$?
else
  cp build/fuzz-build.log build/fuzz.log
  fuzzed=1
fi
wait "$cpp"
tested=$?

cat build/fuzz.log
cat build/ctest.log
[ "$fuzzed" -eq 0 ] || fail "fuzzing"
[ "$tested" -eq 0 ] || fail "the C++ suites"
