#!/usr/bin/env bash
# Installs what the build and the tests need (Debian, as root or with sudo), builds the toolkit,
# runs the whole suite and clang-tidy's checks, then runs the suite again in an AddressSanitizer +
# UndefinedBehaviorSanitizer build, and the threaded parts (the engine and the drivers) in a
# ThreadSanitizer build. Run twice, it installs nothing and reuses the builds.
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

bash scripts/tidy.sh build

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCT_TSAN=ON -DCT_BUILD_TESTS=ON \
  -DCT_ONLY_TESTS="engine;fourier;e2e;dravik;sweep;prep" >/dev/null
cmake --build build-tsan -j "$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j "$jobs")

# The fuzzing harnesses: kept inputs replayed, then the same 2000 inputs each from a fixed seed,
# so they never rot; the long searches are run on their own (scripts/fuzz.sh 600).
FUZZ_SEED=1 bash scripts/fuzz.sh 5
