#!/usr/bin/env bash
# Installs what the build and the tests need (Debian, as root or with sudo), builds the toolkit,
# runs the whole suite, then runs it again in an AddressSanitizer + UndefinedBehaviorSanitizer build.
# Run twice, it installs nothing and reuses both builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCT_BUILD_TESTS=ON -DCT_BUILD_BENCH=ON -DCT_ONLY_TESTS= >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-san -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCT_SANITIZE=ON -DCT_BUILD_TESTS=ON -DCT_BUILD_BENCH=ON -DCT_ONLY_TESTS= >/dev/null
cmake --build build-san -j "$jobs"
(cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

# The fuzzing harnesses: kept inputs replayed, then a few seconds of fuzzing each, so they never rot.
bash scripts/fuzz.sh 5
