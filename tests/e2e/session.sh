#!/usr/bin/env bash
# Inside a lane's private D-Bus session: the keyring, the fake service, then the files of the
# queue one after the other.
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
queue=$NK_E2E_QUEUE
# The next file of the queue, or nothing when it is empty.
next_file() {
  (
    flock 8
    head -n1 "$queue"
    sed -i 1d "$queue"
  ) 8>>"$queue.lock"
}
status=0
while file=$(next_file) && [ -n "$file" ]; do
  log="$work/${file%.test.mjs}.tap"
  start=$SECONDS
  if node --test --test-concurrency=1 --test-timeout=180000 "$file" >"$log" 2>&1; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  # A file's report is printed whole once it has run, never mixed with the other lane's.
  (
    flock 8
    cat "$log"
    line="lane $NK_E2E_LANE: $file $result in $((SECONDS - start)) s"
    echo "e2e $line"
    echo "$line" >>"$queue.summary"
  ) 8>>"$queue.lock"
done
exit $status
