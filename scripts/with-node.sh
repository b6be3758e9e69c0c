#!/bin/sh
# Runs a command with the project's own Node.js first on PATH, where scripts/setup-node.sh
# brought one into .tools/node (the page's build inside CMake runs npm through it).
bin=$(cd "$(dirname "$0")/.." && pwd)/.tools/node/bin
if [ -d "$bin" ]; then
  PATH=$bin:$PATH
  export PATH
fi
exec "$@"
