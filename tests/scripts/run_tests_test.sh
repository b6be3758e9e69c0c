#!/usr/bin/env bash
# scripts/run-tests.sh runs every suite whatever fails, prints every suite's verdict together at
# the end and exits non-zero when any failed; only a failed build skips the suites that need it,
# and says so. The suites are stubs here (a Makefile with the same targets, the fuzz and
# end-to-end scripts), one of them failing per case.
#   run_tests_test.sh SOURCE_DIR
set -euo pipefail

src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
  echo "FAIL ($label): $*"
  case_failed=1
}

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/tests/e2e"
cp "$src/scripts/run-tests.sh" "$tree/scripts/"
# Each stub says it ran, prints a line of its own and fails when NK_STUB_FAIL names it.
cat >"$tree/Makefile" <<'MAKE'
test-style test-includes test-ui build-test test-cpp:
	@echo "$@" >>"$(NK_STUB_CALLS)"
	@echo "output of $@"
	@[ "$(NK_STUB_FAIL)" != "$@" ]
MAKE
cat >"$tree/scripts/fuzz.sh" <<'SH'
#!/bin/sh
name=fuzz-run
[ "$1" = 0 ] && name=fuzz-build
echo "$name" >>"$NK_STUB_CALLS"
echo "output of $name"
[ "$NK_STUB_FAIL" != "$name" ]
SH
cat >"$tree/tests/e2e/run.sh" <<'SH'
#!/bin/sh
echo e2e >>"$NK_STUB_CALLS"
echo "output of e2e"
[ "$NK_STUB_FAIL" != e2e ]
SH
chmod +x "$tree/scripts/fuzz.sh" "$tree/tests/e2e/run.sh"

# The verdict lines, in the order they are printed.
suites=("code style" "includes" "page unit tests" "build" "end-to-end" "fuzzing" "C++ suites")

# FAILING STUB | expected verdict of each suite above, "|"-separated | stubs that must not run
while IFS='|' read -r failing verdicts not_run; do
  IFS=, read -r -a want <<<"$verdicts"
  calls=$work/calls
  rm -f "$calls"
  touch "$calls"
  rc=0
  out=$(cd "$work" && NK_STUB_FAIL=$failing NK_STUB_CALLS=$calls "$tree/scripts/run-tests.sh" ci 2>&1 </dev/null) ||
    rc=$?
  label="with ${failing:-nothing} failing"
  case_failed=0
  passed=0 failed=0 skipped=0
  for i in "${!suites[@]}"; do
    name=$(sed 's/[+.]/\\&/g' <<<"${suites[$i]}")
    verdict=${want[$i]}
    case $verdict in
      passed) passed=$((passed + 1)) ;;
      skipped*) skipped=$((skipped + 1)) ;;
      *) failed=$((failed + 1)) ;;
    esac
    if ! grep -Eq "^  $name +$verdict\$" <<<"$out"; then
      fail "no verdict line '${suites[$i]}  ${verdict//\\/}'"
    fi
  done
  closing="suites: $passed passed, $failed failed"
  [ "$skipped" -eq 0 ] || closing+=", $skipped skipped"
  if [ "$(tail -n 1 <<<"$out")" != "$closing" ]; then
    fail "the last line is not '$closing'"
  fi
  # The verdicts come together, after every suite's own output.
  last_output=$(grep -n '^output of ' <<<"$out" | tail -n 1 | cut -d: -f1 || true)
  first_verdict=$(grep -En "^  (${suites[0]}) +" <<<"$out" | head -n 1 | cut -d: -f1 || true)
  if [ -z "$first_verdict" ] || [ -z "$last_output" ] || [ "$first_verdict" -lt "$last_output" ]; then
    fail "the verdicts do not follow the suites' output together"
  fi
  for stub in test-style test-includes test-ui build-test fuzz-build fuzz-run e2e test-cpp; do
    if [[ " $not_run " == *" $stub "* ]]; then
      if grep -qx "$stub" "$calls"; then
        fail "$stub ran"
      fi
    elif ! grep -qx "$stub" "$calls"; then
      fail "$stub did not run"
    elif [ "$stub" = fuzz-build ] && [ "$failing" != fuzz-build ]; then
      : # a fuzz build that went well is not shown
    elif ! grep -qx "output of $stub" <<<"$out"; then
      fail "the output of $stub was not shown"
    fi
  done
  if [ "$failed" -gt 0 ] && [ "$rc" -eq 0 ]; then
    fail "exit status 0"
  elif [ "$failed" -eq 0 ] && [ "$rc" -ne 0 ]; then
    fail "exit status $rc"
  fi
  if [ "$case_failed" -ne 0 ]; then
    status=1
    echo "--- output ($label):"
    echo "$out"
  fi
done <<'CASES'
|passed,passed,passed,passed,passed,passed,passed|
test-style|FAILED,passed,passed,passed,passed,passed,passed|
test-ui|passed,passed,FAILED,passed,passed,passed,passed|
build-test|passed,passed,passed,FAILED,skipped \(the build failed\),passed,skipped \(the build failed\)|e2e test-cpp
e2e|passed,passed,passed,passed,FAILED,passed,passed|
fuzz-build|passed,passed,passed,passed,passed,FAILED,passed|fuzz-run
fuzz-run|passed,passed,passed,passed,passed,FAILED,passed|
test-cpp|passed,passed,passed,passed,passed,passed,FAILED|
CASES

exit $status
