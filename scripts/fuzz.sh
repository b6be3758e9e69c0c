#!/usr/bin/env bash
# Fuzzes every reader of outside input with libFuzzer: the ZIP reader and the extraction, the
# JSON reader and the service records, the reply envelope, Base64 and the session token, the
# update manifest and its signature, the HTTP response head the client reads, and the
# settings file.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS (default 60) is the whole run, shared among the targets: a quarter for the ZIP
# target, the rest in equal parts, at least a second each; 0 only builds the targets. TARGET
# names (zip json envelope token update http settings) choose some; all by default. Exits
# non-zero when any target finds an input that crashes, hangs, grows memory past the bound or
# breaks a property it checks; the input is
# left in build/fuzz/TARGET/artifacts. Inputs kept in tests/fuzz/corpus/TARGET (earlier
# findings) are run first every time.
#
# Built outside the CMake tree (into build/fuzz) with clang-16 and libc++, because no clang
# in Debian 12 compiles libstdc++'s <expected>; only the code under test is compiled in.
# Needs: clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev, plus zip p7zip-full
# python3 zstd minisign for the seeds.
set -euo pipefail

seconds=${1:-60}
shift || true
repo=$(cd "$(dirname "$0")/.." && pwd)
out=$repo/build/fuzz
cxx=${FUZZ_CXX:-clang++-16}
launcher=$(command -v ccache || true)
all=(zip json envelope token update http settings)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi

# No target logs anywhere (none adds an output), so a logger that writes nothing stands in for
# the real one and its library.
log=tests/fuzz/silent_log.cpp
# The JSON reader and the UTF-8 helpers it stands on.
json_sources="src/platform/json.cpp src/platform/utf8.cpp"
# The client and what it cannot be linked without.
client_sources="src/api/client.cpp src/platform/http.cpp src/api/token.cpp src/api/types.cpp
  $json_sources src/platform/base64.cpp src/platform/clock.cpp src/config.cpp
  $log src/platform/paths.cpp src/platform/error.cpp src/platform/fd.cpp"
declare -A sources libs max_len
sources[zip]="src/platform/error.cpp src/platform/fd.cpp src/platform/utf8.cpp src/platform/zip.cpp src/platform/zip_input.cpp
  src/platform/zip_codecs.cpp src/platform/inflate64.cpp src/platform/zip_ahead.cpp
  src/download/extract.cpp src/platform/files.cpp $log src/platform/paths.cpp"
libs[zip]="-lz -lbz2 -llzma -lzstd"
max_len[zip]=65536
sources[json]="$json_sources src/api/types.cpp"
max_len[json]=65536
sources[envelope]="$client_sources src/api/orders_reply.cpp"
libs[envelope]="-lcurl -lssl -lcrypto"
max_len[envelope]=65536
sources[token]="src/platform/base64.cpp $json_sources src/api/token.cpp
  src/platform/clock.cpp $log src/platform/paths.cpp src/platform/error.cpp src/platform/fd.cpp tests/support/fake_jwt.cpp"
max_len[token]=4096
sources[update]="tests/support/fake_jwt.cpp src/platform/updater.cpp src/platform/base64.cpp
  $json_sources
  src/platform/files.cpp src/platform/http.cpp $log src/platform/paths.cpp src/platform/error.cpp src/platform/fd.cpp"
libs[update]="-lcurl -lssl -lcrypto"
max_len[update]=16384
sources[http]="$client_sources tests/support/raw_http_server.cpp"
libs[http]="-lcurl -lssl -lcrypto"
max_len[http]=16384
sources[settings]="src/settings.cpp $json_sources src/platform/files.cpp
  src/platform/locale.cpp $log src/platform/paths.cpp src/platform/error.cpp src/platform/fd.cpp"
max_len[settings]=16384

for t in "${targets[@]}"; do
  [ -n "${max_len[$t]:-}" ] || { echo "fuzz: unknown target $t (known: ${all[*]})" >&2; exit 2; }
done

