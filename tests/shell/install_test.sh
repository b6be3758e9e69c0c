#!/usr/bin/env bash
# `cmake --install --strip`, as the README installs it, lays the program out as a Linux desktop
# expects: the program in bin/ without its debug information, the desktop entry named after the
# application identifier and running the program by its full path (the menus find it whether or
# not that folder is on PATH), the icons in the hicolor theme.
#   tests/shell/install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
# A blank in the prefix, as in some home folders: the entry quotes the path.
prefix=$(mktemp -d "${TMPDIR:-/tmp}/nk install-XXXXXX")
trap 'rm -rf "$prefix"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" --strip >/dev/null

[ -x "$prefix/bin/nubo-kesk-gui" ] || fail "bin/nubo-kesk-gui is missing or not executable"
sections=$(readelf -S -W "$prefix/bin/nubo-kesk-gui")
if grep -Eq '\.(debug_info|symtab) ' <<<"$sections"; then
  fail "bin/nubo-kesk-gui keeps its debug information or symbols"
fi

entry=$prefix/share/applications/kesk.nubo.gui.desktop
[ -f "$entry" ] || fail "share/applications/kesk.nubo.gui.desktop is missing"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"

value() {
  sed -n "s/^$1=//p" "$entry" | head -n1
}
[ "$(value Type)" = "Application" ] || fail "Type is '$(value Type)'"
[ "$(value Name)" = "Nubo.Kesk GUI" ] || fail "Name is '$(value Name)'"
[ "$(value Icon)" = "kesk.nubo.gui" ] || fail "Icon is '$(value Icon)'"
[ "$(value Exec)" = "\"$prefix/bin/nubo-kesk-gui\"" ] || fail "Exec is '$(value Exec)'"
[ -n "$(value Categories)" ] || fail "no Categories"

# The installed icons are the repository's, by size.
for pair in 32x32:32x32 128x128:128x128 128x128@2:128x128@2x; do
  dir=${pair%%:*}
  file=${pair#*:}
  installed=$prefix/share/icons/hicolor/$dir/apps/kesk.nubo.gui.png
  [ -f "$installed" ] || fail "share/icons/hicolor/$dir/apps/kesk.nubo.gui.png is missing"
  cmp -s "$installed" "$source/icons/$file.png" || fail "$installed differs from icons/$file.png"
done

echo "install layout: ok"
