# Sourced (not run) by the end-to-end suite and the window benchmark: a private Xvfb display
# and throwaway home and XDG folders for the program, as a fresh user sees them.
#   private_desktop_start WORK PREFIX   PREFIX starts the error lines ("e2e", "window_bench")
#   private_folders DIR                 fresh home and XDG folders below DIR, for a new start
#   private_desktop_stop                for the caller's EXIT trap
# The D-Bus session and the keyring stay with the caller.

xvfb_pid=""

private_desktop_start() {
  local work=$1 prefix=$2
  mkdir -p "$work"

  # A free display number, written by Xvfb itself.
  Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp -noreset 5>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  if [ ! -s "$work/display" ]; then
    echo "$prefix: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi

  export DISPLAY=":$(tr -d '\n' <"$work/display")"
  unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
  private_folders "$work"
  # A "C" locale must not break the page: the window names the backend's language itself.
  export LANG=C.UTF-8 LC_ALL= LANGUAGE=
  export NO_AT_BRIDGE=1
  # Software rendering under Xvfb: faster first paint and less memory without DMA-BUF.
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
}

private_folders() {
  local dir=$1
  mkdir -p "$dir"/{home,config,data,state,cache,runtime}
  chmod 700 "$dir/runtime"
  export HOME="$dir/home"
  export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_STATE_HOME="$dir/state"
  export XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime"
}

private_desktop_stop() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
