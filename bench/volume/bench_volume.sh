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
# alone; "scan" takes ctphantom's top margin). Every range reads the top margin of every view
# again, so a top margin of T rows adds about (RANGES - 1) * T / HEIGHT passes to the bytes read.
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
      if ($i == "read") read += $(i+1)
    }
    n++
    dev = (est - rss) / rss * 100
    printf "range %d: estimate %.1f MiB, peak RSS %.1f MiB, estimate %+.1f %%\n", n, est / 1048576, rss / 1048576, dev
  }
  / ranges: / { total_read = $NF }
  END {
    printf "whole run %.1f s, sum of slice loops %.1f s, ratio %.3f\n", whole, loops, whole / loops
    printf "read %.0f bytes (ranges %.0f), one pass %.0f bytes, ratio %.3f\n", total_read, read, pass, total_read / pass
  }' report.txt
wc -l < lines.txt

# Alternating pairs: dravik_volume (the same budget, a fresh target) against dravik.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
volume() { rm -rf slices && mkdir slices && seconds "$bin/dravik_volume" --memory "$budget" -- "${args[@]}"; }
dravik() {
  rm -rf slices-dravik && mkdir slices-dravik
  seconds "$bin/dravik" "${args[@]:0:$((${#args[@]} - 1))}" slices-dravik
}
ratios=()
for ((p = 0; p < pairs; p++)); do
  if ((p % 2 == 0)); then v=$(volume); d=$(dravik); else d=$(dravik); v=$(volume); fi
  r=$(echo "scale=4; $v / $d" | bc)
  ratios+=("$r")
  echo "pair $((p + 1)): dravik_volume $v s, dravik $d s, ratio $r"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR] = $1} END {printf "median ratio %.3f of %d pairs\n", a[int((NR + 1) / 2)], NR}'
cmp -s <(cd slices && cat ./*.tif) <(cd slices-dravik && cat ./*.tif) && echo "slices identical" || echo "slices DIFFER"
