#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy: bugprone-* and the static analyzer) over the library, the
# programs and the tools (every source outside tests/ and bench/), with the compile commands of a configured build (default: build).
# Exits 1 on any finding.
#   bash scripts/tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
if [ -z "$tidy" ]; then
  echo "tidy.sh: clang-tidy not found (scripts/deps.sh installs clang-tidy-14)" >&2
  exit 1
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy.sh: no $build/compile_commands.json (configure the build first)" >&2
  exit 1
fi
# Only the sources the build compiles (a program left out for a missing library has no entry).
mapfile -t files < <(git ls-files '*.cpp' ':!:tests/*' ':!:bench/*' |
  while read -r f; do grep -q "\"file\": \"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
if ((${#files[@]} == 0)); then
  echo "tidy.sh: no sources listed (git ls-files found none: is git installed?)" >&2
  exit 1
fi
# The build compiles with g++; options clang does not know are not findings.
printf '%s\n' "${files[@]}" |
  xargs -P "${TIDY_JOBS:-$(nproc)}" -n 2 "$tidy" -p "$build" --quiet --extra-arg=-Wno-unknown-warning-option \
    2> >(grep -v -E '^[0-9]+ warnings? generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter' >&2)
echo "clang-tidy: ${#files[@]} files clean"
