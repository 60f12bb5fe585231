#!/usr/bin/env bash
# Remakes the stripe-removal pictures of docs/prep.md: the scan of the faulty-column table (a
# sphere on the axis and an ellipsoid beside it, 256 samples, 240 views, 5 % gain map, noise),
# whose detector went wrong after the flats were taken in ten columns (gains off by 1 to 3 %, a
# response that bends with the intensity, a dead column, one dead for a third of the views).
# Slice 2 after dravik_prep --stripes none, sort and auto, each beside its difference from the
# truth; prints the ring error and the RMSE away from the stripes of each.
#   bash docs/prep/stripes_figure.sh [BUILD_DIR]      (default: build)
# Needs Debian's python3-numpy and python3-tifffile for the faults and the differences.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build}/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$bin/ctphantom" "$work/scan" --width 256 --height 4 --views 240 --phantom sphere \
  --object ellipsoid:60,0,0,30,12,40,20,0.02 --gain 0.05 --noise --float --flats "$work/cal" \
  --flat-count 16 --truth "$work/truth.tif" --slice 2 >"$work/commands"
read -r -a raw <"$work/commands"  # dravik scan - top left right Dr RC RA0 slices
/usr/bin/python3 - "$work/scan" "$work/faulty" <<'PY'
import pathlib, sys
import numpy as np
import tifffile
src, dst = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
dst.mkdir()
views = 240
# column, gain, bend (exponent on intensity / 20000), views dead from .. to
faults = [(30, 1.02, 0, 0, 0), (70, 0.98, 0, 0, 0), (101, 1.03, 0, 0, 0), (126, 1.01, 0, 0, 0),
          (150, 0.97, 0, 0, 0), (151, 0.97, 0, 0, 0), (190, 1.02, 0, 0, 0), (112, 1, 0.1, 0, 0),
          (84, 1, 0, 0, views), (214, 1, 0, 80, 160)]
for path in sorted(src.glob("p*.tif")):
    v = int(path.stem[1:])
    img = tifffile.imread(path).astype(np.float64)
    for column, gain, bend, dead_from, dead_to in faults:
        x = img[:, column]
        img[:, column] = x * gain * (x / 20000.0) ** bend
        if dead_from <= v < dead_to:
            img[:, column] = 0
    tifffile.imwrite(dst / path.name, img.astype(np.float32), photometric="minisblack")
PY
for mode in none sort auto; do
  "$bin/dravik_prep" --dark "$work/cal/dark" --flat "$work/cal/flat" --stripes "$mode" \
    "$work/faulty" "$work/prep-$mode" >/dev/null
  mkdir -p "$work/s-$mode"
  "$bin/dravik" "$work/prep-$mode" - 0 0 0 "${raw[6]}" "${raw[7]}" "${raw[8]}" "$work/s-$mode" \
    >/dev/null
done
/usr/bin/python3 - "$work" "${raw[7]}" <<'PY'
import sys
import numpy as np
import tifffile
work, rc = sys.argv[1], float(sys.argv[2])
truth = tifffile.imread(f"{work}/truth.tif").astype(np.float64)
n = truth.shape[0]
c = (n - 1) / 2
y, x = np.mgrid[0:n, 0:n]
r = np.hypot(x - c, y - c)
inside = r < c - 2
stripe_radii = [abs(k - rc) for k in (30, 70, 101, 126, 150, 151, 190, 112, 84, 214)]
away = inside & np.all([np.abs(r - q) > 3 for q in stripe_radii], axis=0)
bins = np.rint(r).astype(int)
for mode in ("none", "sort", "auto"):
    s = tifffile.imread(f"{work}/s-{mode}/2.tif").astype(np.float64)
    d = s - truth
    per_radius = [d[inside & (bins == b)].mean() for b in np.unique(bins[inside])]
    rings = np.sqrt(np.mean(np.square(per_radius)))
    rmse = np.sqrt(np.mean(np.square(d[away])))
    print(f"{mode}: ring error {rings:.3g}, RMSE away from the stripes {rmse:.3g}")
    tifffile.imwrite(f"{work}/d-{mode}.tif", np.where(inside, d, 0).astype(np.float32))
PY
# One grey window for the slices, one for the differences (mid-grey is no difference).
for mode in none sort auto; do
  "$bin/slice2png" --bar "$work/s-$mode/2.tif" "docs/prep/stripes-$mode.png" -0.005 0.025
  "$bin/slice2png" --bar "$work/d-$mode.tif" "docs/prep/stripes-$mode-diff.png" -0.005 0.005
done
