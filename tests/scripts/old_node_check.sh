#!/usr/bin/env bash
# On a system whose Node.js is Debian 12's own (18.20.4, which the locked page tools refuse), the
# set-up brings one they accept, and on it the page's packages install without engine warnings,
# the page builds (the command the build inside CMake runs) and its unit tests pass.
# Debian's binary is bound over /usr/bin/node in a private mount namespace, so this needs root;
# it fetches from Debian and the npm registry and takes minutes, so `make test` does not run it.
#   tests/scripts/old_node_check.sh [SOURCE_DIR [REVISION]]     (default: this clone, HEAD)
set -euo pipefail

src=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
rev=${2:-HEAD}

if [ "${NK_OLD_NODE_INSIDE:-}" != 1 ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/nk-old-node-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The package and what it loads at run time (its library and the modules it keeps outside).
  (cd "$work" && apt-get download -qq nodejs=18.20.4+dfsg-1~deb12u3 \
    libnode108=18.20.4+dfsg-1~deb12u3 node-acorn node-cjs-module-lexer node-undici 2>&1 |
    grep -v unsandboxed || true)
  for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/debian"; done
  mkdir "$work/lib"
  ln -s "$work/debian/usr/lib/x86_64-linux-gnu/libnode.so.108" "$work/lib/"
  # Debian's binary with its own library, standing where the system's node is.
  printf '#!/bin/sh\nLD_LIBRARY_PATH=%s exec %s "$@"\n' "$work/lib" "$work/debian/usr/bin/node" \
    >"$work/node"
  chmod +x "$work/node"
  git clone -q "$src" "$work/clone"
  git -C "$work/clone" checkout -q "$rev"
  NK_OLD_NODE_INSIDE=1 NK_OLD_NODE_WORK=$work unshare -m --propagation private "$0" "$src" "$rev"
  exit $?
fi

work=$NK_OLD_NODE_WORK
mount --bind "$work/node" /usr/bin/node
mount -t overlay overlay -o "lowerdir=$work/debian/usr/share:/usr/share" /usr/share
cd "$work/clone"
status=0
echo "system node: $(/usr/bin/node --version), npm $(npm --version)"

step() {
  local name=$1
  shift
  echo "== $name"
  if "$@" >"$work/$name.log" 2>&1; then
    echo "ok"
  else
    echo "FAIL: $name"
    tail -n 20 "$work/$name.log"
    status=1
  fi
}

step set-up make deps
grep -h 'setup-node' "$work/set-up.log" || true
step npm-ci make ui
warnings=$(grep -c 'EBADENGINE' "$work/npm-ci.log" || true)
echo "EBADENGINE lines: $warnings"
[ "$warnings" -eq 0 ] || status=1
runner=()
[ -x scripts/with-node.sh ] && runner=(scripts/with-node.sh)
step page-build sh -c "cd ui && ${runner[*]:+../${runner[*]}} npm run --silent build -- --outDir '$work/dist' --emptyOutDir --logLevel warn"
[ -f "$work/dist/index.html" ] || {
  echo "FAIL: no page built"
  status=1
}
step vitest make --no-print-directory test-ui
tail -n 4 "$work/vitest.log"
echo "node that make runs: $(make --no-print-directory -s -f Makefile -f <(printf 'nk-node:\n\t@node --version\n') nk-node)"
exit $status
