#!/usr/bin/env bash
# The main job on built-in demo data: builds what is needed, generates a parallel-beam scan of a
# known phantom (512 detector samples, 360 views, 32 rows, with I0 drift and counting noise),
# reconstructs every slice with dravik and shows one as a PNG next to the truth.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target dravik ctphantom slice2png >/dev/null

out=demo-out
rm -rf "$out"
mkdir -p "$out/slices"
slice=16
build/bin/ctphantom --width 512 --height 32 --views 360 --drift 0.05 --noise \
  --slice "$slice" --truth "$out/truth.tif" --target "$out/slices" "$out/projections" >"$out/commands.txt"

# The generator prints the dravik command that reconstructs what it made; run it as printed.
read -r -a command <"$out/commands.txt"
echo "${command[*]}"
start=$(date +%s%N)
"build/bin/${command[0]}" "${command[@]:1}" >"$out/slices.txt"
end=$(date +%s%N)

name=$(printf '%02d' "$slice")
build/bin/slice2png "$out/slices/$name.tif" "$out/slice_$name.png"
build/bin/slice2png "$out/truth.tif" "$out/truth_$name.png"
echo
echo "reconstructed $(wc -l <"$out/slices.txt") slices in $(( (end - start) / 1000000 )) ms"
echo "slices (32-bit float TIFF):   $out/slices/00.tif .. $out/slices/31.tif"
echo "slice index, minimum, maximum: $out/slices.txt"
echo "slice $slice as a picture:        $out/slice_$name.png   (truth: $out/truth_$name.png)"
