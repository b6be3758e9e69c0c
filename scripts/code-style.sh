#!/usr/bin/env bash
# The code style, checked (as make test does) or applied.
#   scripts/code-style.sh --check    report what differs; non-zero when anything does
#   scripts/code-style.sh --fix      rewrite the files in place
# The page (ui/): Prettier formats, ESLint (eslint-plugin-vue, typescript-eslint) lints; the same
# tools and rules cover the end-to-end tests and the benchmark scripts (tests/e2e, bench).
# The C++ tree (src/ tests/ tools/ bench/): clang-format with the repository's .clang-format,
# in the one version that scripts/install-deps.sh installs: another version formats some
# lines otherwise and would fail the check on files nobody touched.
set -euo pipefail

mode=""
for arg in "$@"; do
  case "$arg" in
    --check | --fix) mode=$arg ;;
    *)
      echo "usage: $0 --check|--fix" >&2
      exit 2
      ;;
  esac
done
if [ -z "$mode" ]; then
  echo "usage: $0 --check|--fix" >&2
  exit 2
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
status=0

clang_format=clang-format-14
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "code-style: $clang_format is missing; scripts/install-deps.sh installs it (make does it)" >&2
  exit 1
fi

echo "code-style: the page (Prettier, ESLint)"
if [ ! -x "$repo/ui/node_modules/.bin/eslint" ]; then
  echo "code-style: ui/node_modules is missing; run 'cd ui && npm ci' (make does it)" >&2
  exit 1
fi
(
  cd "$repo/ui"
  if [ "$mode" = --check ]; then
    npx --no-install prettier --check --log-level warn . && npx --no-install eslint --max-warnings 0 .
  else
    npx --no-install prettier --write --log-level warn . && npx --no-install eslint --fix .
  fi
) || status=1

# The end-to-end tests and the window benchmark, with the page's tools and rules.
echo "code-style: the end-to-end tests and benchmark scripts (Prettier, ESLint)"
(
  cd "$repo"
  mapfile -t scripts < <(git ls-files -- 'tests/e2e/*.mjs' 'bench/*.mjs')
  [ ${#scripts[@]} -gt 0 ] || exit 0
  bin=ui/node_modules/.bin
  if [ "$mode" = --check ]; then
    "$bin/prettier" --config ui/.prettierrc.json --check --log-level warn "${scripts[@]}" &&
      "$bin/eslint" -c ui/eslint.config.js --max-warnings 0 "${scripts[@]}"
  else
    "$bin/prettier" --config ui/.prettierrc.json --write --log-level warn "${scripts[@]}" &&
      "$bin/eslint" -c ui/eslint.config.js --fix "${scripts[@]}"
  fi
) || status=1

echo "code-style: C++ ($clang_format)"
cd "$repo"
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
  'tools/*.cpp' 'tools/*.hpp' 'bench/*.cpp' 'bench/*.hpp')
if [ "$mode" = --check ]; then
  "$clang_format" --dry-run --Werror --style=file "${files[@]}" || status=1
else
  "$clang_format" -i --style=file "${files[@]}"
fi

exit $status
