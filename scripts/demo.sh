#!/usr/bin/env bash
# The main job on built-in demo data: builds what is needed, generates a parallel-beam scan of a
# known phantom (512 detector samples, 360 views, 32 rows, with I0 drift and counting noise, the
# rotation axis 7.3 samples right of the detector's middle), finds the rotation centre with
# dravik_centre, reconstructs every slice with dravik at that centre and shows one as a PNG next to
# the truth.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$jobs" --target dravik dravik_centre ctphantom slice2png >/dev/null

out=demo-out
rm -rf "$out"
mkdir -p "$out/slices"
slice=16
build/bin/ctphantom --width 512 --height 32 --views 360 --drift 0.05 --noise --rc-offset 7.3 \
  --slice "$slice" --truth "$out/truth.tif" --target "$out/slices" "$out/projections" >"$out/commands.txt"

# The generator prints the dravik command that reconstructs what it made (with the true centre,
# RC, its 8th word). Find the centre from the scan itself on slice 16, with the same margins, and
# run the command with the estimate in place of RC.
read -r -a command <"$out/commands.txt"
centre=(build/bin/dravik_centre --plot "$out/centre_plot.png" --sheet "$out/centre_sheet.png"
  "${command[1]}" "${command[2]}" "${command[3]}" "${command[4]}" "${command[5]}" "$slice"
  "${command[6]}" "${command[8]}")
echo "${centre[*]}"
"${centre[@]}" >"$out/centre.txt"
estimate=$(awk -F'\t' '$1 == "centre" { print $2 }' "$out/centre.txt")
echo "rotation centre: $estimate (the scan was made with ${command[7]})"
command[7]=$estimate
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
echo "centre search: $out/centre.txt, score plot $out/centre_plot.png, contact sheet $out/centre_sheet.png"
echo "slice $slice as a picture:        $out/slice_$name.png   (truth: $out/truth_$name.png)"
