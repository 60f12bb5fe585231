#!/usr/bin/env bash
# dravik_volume on a 2048-wide, 1800-view scan of 512 rows of 16-bit views, with a budget that
# forces 8 ranges: the whole run against the sum of its ranges' slice loops, the bytes read from
# projection files against one pass over them, and each range's memory estimate against its
# measured peak RSS; then the whole run against one dravik run of the same slices, in PAIRS
# alternating pairs (which program goes first alternates, so that a load that changes meanwhile
# weighs on both alike), with the median of the pairs' ratios.
#
#   bench_volume.sh BIN_DIR SCRATCH [WIDTH HEIGHT VIEWS RANGES TOP PAIRS]
#
# TOP is the top margin of the I0 correction (default 0: the side margins that ctphantom prints
# alone; "scan" takes ctphantom's top margin, HEIGHT / 6). The top margin is read once per run:
# the first range makes every view's I0 column sums from it and the others read the sums
# (4 x WIDTH bytes a view where they fit 32-bit integers, else 8 x WIDTH), so only margin rows past
# the first range's rows are read twice.
# Bytes read are given twice: what the ranges read (their rows of the views and the profiles),
# and everything the run read, which adds the scan of the view headers and the check of each
# stored slice's bytes for its record.
#
# SCRATCH receives the scan (about 3.6 GiB at full size) and the slices (8 GiB at full size); it
# is left for the caller to delete.
set -euo pipefail
bin=$1 scratch=$2
width=${3:-2048} height=${4:-512} views=${5:-1800} ranges=${6:-8} topArg=${7:-0} pairs=${8:-3}
mkdir -p "$scratch"
cd "$scratch"
if [ ! -f proj.done ]; then
  rm -rf proj
  "$bin/ctphantom" --width "$width" --height "$height" --views "$views" proj > ctphantom.out
  touch proj.done
fi
read -r _ _ _ top left right dr rc ra0 _ < ctphantom.out
[ "$topArg" = scan ] || top=$topArg
args=(proj - "$top" "$left" "$right" "$dr" "$rc" "$ra0" slices)
rm -rf slices && mkdir slices

# The budget: the estimate of a middle range of height / ranges slices (the first ranges cost less
# where their rows overlap the top margin).
len=$((height / ranges))
mid=$((ranges / 2 * len))
budget=$("$bin/dravik_volume" --plan --range="$mid-$((mid + len - 1))" -- "${args[@]}" | sed -n 2p | cut -f2)
planned=$("$bin/dravik_volume" --plan --memory "$budget" -- "${args[@]}" | head -1)
echo "top margin $top; budget $budget bytes: $planned"

# One pass: the bytes of the views (the last listed file is not a view).
pass=$(ls proj | sort | head -n -1 | (cd proj && xargs stat -c %s) | awk '{s += $1} END {print s}')

start=$(date +%s.%N)
"$bin/dravik_volume" --memory "$budget" --report -- "${args[@]}" > lines.txt 2> report.txt
end=$(date +%s.%N)
cat report.txt
awk -v whole="$(echo "$end - $start" | bc)" -v pass="$pass" '
  /: slices [0-9]+-[0-9]+:/ {
    for (i = 1; i <= NF; i++) {
      if ($i == "slices" && $(i+2) == "s,") loops += $(i+1)
      if ($i == "estimate") est = $(i+1) + 0
      if ($i == "RSS") rss = $(i+1) + 0
      if ($i == "read" && $(i-1) == "views") vread += $(i+1)
      else if ($i == "read") read += $(i+1)
    }
    n++
    dev = (est - rss) / rss * 100
    printf "range %d: estimate %.1f MiB, peak RSS %.1f MiB, estimate %+.1f %%\n", n, est / 1048576, rss / 1048576, dev
  }
  / ranges?: / {
    for (i = 1; i <= NF; i++) {
      if ($i == "read") total_read = $(i+1) + 0
      if ($i == "processor") { here = $(i+1); there = $(i+4) }
    }
  }
  END {
    printf "whole run %.1f s, sum of slice loops %.1f s, ratio %.3f; processor %.2f s in the run, %.2f s in the ranges\n", whole, loops, whole / loops, here, there
    printf "ranges read %.0f bytes of views and profiles, one pass %.0f bytes, ratio %.3f\n", vread, pass, vread / pass
    printf "run read %.0f bytes in all (ranges with their slice checks %.0f), ratio %.3f\n", total_read, read, total_read / pass
  }' report.txt
wc -l < lines.txt

# Alternating pairs: dravik_volume (the same budget, a fresh target) against dravik.
seconds() {
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o cpu.txt "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(awk '{print $1 + $2}' cpu.txt)"
}
volume() { rm -rf slices && mkdir slices && seconds "$bin/dravik_volume" --memory "$budget" -- "${args[@]}"; }
dravik() {
  rm -rf slices-dravik && mkdir slices-dravik
  seconds "$bin/dravik" "${args[@]:0:$((${#args[@]} - 1))}" slices-dravik
}
ratios=() cpuRatios=()
for ((p = 0; p < pairs; p++)); do
  load0=$(cut -d' ' -f1 /proc/loadavg)
  if ((p % 2 == 0)); then v=$(volume); d=$(dravik); else d=$(dravik); v=$(volume); fi
  read -r vw vc <<< "$v"
  read -r dw dc <<< "$d"
  r=$(echo "scale=4; $vw / $dw" | bc)
  rc=$(echo "scale=4; $vc / $dc" | bc)
  ratios+=("$r") cpuRatios+=("$rc")
  echo "pair $((p + 1)) (load $load0 to $(cut -d' ' -f1 /proc/loadavg)): dravik_volume $vw s wall, $vc s processor; dravik $dw s wall, $dc s processor; ratio wall $r, processor $rc"
done
median() { sort -n | awk '{a[NR] = $1} END {printf "%.3f", (a[int((NR + 1) / 2)] + a[int(NR / 2) + 1]) / 2}'; }
echo "median ratio of $pairs pairs: wall $(printf '%s\n' "${ratios[@]}" | median), processor $(printf '%s\n' "${cpuRatios[@]}" | median)"
cmp -s <(cd slices && cat ./*.tif) <(cd slices-dravik && cat ./*.tif) && echo "slices identical" || echo "slices DIFFER"
