#!/usr/bin/env bash
# Times the HIS listers on a file of several GiB of 16-bit frames:
#  - orlith: wall time, peak memory and system calls per frame (one header read, one seek);
#    peak memory compared with a file 1/24 the size, to show it does not grow;
#  - orlith_avg and orlith_glare: throughput on the cached file against `cat FILE > /dev/null`.
# usage: bench_orlith.sh BIN_DIR [GIB]   (GIB: size of the big file, default 3)
set -euo pipefail
bin=${1:?usage: bench_orlith.sh BIN_DIR [GIB]}
gib=${2:-3}
tmp=${TMPDIR:-/tmp}

need_kib=$(( (gib * 1024 + 512) * 1024 ))
avail_kib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
if (( avail_kib < need_kib + 1024 * 1024 )); then
  echo "bench_orlith: $tmp has $((avail_kib / 1024)) MiB free, needs $((need_kib / 1024)) MiB and 1 GiB to spare" >&2
  exit 1
fi

dir=$(mktemp -d "$tmp/orlith-bench.XXXXXX")
trap 'rm -rf "$dir"' EXIT

frames=$(( gib * 128 ))  # 2048 x 2048 x 16 bits = 8 MiB per frame
pixels=0:1000:65535:12345:40000
big=$dir/big.his small=$dir/small.his many=$dir/many.his
"$bin/his_make" "$big" "w=2048,h=2048,type=2,pixels=$pixels,comment=100,repeat=$frames"
"$bin/his_make" "$small" "w=2048,h=2048,type=2,pixels=$pixels,comment=100,repeat=$(( frames / 24 ))"
"$bin/his_make" "$many" "w=32,h=32,type=2,pixels=$pixels,repeat=100000"
size=$(stat -c %s "$big")

now() { date +%s%N; }
# run PROGRAM FILE: prints "seconds peak_KiB" of one run, output discarded.
run() {
  local t0 t1
  t0=$(now)
  /usr/bin/time -o "$dir/rss" -f %M "$@" >/dev/null 2>"$dir/err"
  t1=$(now)
  echo "$(( (t1 - t0) / 1000 ))e-6 $(cat "$dir/rss")" | awk '{ printf "%.3f %d\n", $1, $2 }'
}
# keep NAME PROGRAM...: one run, kept in best[NAME] when faster than the best so far.
declare -A best
keep() {
  local name=$1 r
  shift
  r=$(run "$@")
  if [[ -z ${best[$name]:-} ]] || awk -v a="${r% *}" -v b="${best[$name]% *}" 'BEGIN { exit !(a < b) }'; then
    best[$name]=$r
  fi
}
# best of three runs, printed
best_of_3() {
  for _ in 1 2 3; do keep "$*" "$@"; done
  echo "${best[$*]}"
}

echo "HIS listers benchmark: $frames frames of 2048 x 2048 x 16 bits, $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.2f", s / 2^30 }') GiB)"

read -r t m <<<"$(best_of_3 "$bin/orlith" "$big")"
read -r ts ms <<<"$(best_of_3 "$bin/orlith" "$small")"
echo "orlith, $frames frames: $t s, peak memory $m KiB ($(( frames / 24 )) frames: $ms KiB)"
strace -c -f -e trace=read,lseek -o "$dir/strace" "$bin/orlith" "$big" >/dev/null 2>&1
reads=$(awk '$NF == "read" { print $4 }' "$dir/strace")
seeks=$(awk '$NF == "lseek" { print $4 }' "$dir/strace")
echo "orlith system calls: $reads read, $seeks lseek for $frames frames"
read -r t m <<<"$(best_of_3 "$bin/orlith" "$many")"
echo "orlith, 100000 frames of 32 x 32: $t s, peak memory $m KiB"

cat "$big" >/dev/null; cat "$big" >/dev/null  # into the page cache
# The three alternate, five rounds, best of each: load from elsewhere hits all alike.
for _ in 1 2 3 4 5; do
  keep cat cat "$big"
  keep orlith_avg "$bin/orlith_avg" "$big"
  keep orlith_glare "$bin/orlith_glare" "$big"
done
read -r tc mc <<<"${best[cat]}"
rate() { awk -v s="$size" -v t="$1" 'BEGIN { printf "%.2f", s / t / 1e9 }'; }
echo "cat FILE > /dev/null: $tc s, $(rate "$tc") GB/s"
for p in orlith_avg orlith_glare; do
  read -r t m <<<"${best[$p]}"
  echo "$p: $t s, $(rate "$t") GB/s, $(awk -v a="$tc" -v b="$t" 'BEGIN { printf "%.2f", a / b }') of cat's rate, peak memory $m KiB"
done
