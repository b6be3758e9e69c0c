#!/usr/bin/env bash
# Every suite on one build, in the order that keeps two cores busy:
#   1. the page's checks (style, includes, Vitest) beside the C++ build;
#   2. the end-to-end suite, in two lanes of the window;
#   3. the C++ suites, which mostly wait on sockets and timers, beside the minute of fuzzing.
# The fuzz targets build niced from the start, in the pauses the others leave.
#   scripts/run-tests.sh [PRESET]      (default ci; `make test` runs it)
# Every suite runs whatever another one did; only a failed build skips the suites that need it.
# The fuzz report, then the C++ report, come last, then every suite's verdict; the exit status
# is non-zero when any suite failed.
set -uo pipefail

preset=${1:-ci}
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
mkdir -p build

# In a process group of its own (job control), so that a stopped run can end the whole build;
# not in a session of its own, where the kernel's autogroups would give it an equal share.
set -m
nice -n 19 scripts/fuzz.sh 0 >build/fuzz-build.log 2>&1 &
fuzz_build=$!
set +m
# Stopped, the make test takes the fuzz build with it.
trap 'kill -- "-$fuzz_build" 2>/dev/null || true' EXIT

# Each suite's verdict by name, printed in this order at the end.
suites=("code style" "includes" "page unit tests" "build" "end-to-end" "fuzzing" "C++ suites")
declare -A verdicts
verdict() {
  if [ "$2" -eq 0 ]; then verdicts[$1]=passed; else verdicts[$1]=FAILED; fi
}

target() {
  make --no-print-directory "$1" TEST_PRESET="$preset"
}

# The three checks one after the other beside the build; each one's output is shown whole once
# it has run, the build's at its end.
checks=(test-style test-includes test-ui)
(
  for check in "${checks[@]}"; do
    target "$check" >"build/$check.log" 2>&1
    echo $? >"build/$check.status"
    cat "build/$check.log"
  done
) &
checks_pid=$!
target build-test >build/build.log 2>&1
built=$?
wait "$checks_pid"
cat build/build.log
for check in "${checks[@]}"; do
  status=$(cat "build/$check.status" 2>/dev/null || echo 1)
  case $check in
    test-style) verdict "code style" "$status" ;;
    test-includes) verdict "includes" "$status" ;;
    test-ui) verdict "page unit tests" "$status" ;;
  esac
done
verdict "build" "$built"

if [ "$built" -eq 0 ]; then
  tests/e2e/run.sh "build/$preset"
  verdict "end-to-end" $?
  target test-cpp >build/ctest.log 2>&1 &
  cpp=$!
fi

wait "$fuzz_build"
built_fuzz=$?
# Ended and reaped: its group's number may be another's now.
trap - EXIT
if [ "$built_fuzz" -eq 0 ]; then
  scripts/fuzz.sh 60 >build/fuzz.log 2>&1
  fuzzed=$?
else
  cp build/fuzz-build.log build/fuzz.log
  fuzzed=1
fi
cat build/fuzz.log
verdict "fuzzing" "$fuzzed"

if [ "$built" -eq 0 ]; then
  wait "$cpp"
  tested=$?
  cat build/ctest.log
  verdict "C++ suites" "$tested"
fi

# The verdicts together; the suites that a failed build kept from running say so.
echo
echo "make test: every suite's verdict"
passed=0
failed=0
skipped=0
for name in "${suites[@]}"; do
  found=${verdicts[$name]:-skipped (the build failed)}
  printf '  %-18s %s\n' "$name" "$found"
  case $found in
    passed) passed=$((passed + 1)) ;;
    skipped*) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
done
closing="suites: $passed passed, $failed failed"
[ "$skipped" -eq 0 ] || closing+=", $skipped skipped"
echo "$closing"
[ "$failed" -eq 0 ]
