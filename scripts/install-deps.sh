#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: asks apt only
# for what is missing, and refreshes the package lists only then.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev
  libsecret-1-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  cups-client
  # the window
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The page is built with the machine's Node.js (20 on our machines); Debian's is the fallback.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
