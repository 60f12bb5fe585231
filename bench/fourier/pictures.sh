#!/usr/bin/env bash
# Redoes the pictures of the two engines in docs/benchmarks.md: the phantom slice from the exact
# engine and from the Fourier engine, in one grey window, and their difference (Fourier minus
# exact) in a window symmetric about 0, each with its grey bar.
# usage: pictures.sh BIN_DIR [OUT_DIR [WIDTH VIEWS]]
#   BIN_DIR: where bench_fourier and slice2png were built (build/bin); OUT_DIR: docs/pictures.
set -euo pipefail
bin=${1:?usage: pictures.sh BIN_DIR [OUT_DIR [WIDTH VIEWS]]}
out=${2:-"$(dirname "$0")/../../docs/pictures"}
width=${3:-512}
views=${4:-768}

dir=$(mktemp -d "${TMPDIR:-/tmp}/fourier-pictures.XXXXXX")
trap 'rm -rf "$dir"' EXIT

"$bin/bench_fourier" slices "$width" "$views" "$dir"
read -r low high dlow dhigh < "$dir/window"
"$bin/slice2png" --bar "$dir/exact.tif" "$out/fourier_exact.png" "$low" "$high"
"$bin/slice2png" --bar "$dir/fourier.tif" "$out/fourier_fourier.png" "$low" "$high"
"$bin/slice2png" --bar "$dir/difference.tif" "$out/fourier_difference.png" "$dlow" "$dhigh"
echo "pictures.sh: $width wide, $views views; slices $low .. $high, difference $dlow .. $dhigh"
