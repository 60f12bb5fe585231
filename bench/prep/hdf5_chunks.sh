#!/usr/bin/env bash
# dravik_prep on the same gzip HDF5 frames in two chunk layouts: one chunk per frame
# (1, H, W) and sinogram chunks spanning every frame (FRAMES, 4, W). Runs the two in turn, RUNS
# times each, and prints for each run the wall and processor (user + sys) time, the peak memory
# and the load average before and after, then the medians and their ratio. The target is a
# ratio within 2 at 721 x 2048 x 2048 under the default --memory, with the peak within it. A
# scaled run takes a --memory too small for the sinogram chunks of one frame (32M for
# 181 x 512 x 512, whose chunks take 95 MB), so that they are read in bands, as at full size.
#   bash bench/prep/hdf5_chunks.sh [BUILD_DIR] [SCRATCH_DIR] [FRAMES] [ROWS] [COLUMNS] [MEMORY]
#                                  [RUNS] [GZIP_LEVEL]
#   (defaults: build, /work/scratch/prep, 721, 2048, 2048, 1G, 3, 1; the frames are written by
#   h5py.) At full size the two files take about 4 GB each and every run writes 12 GB of floats
#   beside them (deleted after each run); making the files takes about 10 minutes. With
#   KEEP=1 the files are kept, and files of the same size from an earlier run are used again.
set -euo pipefail
bin=$(cd "${1:-build}/bin" && pwd)
scratch=${2:-/work/scratch/prep}/chunks
frames=${3:-721}
rows=${4:-2048}
cols=${5:-2048}
memory=${6:-1G}
runs=${7:-3}
level=${8:-1}
made="$frames $rows $cols $level"
if [[ ${KEEP:-0} == 1 && -f $scratch/made && $(cat "$scratch/made") == "$made" ]]; then
  rm -rf "$scratch"/out_*
else
  rm -rf "$scratch"
  mkdir -p "$scratch"
fi
if [[ ${KEEP:-0} == 1 ]]; then
  trap 'rm -rf "$scratch"/out_*' EXIT
else
  trap 'rm -rf "$scratch"' EXIT
fi
cd "$scratch"
if [[ ! -f made ]]; then
  /usr/bin/python3 - "$frames" "$rows" "$cols" "$level" <<'PY'
import os
import sys
import h5py
import numpy as np
n, h, w, level = (int(a) for a in sys.argv[1:])
rng = np.random.default_rng(1)
# The frames once, uncompressed on disk, then copied into each layout in the order of its chunks
# (by frames, or by bands of 4 rows), so that h5py writes every chunk once.
raw = np.lib.format.open_memmap("raw.npy", mode="w+", dtype=np.uint16, shape=(n, h, w))
for k in range(n):
    raw[k] = rng.integers(900, 1100, (h, w), np.uint16)
for name, chunks in (("frame", (1, h, w)), ("sino", (n, 4, w))):
    with h5py.File(name + ".h5", "w") as f:
        d = f.create_dataset("exchange/data", (n, h, w), np.uint16, chunks=chunks,
                             compression="gzip", compression_opts=level)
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
  echo "$made" >made
fi
load() { cut -d' ' -f1 /proc/loadavg; }
printf "%d frames of %d x %d, gzip level %d, --memory %s, %d runs each, in turn\n" \
  "$frames" "$cols" "$rows" "$level" "$memory" "$runs"
printf "%-6s %9s %9s %10s %6s %6s\n" layout "wall s" "cpu s" "peak MiB" load0 load1
for ((i = 0; i < runs; ++i)); do
  for name in frame sino; do
    cat "$name.h5" >/dev/null
    l0=$(load)
    /usr/bin/time -f "%e %U %S %M" -o "$name.time" "$bin/dravik_prep" --memory "$memory" \
      "$name.h5" "out_$name" 2>/dev/null
    l1=$(load)
    rm -rf "out_$name"
    read -r wall user sys peak <"$name.time"
    printf "%-6s %9.2f %9.2f %10d %6s %6s\n" "$name" "$wall" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" \
      $((peak / 1024)) "$l0" "$l1" | tee -a "$name.runs"
  done
done
median() { awk '{print $'"$2"'}' "$1" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
for name in frame sino; do
  printf "%-6s median wall %8.2f s, cpu %8.2f s, peak %d MiB\n" "$name" "$(median "$name.runs" 2)" \
    "$(median "$name.runs" 3)" "$(median "$name.runs" 4)"
done
awk -v f="$(median frame.runs 2)" -v s="$(median sino.runs 2)" \
  'BEGIN { printf "ratio of the medians (sino / frame) %.2f\n", s / f }'
rm -f frame.runs sino.runs frame.time sino.time
