#!/usr/bin/env bash
# Fails when a C++ file under src, tests, bench or fuzz differs from .clang-format, listing those
# files. Changes nothing; `clang-format-14 -i <file>` formats one.
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$fmt" >/dev/null; then
  echo "check-format: $fmt not found (package clang-format-14)" >&2
  exit 2
fi

# Tracked files and new ones not yet added (ignored files excluded), checked in parallel.
mapfile -t bad < <(
  git ls-files -z --cached --others --exclude-standard -- 'src/*.cc' 'src/*.h' 'tests/*.cc' \
      'tests/*.h' 'bench/*.cc' 'bench/*.h' 'fuzz/*.cc' 'fuzz/*.h' |
    xargs -0 -r -n 8 -P "$(nproc)" sh -c '
      fmt=$0
      for f in "$@"; do
        [ -f "$f" ] || continue
        "$fmt" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"
      done' "$fmt" |
    sort)

if [ ${#bad[@]} -ne 0 ]; then
  echo "check-format: ${#bad[@]} file(s) differ from .clang-format:"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "check-format: all files formatted"
