#!/usr/bin/env bash
# Remakes the pictures of docs/prep.md from generated data: a scan of a detector with a 1 % gain
# map and a dark offset, reconstructed without flat correction (dravik on its margins), after
# dravik_prep with darks and flats, and after dravik_prep with stripe removal.
#   bash docs/prep/figure.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build}/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/ctphantom" "$work/scan" --width 256 --height 8 --views 360 --gain 0.01 --dark-offset 400 \
  --noise --flats "$work/cal" --flat-count 10 --slice 4 --truth "$work/truth.tif" >"$work/commands"
read -r -a raw <"$work/commands"  # dravik scan - top left right Dr RC RA0 slices
mkdir -p "$work/s-raw" "$work/s-flat" "$work/s-stripes"
"$bin/dravik" "$work/scan" - "${raw[3]}" "${raw[4]}" "${raw[5]}" "${raw[6]}" "${raw[7]}" "${raw[8]}" \
  "$work/s-raw" >/dev/null
for mode in none sort; do
  "$bin/dravik_prep" --dark "$work/cal/dark" --flat "$work/cal/flat" \
    --flat-after "$work/cal/flat-after" --stripes "$mode" "$work/scan" "$work/prep-$mode"
done
"$bin/dravik" "$work/prep-none" - 0 0 0 "${raw[6]}" "${raw[7]}" "${raw[8]}" "$work/s-flat" >/dev/null
"$bin/dravik" "$work/prep-sort" - 0 0 0 "${raw[6]}" "${raw[7]}" "${raw[8]}" "$work/s-stripes" \
  >/dev/null
# One grey window for all three: from below air to above the densest body.
for s in raw flat stripes; do
  "$bin/slice2png" "$work/s-$s/4.tif" "docs/prep/slice-$s.png" -0.004 0.016
done
"$bin/slice2png" "$work/truth.tif" docs/prep/truth.png -0.004 0.016
