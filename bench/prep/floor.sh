#!/usr/bin/env bash
# dravik_prep against the floor of its work: FRAMES 16-bit frames of SIZE x SIZE (plus ten darks
# and ten flats, ctphantom's) from a warm page cache, output under OUT_PARENT (a memory file
# system by default). The floor is `cat` of every input file plus `dd` of as many bytes as the
# output holds into one file beside it: reading what prep reads and writing what it writes.
# Floor and prep alternate, ROUNDS times each; the medians and their ratio are printed (the
# target is at most 1.3), with prep's peak memory and the load average before and after.
#   bash bench/prep/floor.sh [BUILD_DIR] [SCRATCH_DIR] [FRAMES] [SIZE] [OUT_PARENT] [ROUNDS]
#   (defaults: build, /work/scratch/prep, 100, 2048, /dev/shm, 3)
set -euo pipefail
bin=$(cd "${1:-build}/bin" && pwd)
scratch=${2:-/work/scratch/prep}/floor-bench
frames=${3:-100}
size=${4:-2048}
out=${5:-/dev/shm}/floor-bench-out-$$
rounds=${6:-3}
source "$(dirname "$0")/scan.sh"
make_scan sphere
inputs=(scan/* cal/dark/* cal/flat/*)
prep() {
  rm -rf "$out"
  /usr/bin/time -f "%e %U %S %M" -o prep.time "$bin/dravik_prep" --dark cal/dark --flat cal/flat \
    scan "$out" 2>prep.err
  cat prep.time
}
# The output's size, from one run that also warms prep's own pages.
prep >/dev/null
bytes=$(du -sb "$out" | cut -f1)
floor() {
  rm -f "$out.floor"
  /usr/bin/time -f "%e %U %S" -o floor.time sh -c \
    'to=$0; count=$1; shift; cat "$@" >/dev/null && dd if=/dev/zero of="$to" bs=1M count="$count" status=none' \
    "$out.floor" $(((bytes + 1048575) / 1048576)) "${inputs[@]}"
  cat floor.time
}
echo "frames $frames of $size x $size, output $((bytes / 1048576)) MiB under $(dirname "$out")"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >floor.all
: >prep.all
for _ in $(seq "$rounds"); do
  floor | tee -a floor.all | awk '{ printf "floor %6.2f s  cpu %5.2f s user + %5.2f s system\n", $1, $2, $3 }'
  prep | tee -a prep.all | awk '{ printf "prep  %6.2f s  cpu %5.2f s user + %5.2f s system  peak %4.0f MiB\n", $1, $2, $3, $4 / 1024 }'
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
median() { cut -d' ' -f1 "$1" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
f=$(median floor.all)
p=$(median prep.all)
awk -v f="$f" -v p="$p" 'BEGIN { printf "median floor %.2f s, prep %.2f s: %.2fx the floor\n", f, p, p / f }'
cat prep.err
