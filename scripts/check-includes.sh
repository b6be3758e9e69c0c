#!/usr/bin/env bash
# The platform layer depends on nothing above it: a file of src/platform/ includes only
# "platform/..." headers of the project, system headers and libraries. Reports every include
# that reaches outside (a quoted header elsewhere, a generated <nk/...> header, or a project
# header written in angle brackets) and fails when there is one.
#   scripts/check-includes.sh [ROOT]    ROOT: the source tree (default: this repository)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
platform="$root/src/platform"
if [ ! -d "$platform" ]; then
  echo "check-includes: no folder $platform" >&2
  exit 2
fi

bad=0
while IFS= read -r -d '' file; do
  line_no=0
  while IFS= read -r line || [ -n "$line" ]; do
    line_no=$((line_no + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*([\"\<])([^\"\>]*)[\"\>] ]] || continue
    quote=${BASH_REMATCH[1]}
    header=${BASH_REMATCH[2]}
    outside=0
    if [ "$quote" = '"' ]; then
      # "platform/../x.hpp" climbs out as surely as "x.hpp" does.
      if [[ $header != platform/* || $header == *..* ]]; then outside=1; fi
    elif [[ $header == nk/* ]]; then
      outside=1
    elif [[ $header != platform/* && -e "$root/src/$header" ]]; then
      # src/ is on the include path: <lib.hpp> is the project's header in disguise.
      outside=1
    fi
    if [ "$outside" = 1 ]; then
      echo "${file#"$root"/}:$line_no: an include from outside src/platform/: $line"
      bad=1
    fi
  done <"$file"
done < <(find "$platform" -type f \( -name '*.hpp' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$bad" = 1 ]; then
  echo "check-includes: src/platform/ must include nothing above it (see above)" >&2
  exit 1
fi
echo "check-includes: src/platform/ includes nothing above it"
