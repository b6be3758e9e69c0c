#!/usr/bin/env bash
# scripts/check-includes.sh: a planted include from above src/platform/ fails the check and is
# named with its file and line; includes that stay inside pass; and the real tree passes.
#   check_includes_test.sh SOURCE_DIR
set -euo pipefail

src=$1
check="$src/scripts/check-includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# A small tree: one platform file and a header above it that angle brackets could reach.
make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/src/platform/sub"
  printf '#pragma once\n' >"$work/tree/src/lib.hpp"
  printf '#include "platform/files.hpp"\n\n#include <vector>\n' >"$work/tree/src/platform/files.cpp"
}

# Includes that stay inside the platform layer or come from the system.
while IFS= read -r line; do
  make_tree
  printf '%s\n' "$line" >>"$work/tree/src/platform/sub/ok.hpp"
  if ! out=$("$check" "$work/tree" 2>&1); then
    echo "FAIL: refused an include from inside: $line"
    echo "$out"
    status=1
  fi
done <<'CASES'
#include "platform/files.hpp"
#include "platform/sub/zip.hpp"
#include <spdlog/spdlog.h>
#include <nlohmann/json_fwd.hpp>
#include <sys/stat.h>
// #include "lib.hpp" in a comment is no include
CASES

# Includes that reach above it: each fails, named as file:line.
while IFS= read -r line; do
  make_tree
  printf '#pragma once\n\n%s\n' "$line" >"$work/tree/src/platform/sub/bad.hpp"
  if out=$("$check" "$work/tree" 2>&1); then
    echo "FAIL: accepted an include from above: $line"
    status=1
  elif ! grep -qF "src/platform/sub/bad.hpp:3: " <<<"$out"; then
    echo "FAIL: the report does not name the file and line of: $line"
    echo "$out"
    status=1
  fi
done <<'CASES'
#include "error.hpp"
#include "lib.hpp"
#include "db/db.hpp"
#include "shell/run.hpp"
#include "../lib.hpp"
#include "platform/../lib.hpp"
#include <nk/version.hpp>
#include <lib.hpp>
  #  include "settings.hpp"
CASES

if ! out=$("$check" "$src" 2>&1); then
  echo "FAIL: the source tree includes from above src/platform/:"
  echo "$out"
  status=1
fi

exit $status
