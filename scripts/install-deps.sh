#!/usr/bin/env bash
# Installs the Debian packages that building and running the program need (`run`: `make run`),
# or those and what the tests, the fuzz targets and the benchmarks need besides (`test`, the
# default: `make test`, `make build`); then sees to a Node.js that the locked page tools accept
# (scripts/setup-node.sh). Idempotent: asks apt only for what is missing, and refreshes the
# package lists only then.
#   scripts/install-deps.sh [run|test]
set -euo pipefail

run_packages=(
  g++ cmake ninja-build pkg-config make
  libsqlite3-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev
  libsecret-1-dev
  # printing
  cups-client
  # the window
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the tree also builds its tools (the fake service, the devhost) and its test programs
  libcpp-httplib-dev libgtest-dev libgmock-dev libx11-dev
)
test_packages=(
  libbenchmark-dev sqlite3
  # tests
  zip unzip p7zip-full python3 curl libsecret-tools dbus gnome-keyring util-linux minisign
  desktop-file-utils
  cups printer-driver-cups-pdf
  # the text of the cards the tests print (pdftotext)
  poppler-utils
  # the real window under test
  xvfb xauth webkit2gtk-driver imagemagick
  # the C++ style check, pinned: scripts/code-style.sh uses this version only
  clang-format-14
  # the fuzz targets (libFuzzer needs clang 16 with libc++)
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev zstd
)

case ${1:-test} in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [run|test]" >&2
    exit 2
    ;;
esac

# One look into the package database for all of them: make test asks several times.
declare -A installed
while read -r name status; do
  [ "$status" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done

repo=$(cd "$(dirname "$0")/.." && pwd)
# Debian's npm fetches the project's own Node.js where the system's is missing or too old.
system_path=$(tr ':' '\n' <<<"$PATH" | grep -vxF "$repo/.tools/node/bin" | paste -sd: - || true)
if ! PATH=$system_path command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$repo/scripts/setup-node.sh"
