#!/usr/bin/env bash
# scripts/code-style.sh formats C++ with the one clang-format that install-deps.sh installs:
# without it the script stops at once and says what to install; with it, that one is used and
# no other clang-format on the path is.
#   code_style_test.sh SOURCE_DIR
set -euo pipefail

src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# A small repository with a copy of the script, one C++ file and a stand-in for the page's
# tools; a path that holds only what the script needs besides the formatters.
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/src" "$tree/ui/node_modules/.bin" "$work/bin"
cp "$src/scripts/code-style.sh" "$tree/scripts/"
printf 'int main() { return 0; }\n' >"$tree/src/main.cpp"
git -C "$tree" init -q
git -C "$tree" add src/main.cpp
for tool in bash git dirname; do ln -s "$(command -v "$tool")" "$work/bin/$tool"; done
fake() {
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit %s\n' "$1" "$work" "${2:-0}" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
for tool in eslint prettier; do
  printf '#!/bin/sh\nexit 0\n' >"$tree/ui/node_modules/.bin/$tool"
  chmod +x "$tree/ui/node_modules/.bin/$tool"
done
fake npx
# Another version, as a newer system has it: it must never be asked.
fake clang-format 1

run() { PATH=$work/bin "$tree/scripts/code-style.sh" --check 2>&1; }

# The pinned formatter is missing: a clear stop before anything runs.
rm -f "$work/calls"
if out=$(run); then
  echo "FAIL: the check passed without the pinned clang-format"
  status=1
fi
pinned=$(grep -o 'clang-format-[0-9][0-9]*' <<<"$out" | head -n 1 || true)
if [ -z "$pinned" ] || ! grep -q "scripts/install-deps.sh" <<<"$out"; then
  echo "FAIL: the stop does not name the version and how to install it:"
  echo "$out"
  status=1
elif ! grep -v '^[[:space:]]*#' "$src/scripts/install-deps.sh" |
  grep -Eq "(^|[[:space:]])$pinned([[:space:]]|$)"; then
  echo "FAIL: scripts/install-deps.sh does not install $pinned"
  status=1
fi
if [ -e "$work/calls" ]; then
  echo "FAIL: tools ran before the stop:"
  cat "$work/calls"
  status=1
fi

# The pinned formatter present: it checks the C++ files, and the other one is left alone.
if [ -n "$pinned" ]; then
  fake "$pinned"
  rm -f "$work/calls"
  if ! out=$(run); then
    echo "FAIL: the check failed with the pinned clang-format present:"
    echo "$out"
    status=1
  fi
  if ! grep -qx "$pinned --dry-run --Werror --style=file src/main.cpp" "$work/calls"; then
    echo "FAIL: $pinned did not check the C++ files:"
    cat "$work/calls" 2>/dev/null || true
    status=1
  fi
  if grep -q "^clang-format " "$work/calls"; then
    echo "FAIL: the unpinned clang-format ran"
    status=1
  fi
fi

exit $status
