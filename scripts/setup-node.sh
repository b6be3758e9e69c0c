#!/usr/bin/env bash
# Makes sure a Node.js that every locked package accepts (their `engines` in ui/package-lock.json
# and tests/e2e/package-lock.json, checked by scripts/node-accepts.mjs) is at hand: the system's
# when they accept it, otherwise the version below with its npm, brought from the npm registry
# (its `node-linux-*` and `npm` packages, through the system's npm) into .tools/node. The
# Makefile and the page's build inside CMake put .tools/node/bin first on PATH.
#   scripts/setup-node.sh      (scripts/install-deps.sh runs it)
set -euo pipefail

# The lowest version that every locked package accepts, and the npm it comes with.
version=22.22.2
npm_version=10.9.4

repo=$(cd "$(dirname "$0")/.." && pwd)
dir=$repo/.tools/node
locks=("$repo/ui/package-lock.json" "$repo/tests/e2e/package-lock.json")

accepted() {
  "$1" "$repo/scripts/node-accepts.mjs" "${locks[@]}"
}

# The system's own, without the project's folder on the path.
system_path=$(tr ':' '\n' <<<"$PATH" | grep -vxF "$dir/bin" | paste -sd: - || true)
system_node=$(PATH=$system_path command -v node || true)
system_npm=$(PATH=$system_path command -v npm || true)

if [ -x "$dir/bin/node" ] && accepted "$dir/bin/node" 2>/dev/null; then
  exit 0
fi
if [ -n "$system_node" ] && [ -n "$system_npm" ] && accepted "$system_node" 2>/dev/null; then
  # One left from an older lock file would stand before it on the path.
  rm -rf "$dir"
  exit 0
fi
if [ -z "$system_npm" ]; then
  echo "setup-node: npm is missing (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

case $(uname -m) in
  x86_64) arch=x64 ;;
  aarch64) arch=arm64 ;;
  *)
    echo "setup-node: no Node.js package for $(uname -m); install Node.js $version or later" >&2
    exit 1
    ;;
esac

if [ -n "$system_node" ]; then
  echo "setup-node: the locked packages refuse the system's Node.js $("$system_node" --version);" \
    "bringing Node.js $version into .tools/node"
else
  echo "setup-node: bringing Node.js $version into .tools/node"
fi
mkdir -p "$repo/.tools"
work=$(mktemp -d "$repo/.tools/node-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && PATH=$system_path npm pack --silent "node-linux-$arch@$version" "npm@$npm_version" >/dev/null)
mkdir -p "$work/node/lib/node_modules/npm"
tar -xzf "$work/node-linux-$arch-$version.tgz" -C "$work/node" --strip-components=1
tar -xzf "$work/npm-$npm_version.tgz" -C "$work/node/lib/node_modules/npm" --strip-components=1
# The layout of Node.js's own archives: npm and npx beside node.
ln -s ../lib/node_modules/npm/bin/npm-cli.js "$work/node/bin/npm"
ln -s ../lib/node_modules/npm/bin/npx-cli.js "$work/node/bin/npx"
if ! accepted "$work/node/bin/node"; then
  echo "setup-node: the locked packages refuse Node.js $version too; raise the version in $0" >&2
  exit 1
fi
rm -rf "$dir"
mv "$work/node" "$dir"
echo "setup-node: $("$dir/bin/node" --version) and npm $("$dir/bin/npm" --version) in .tools/node"
