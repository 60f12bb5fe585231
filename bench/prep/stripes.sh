#!/usr/bin/env bash
# Stripe removal against the run without it: FRAMES 16-bit frames of SIZE x SIZE (plus ten darks
# and ten flats) made by ctphantom, corrected with --stripes none, sort and auto (output under
# OUT_PARENT, a memory file system by default). With OTHER_BIN, a second build's dravik_prep
# (an older one, say) runs the same commands, alternating with this one. METHODS (a quoted list)
# narrows the methods run, ROUNDS repeats them all on the same scan (take the medians).
#   bash bench/prep/stripes.sh [BUILD_DIR] [SCRATCH_DIR] [FRAMES] [SIZE] [OUT_PARENT] [OTHER_BIN]
#     [METHODS] [ROUNDS]
#   (defaults: build, /work/scratch/prep, 100, 2048, /dev/shm, none, "none sort auto", 1)
# Prints wall time, processor time and peak memory of every run.
set -euo pipefail
bin=$(cd "${1:-build}/bin" && pwd)
scratch=${2:-/work/scratch/prep}/stripes-bench
frames=${3:-100}
size=${4:-2048}
out=${5:-/dev/shm}/stripes-bench-out-$$
other=${6:-}
methods=${7:-none sort auto}
rounds=${8:-1}
source "$(dirname "$0")/scan.sh"
make_scan default
run() {  # label binary stripes
  rm -rf "$out"
  /usr/bin/time -f "%e %U %S %M" -o run.time "$2" --dark cal/dark --flat cal/flat --stripes "$3" \
    scan "$out" 2>run.err
  read -r wall user sys rss <run.time
  printf "%-8s %-6s %7.2f s  cpu %6.2f s user + %5.2f s system  peak %5.0f MiB\n" \
    "$1" "$3" "$wall" "$user" "$sys" "$((rss / 1024))"
}
echo "frames $frames of $size x $size; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 0; round < rounds; ++round)); do
  for stripes in $methods; do
    run this "$bin/dravik_prep" "$stripes"
    if [ -n "$other" ]; then run other "$other" "$stripes"; fi
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
