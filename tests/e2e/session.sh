#!/usr/bin/env bash
# Inside the private D-Bus session: the keyring, the fake service, then the tests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$NK_E2E_WORK

# An unlocked login keyring, so that a saved session survives a restart of the program.
printf '%s' "nk-e2e-keyring" | gnome-keyring-daemon --unlock --components=secrets >"$work/keyring.env" 2>&1

# The archives of order 50135 (two carts) drip slowly, so that a running download can be watched.
"$NK_E2E_BUILD/tools/nk-fake-service" --port 0 --drip 50135:60000 >"$work/fake-service.log" 2>&1 &
fake_pid=$!
trap 'kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true' EXIT
base=""
for _ in $(seq 1 100); do
  base=$(sed -n 's/^ *service: *//p' "$work/fake-service.log" | head -n1)
  [ -n "$base" ] && break
  sleep 0.1
done
if [ -z "$base" ]; then
  echo "e2e: the fake service did not start:" >&2
  cat "$work/fake-service.log" >&2
  exit 1
fi
export NK_API_BASE="$base"
# The tests steer the fake service with signals (SIGUSR1: revoke tokens, SIGUSR2: latency).
export NK_E2E_FAKE_PID="$fake_pid"

cd "$here"
# NK_E2E_TESTS picks files (e.g. "screens.test.mjs") while working on one suite.
# shellcheck disable=SC2086
node --test --test-concurrency=1 --test-timeout=180000 ${NK_E2E_TESTS:-./*.test.mjs}
