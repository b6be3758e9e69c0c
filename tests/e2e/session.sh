#!/usr/bin/env bash
# One file of the suite inside a D-Bus session of its own: a new keyring, a fake service with the
# demo account as it ships, then the file. run.sh gives it fresh folders and NK_E2E_WORK.
#   dbus-run-session -- tests/e2e/session.sh FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$NK_E2E_WORK
file=$1

# An unlocked login keyring, so that a saved session survives a restart of the program.
printf '%s' "nk-e2e-keyring" | gnome-keyring-daemon --unlock --components=secrets >"$work/keyring.env" 2>&1

# The archives of order 50135 (two carts) drip slowly, so that a running download can be watched.
# The log is made before the service starts: read before the service has opened it, a missing
# log would end this script.
: >"$work/fake-service.log"
"$NK_E2E_BUILD/tools/nk-fake-service" --port 0 --drip 50135:60000 >>"$work/fake-service.log" 2>&1 &
fake_pid=$!
trap 'kill "$fake_pid" 2>/dev/null || true; wait "$fake_pid" 2>/dev/null || true' EXIT
base=""
for _ in $(seq 1 300); do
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
# The timeout ends a file that hangs, and it bounds the file as a whole as well as each of its
# tests: a long file takes more than three minutes on two busy cores.
node --test --test-concurrency=1 --test-timeout=600000 "$file"
