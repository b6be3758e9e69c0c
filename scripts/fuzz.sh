#!/usr/bin/env bash
# Fuzzes the ZIP reader and the extraction with libFuzzer for at most N seconds (default 60).
# Built outside the CMake tree (into build/fuzz) with clang-16 and libc++, because no clang
# in Debian 12 compiles libstdc++'s <expected>. Exits non-zero on any crash; the input that
# caused it is left in build/fuzz/artifacts.
# Needs: clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev, plus zip p7zip-full
# python3 zstd for the seed corpus.
set -euo pipefail

seconds=${1:-60}
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build/fuzz
cxx=${FUZZ_CXX:-clang++-16}
mkdir -p "$out/seeds" "$out/corpus" "$out/artifacts"

sources=(
  src/error.cpp src/platform/zip.cpp src/platform/zip_input.cpp src/platform/zip_codecs.cpp
  src/platform/inflate64.cpp src/download/extract.cpp tests/fuzz/zip_fuzz.cpp
)
# A small ninja file: objects are rebuilt only when their sources or headers change, in
# parallel (each takes tens of seconds with fmt compiled in and both sanitizers).
# libFuzzer's runtime in Debian is built against libstdc++, so that is linked beside libc++.
{
  echo "cxxflags = -std=c++2b -stdlib=libc++ -g -O1 -fno-omit-frame-pointer" \
       "-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined" \
       "-DFMT_HEADER_ONLY -I $repo/src"
  echo "rule cxx"
  echo "  command = $cxx \$cxxflags -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule link"
  echo "  command = $cxx -stdlib=libc++ -fsanitize=fuzzer,address,undefined \$in -o \$out" \
       "-lz -lbz2 -llzma -lzstd -l:libstdc++.so.6"
  objects=()
  for s in "${sources[@]}"; do
    o="obj/${s//\//_}.o"
    objects+=("$o")
    echo "build $o: cxx $repo/$s"
  done
  echo "build zip_fuzz: link ${objects[*]}"
} > "$out/build.ninja"
ninja -C "$out" -j "${FUZZ_JOBS:-4}" zip_fuzz

# Seeds: small archives of every method, made by the tools users meet, and some hostile ones.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in/dir"
printf 'hello hello hello hello\n' > "$work/in/dir/a.txt"
head -c 3000 /dev/zero | tr '\0' 'x' > "$work/in/b.txt"
: > "$work/in/empty"
ln -s /etc/passwd "$work/in/link"
(
  cd "$work/in"
  zip -q -r -0 "$out/seeds/stored.zip" dir b.txt empty
  zip -q -r "$out/seeds/deflate.zip" dir b.txt
  zip -q -r -Z bzip2 "$out/seeds/bzip2.zip" dir b.txt
  zip -q -r -fz "$out/seeds/zip64.zip" dir b.txt
  zip -q -y "$out/seeds/symlink.zip" link b.txt
  7z a -tzip -mm=Deflate64 "$out/seeds/deflate64.zip" dir b.txt > /dev/null
  7z a -tzip -mm=XZ "$out/seeds/xz.zip" dir b.txt > /dev/null
  7z a -tzip -mm=LZMA "$out/seeds/lzma.zip" dir b.txt > /dev/null
)
python3 - "$out/seeds" <<'PY'
import os, subprocess, sys, zipfile
seeds = sys.argv[1]
def raw(name, method, data, payload, flags=0):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_STORED
    with zipfile.ZipFile(os.path.join(seeds, f"{method}-{len(payload)}.zip"), "w") as z:
        z.writestr(info, payload)
    # Patch method, sizes and CRC of the local and central headers to the real content.
    import struct, zlib
    path = os.path.join(seeds, f"{method}-{len(payload)}.zip")
    b = bytearray(open(path, "rb").read())
    crc = zlib.crc32(data)
    for sig, moff, coff in ((b"PK\x03\x04", 8, 14), (b"PK\x01\x02", 10, 16)):
        i = b.find(sig)
        struct.pack_into("<HHH", b, i + moff - 2, flags, method, struct.unpack_from("<H", b, i + moff + 2)[0])
        struct.pack_into("<III", b, i + coff, crc, len(payload), len(data))
    open(path, "wb").write(bytes(b))
text = b"zstd zstd zstd zstd zstd " * 40
try:
    frame = subprocess.run(["zstd", "-q", "-c"], input=text, capture_output=True, check=True).stdout
    raw("z.txt", 93, text, frame)
except (OSError, subprocess.CalledProcessError):
    pass
for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
    with zipfile.ZipFile(os.path.join(seeds, f"py{method}.zip"), "w", method) as z:
        z.writestr("top/a.txt", "abc " * 200)
        z.writestr("top/sub/", "")
with zipfile.ZipFile(os.path.join(seeds, "hostile.zip"), "w") as z:
    for name in ("ok.txt", "../up.txt", "/abs.txt", "a\\b.txt", "x/../../y.txt", "top/../z.txt"):
        info = zipfile.ZipInfo(name)
        z.writestr(info, "x")
PY

echo "fuzz-zip: running for ${seconds}s"
"$out/zip_fuzz" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus" "$out/seeds"
