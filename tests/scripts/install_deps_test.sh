#!/usr/bin/env bash
# scripts/install-deps.sh installs what building and running the program needs for `make run`
# (`run`), and that with the test, fuzz and benchmark tools for `make test` (`test`); then it
# makes sure of a Node.js that the locked packages accept. apt and the Node.js step are stubs
# here, and every package counts as missing.
#   install_deps_test.sh SOURCE_DIR
set -euo pipefail

src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

tree=$work/tree
mkdir -p "$tree/scripts" "$work/bin"
cp "$src/scripts/install-deps.sh" "$tree/scripts/"
printf '#!/bin/sh\necho setup-node >>"%s/calls"\n' "$work" >"$tree/scripts/setup-node.sh"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "apt-get $*" >>"%s/calls"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\n"$@"\n' >"$work/bin/sudo"
chmod +x "$tree/scripts/setup-node.sh" "$work/bin/"*

# What running needs; what only the tests, the fuzz targets or the benchmarks need.
running="g++ cmake ninja-build libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev cups-client
  libcpp-httplib-dev libgtest-dev"
testing="clang-16 libc++-16-dev libclang-rt-16-dev xvfb webkit2gtk-driver cups imagemagick
  clang-format-14 minisign gnome-keyring libbenchmark-dev"

installed() {
  rm -f "$work/calls"
  if ! out=$(PATH=$work/bin:$PATH "$tree/scripts/install-deps.sh" "$@" 2>&1); then
    echo "FAIL: install-deps.sh $* failed:"
    echo "$out"
    status=1
  fi
  grep '^apt-get install' "$work/calls" | tr ' ' '\n' || true
  grep -qx setup-node "$work/calls" || echo "(no Node.js step)"
}

# SET | lists it must install | lists it must not install
while IFS='|' read -r set want refuse; do
  list=$(installed $set)
  if grep -qx "(no Node.js step)" <<<"$list"; then
    echo "FAIL: install-deps.sh $set did not see to Node.js"
    status=1
  fi
  for name in $want; do
    for p in ${!name}; do
      grep -qx -- "$p" <<<"$list" || {
        echo "FAIL: install-deps.sh $set does not install $p"
        status=1
      }
    done
  done
  for name in $refuse; do
    for p in ${!name}; do
      if grep -qx -- "$p" <<<"$list"; then
        echo "FAIL: install-deps.sh $set installs $p"
        status=1
      fi
    done
  done
done <<'CASES'
run|running|testing
test|running testing|
|running testing|
CASES

if PATH=$work/bin:$PATH "$tree/scripts/install-deps.sh" everything >/dev/null 2>&1; then
  echo "FAIL: install-deps.sh took an unknown set"
  status=1
fi

# make run asks for the running set only; make test and make build for everything.
for goal in run:run test:test build:test; do
  target=${goal%%:*}
  set=${goal#*:}
  asked=$(make -C "$src" -n "$target" DISPLAY=:0 2>/dev/null | grep -o 'install-deps\.sh.*' | sort -u)
  if [ "$asked" != "install-deps.sh $set" ]; then
    echo "FAIL: make $target runs '${asked:-no install-deps.sh}', not 'install-deps.sh $set'"
    status=1
  fi
done

exit $status