mkdir -p "$out/include/nk"
# <nk/version.hpp>, as CMake writes it from project(VERSION); rewritten only when it changes.
version=$(sed -n 's/^project([^)]*VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
IFS=. read -r major minor patch <<<"$version"
sed -e "s/@PROJECT_VERSION@/$version/" -e "s/@PROJECT_VERSION_MAJOR@/$major/" \
  -e "s/@PROJECT_VERSION_MINOR@/$minor/" -e "s/@PROJECT_VERSION_PATCH@/$patch/" \
  "$repo/cmake/version.hpp.in" >"$out/include/nk/version.hpp.new"
# Every placeholder of the template must be filled, or the targets do not build.
if grep -q '@[A-Z_]*@' "$out/include/nk/version.hpp.new"; then
  echo "fuzz: placeholders left in version.hpp: $(grep -o '@[A-Z_]*@' "$out/include/nk/version.hpp.new" | sort -u | tr '\n' ' ')" >&2
  exit 1
fi
if cmp -s "$out/include/nk/version.hpp.new" "$out/include/nk/version.hpp"; then
  rm "$out/include/nk/version.hpp.new"
else
  mv "$out/include/nk/version.hpp.new" "$out/include/nk/version.hpp"
fi
# A small ninja file: objects are rebuilt only when their sources or headers change, in
# parallel (each takes seconds with both sanitizers), and shared by the targets that need them.
# fmt's compiled part is one object of its own (tests/fuzz/fmt_impl.cpp) rather than compiled
# into every object that uses fmt. libFuzzer's runtime in Debian is built against libstdc++, so
# that is linked beside libc++.
{
  echo "cxxflags = -std=c++2b -stdlib=libc++ -g -O1 -fno-omit-frame-pointer" \
       "-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined" \
       "-I $repo/src -I $out/include -I $repo/tests -I $repo/tests/fuzz" \
       "-isystem $repo/tests/fuzz/shim"
  # tests/fuzz/common.hpp, precompiled once and read by every object. ccache caches both only
  # when told to ignore the header's time stamp and predefined macros. The header keeps the
  # absolute path of what it was made from, so it is cached per folder (no base folder): one
  # made in another checkout would name files that are not there.
  echo "sloppy = CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
  echo "rule pch"
  echo "  command = env \$sloppy CCACHE_BASEDIR= $launcher $cxx \$cxxflags -Xclang -fno-pch-timestamp" \
       "-x c++-header -MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "rule cxx"
  echo "  command = env \$sloppy $launcher $cxx \$cxxflags -include-pch common.pch" \
       "-MD -MF \$out.d -c \$in -o \$out"
  echo "  depfile = \$out.d"
  echo "  deps = gcc"
  echo "build common.pch: pch $repo/tests/fuzz/common.hpp"
  echo "rule link"
  echo "  command = $cxx -stdlib=libc++ -fsanitize=fuzzer,address,undefined \$in -o \$out" \
       "\$libs -lpthread -l:libstdc++.so.6"
  declare -A seen=()
  for t in "${targets[@]}"; do
    objects=()
    for s in ${sources[$t]} tests/fuzz/fmt_impl.cpp tests/fuzz/${t}_fuzz.cpp; do
      o="obj/${s//\//_}.o"
      objects+=("$o")
      if [ -z "${seen[$o]:-}" ]; then
        seen[$o]=1
        echo "build $o: cxx $repo/$s | common.pch"
      fi
    done
    echo "build ${t}_fuzz: link ${objects[*]}"
    echo "  libs = ${libs[$t]:-}"
  done
} > "$out/build.ninja"
binaries=()
for t in "${targets[@]}"; do binaries+=("${t}_fuzz"); done
ninja -C "$out" -j "${FUZZ_JOBS:-4}" "${binaries[@]}"
[ "$seconds" -eq 0 ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ZIP seeds: small archives of every method, made by the tools users meet, and hostile ones.
zip_seeds() {
  local seeds=$1
  mkdir -p "$work/in/dir"
  printf 'hello hello hello hello\n' > "$work/in/dir/a.txt"
  head -c 3000 /dev/zero | tr '\0' 'x' > "$work/in/b.txt"
  : > "$work/in/empty"
  ln -sf /etc/passwd "$work/in/link"
  rm -f "$seeds"/*.zip
  (
    cd "$work/in"
    zip -q -r -0 "$seeds/stored.zip" dir b.txt empty
    zip -q -r "$seeds/deflate.zip" dir b.txt
    zip -q -r -Z bzip2 "$seeds/bzip2.zip" dir b.txt
    zip -q -r -fz "$seeds/zip64.zip" dir b.txt
    zip -q -y "$seeds/symlink.zip" link b.txt
    7z a -tzip -mm=Deflate64 "$seeds/deflate64.zip" dir b.txt > /dev/null
    7z a -tzip -mm=XZ "$seeds/xz.zip" dir b.txt > /dev/null
    7z a -tzip -mm=LZMA "$seeds/lzma.zip" dir b.txt > /dev/null
  )
  python3 - "$seeds" <<'PY'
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
}

# Shares of the time: a quarter for the ZIP target when others run beside it.
n=${#targets[@]}
declare -A share
rest=$seconds
others=$n
for t in "${targets[@]}"; do
  if [ "$t" = zip ] && [ "$n" -gt 1 ]; then
    share[zip]=$(( seconds / 4 > 0 ? seconds / 4 : 1 ))
    rest=$(( seconds - share[zip] ))
    others=$(( n - 1 ))
  fi
done
for t in "${targets[@]}"; do
  [ "$t" = zip ] && [ "$n" -gt 1 ] && continue
  share[$t]=$(( rest / others > 0 ? rest / others : 1 ))
done

failed=()
for t in "${targets[@]}"; do
  dir=$out/$t
  mkdir -p "$dir/seeds" "$dir/corpus" "$dir/artifacts"
  if [ "$t" = zip ]; then
    zip_seeds "$dir/seeds"
  else
    NK_FUZZ_SEEDS=$dir/seeds "$out/${t}_fuzz" > /dev/null
  fi
  kept=()
  [ -d "$repo/tests/fuzz/corpus/$t" ] && kept=("$repo/tests/fuzz/corpus/$t")
  echo "fuzz: $t for ${share[$t]}s"
  if ! "$out/${t}_fuzz" -max_total_time="${share[$t]}" -timeout=10 -rss_limit_mb=2048 \
      -max_len="${max_len[$t]}" -artifact_prefix="$dir/artifacts/" -print_final_stats=1 \
      "$dir/corpus" "$dir/seeds" "${kept[@]}" > "$dir/last.log" 2>&1; then
    failed+=("$t")
    tail -n 60 "$dir/last.log"
  fi
  grep -E '^stat::number_of_executed_units' "$dir/last.log" | sed "s/^/fuzz: $t /" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in $out/<target>/artifacts)" >&2
  exit 1
fi
echo "fuzz: all targets passed"
