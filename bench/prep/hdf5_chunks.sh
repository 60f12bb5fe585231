#!/usr/bin/env bash
# dravik_prep on the same gzip HDF5 frames in two chunk layouts: one chunk per frame
# (1, H, W) and sinogram chunks spanning every frame (FRAMES, 4, W). Prints the time of each and
# their ratio and peak memory; the target is a ratio within 2 at 721 x 2048 x 2048 under the
# default --memory, with the peak within it. A scaled run takes a --memory too small for the
# sinogram chunks of one frame (32M for 181 x 512 x 512, whose chunks take 95 MB), so that they
# are read in bands, as at full size.
#   bash bench/prep/hdf5_chunks.sh [BUILD_DIR] [SCRATCH_DIR] [FRAMES] [ROWS] [COLUMNS] [MEMORY]
#   (defaults: build, /work/scratch/prep, 721, 2048, 2048, 1G; the frames are written by h5py)
set -euo pipefail
bin=$(cd "${1:-build}/bin" && pwd)
scratch=${2:-/work/scratch/prep}/chunks
frames=${3:-721}
rows=${4:-2048}
cols=${5:-2048}
memory=${6:-1G}
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
/usr/bin/python3 - "$frames" "$rows" "$cols" <<'PY'
import os
import sys
import h5py
import numpy as np
n, h, w = (int(a) for a in sys.argv[1:])
rng = np.random.default_rng(1)
# The frames once, uncompressed on disk, then copied into each layout in the order of its chunks
# (by frames, or by bands of 4 rows), so that h5py writes every chunk once.
raw = np.lib.format.open_memmap("raw.npy", mode="w+", dtype=np.uint16, shape=(n, h, w))
for k in range(n):
    raw[k] = rng.integers(900, 1100, (h, w), np.uint16)
for name, chunks in (("frame", (1, h, w)), ("sino", (n, 4, w))):
    with h5py.File(name + ".h5", "w") as f:
        d = f.create_dataset("exchange/data", (n, h, w), np.uint16, chunks=chunks,
                             compression="gzip")
        if name == "frame":
            for k in range(n):
                d[k] = raw[k]
        else:
            for r in range(0, h, 4):
                d[:, r:r + 4, :] = raw[:, r:r + 4, :]
        f["exchange/data_white"] = np.full((2, h, w), 5000, np.uint16)
        f["exchange/data_dark"] = np.full((2, h, w), 100, np.uint16)
del raw
os.remove("raw.npy")
PY
for name in frame sino; do
  cat "$name.h5" >/dev/null
  /usr/bin/time -f "%e %M" -o "$name.time" "$bin/dravik_prep" --memory "$memory" \
    "$name.h5" "out_$name" 2>/dev/null
  rm -rf "out_$name"
done
read -r tf mf <frame.time
read -r ts ms <sino.time
awk -v f="$tf" -v s="$ts" -v mf="$mf" -v ms="$ms" -v n="$frames" -v h="$rows" -v w="$cols" \
    -v m="$memory" 'BEGIN {
  printf "%d frames of %d x %d, gzip, --memory %s\n", n, w, h, m
  printf "frame chunks (1, %d, %d):    %8.2f s, peak %d MiB\n", h, w, f, mf / 1024
  printf "sinogram chunks (%d, 4, %d): %8.2f s, peak %d MiB\n", n, w, s, ms / 1024
  printf "ratio %.2f\n", s / f
}'
