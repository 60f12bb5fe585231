#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with Debian's clang (ASan + UBSan), replays the kept
# regression inputs, then fuzzes each harness in turn, one process at a time.
#
#   bash scripts/fuzz.sh [SECONDS] [HARNESS ...]
#
# SECONDS per harness (default 60; 0 only builds and replays); FUZZ_SEED=N instead tries the same
# FUZZ_RUNS inputs (2000) every time. Harnesses: tiff_float tiff_int his_walk name_file value_map
# frames tiff_rows slice_complete (default: all). The corpus grows in build-fuzz/corpus/<harness>,
# logs go to build-fuzz/logs/<harness>.log, anything found to build-fuzz/findings/<harness>/.
# Ends with status 1 when a harness fails.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(tiff_float tiff_int his_walk name_file value_map frames tiff_rows slice_complete)
harnesses=("$@")
((${#harnesses[@]})) || harnesses=("${all[@]}")

CXX=${CXX_FUZZ:-clang++-14}
out=build-fuzz
mkdir -p "$out/obj" "$out/seeds" "$out/logs"
inc=(-Ilib/base/include -Ilib/tiff/include -Ilib/tiff -Ilib/his/include -Ilib/projections/include
     -Ilib/frames/include -Ilib/frames -I/usr/include/hdf5/serial -Ilib/volume/include -Ifuzz
     -Itests/common)
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -D_FILE_OFFSET_BITS=64 -Wall -Wextra)
san=(-fsanitize=address,undefined -fno-sanitize-recover=all)

# The library sources a harness may need, compiled once with coverage and sanitizers.
lib=(lib/base/error.cpp lib/base/words.cpp lib/base/args.cpp lib/base/atomic_file.cpp
     lib/base/cli.cpp lib/base/regular_file.cpp lib/base/cpu_path.cpp lib/frames/sample_map.cpp
     lib/tiff/rif_core.cpp lib/tiff/rif_f.cpp lib/tiff/rif.cpp lib/tiff/sif.cpp
     lib/his/his_walk.cpp lib/projections/csi_f.cpp lib/projections/rif_r.cpp
     lib/frames/frames.cpp lib/frames/frames_his.cpp lib/frames/frames_tiff.cpp
     lib/frames/frames_hdf5.cpp lib/tiff/sif_f_fast.cpp lib/volume/slice_check.cpp)
compile() {  # source object extra-flags...
  local src=$1 obj=$2
  shift 2
  if [[ ! -e $obj || $src -nt $obj || fuzz/fuzz_common.h -nt $obj ]] ||
     find "$(dirname "$src")" lib/*/include -name '*.h' -newer "$obj" | grep -q .; then
    "$CXX" "${flags[@]}" "${inc[@]}" "$@" -c "$src" -o "$obj"
  fi
}
objs=()
for src in "${lib[@]}"; do
  obj=$out/obj/$(basename "${src%.cpp}").o
  compile "$src" "$obj" "${san[@]}" -fsanitize=fuzzer-no-link -DCT_FRAMES_TIFF -DCT_FRAMES_HDF5
  objs+=("$obj")
done
# The vector copies of the pixel-value map and of the float writer's range test, each built for
# its own instruction set.
for v in avx2 avx512; do
  compile "lib/frames/sample_map_$v.cpp" "$out/obj/sample_map_$v.o" "${san[@]}" \
    -fsanitize=fuzzer-no-link "-m${v/avx512/avx512f}"
  compile "lib/tiff/widen_row_$v.cpp" "$out/obj/widen_row_$v.o" "${san[@]}" \
    -fsanitize=fuzzer-no-link "-m${v/avx512/avx512f}"
done
obj() { echo "$out/obj/$1.o"; }

# Seeds: small valid files of every kind the tests build.
compile fuzz/make_seeds.cpp "$out/obj/make_seeds.o"
compile tests/common/test_util.cpp "$out/obj/test_util.o" -DBIN_DIR=\"\"
for v in avx2 avx512; do
  compile "lib/tiff/widen_row_$v.cpp" "$out/obj/seeds_widen_row_$v.o" "-m${v/avx512/avx512f}"
done
"$CXX" "$out/obj/make_seeds.o" "$out/obj/test_util.o" "$out"/obj/seeds_widen_row_*.o lib/tiff/sif.cpp \
  lib/tiff/sif_f_fast.cpp lib/base/error.cpp lib/base/atomic_file.cpp lib/base/cpu_path.cpp \
  "${flags[@]}" "${inc[@]}" -o "$out/make_seeds"
"$out/make_seeds" "$out/seeds"
# HDF5 seeds for the frame readers (first byte 1), written by h5py: frame-chunked gzip, NXtomo.
/usr/bin/python3 - "$out/seeds/frames" <<'PY'
import os, sys
import h5py
import numpy as np
d = sys.argv[1]
os.makedirs(d, exist_ok=True)
for name, kw in (("h5_plain", {}), ("h5_gzip", {"chunks": (1, 3, 4), "compression": "gzip"})):
    with h5py.File(os.path.join(d, name + ".tmp"), "w") as f:
        f.create_dataset("exchange/data", data=np.arange(24, dtype=np.uint16).reshape(2, 3, 4), **kw)
with h5py.File(os.path.join(d, "h5_nx.tmp"), "w") as f:
    f["entry/definition"] = "NXtomo"
    f["entry/instrument/detector/data"] = np.ones((3, 2, 2), np.uint16)
    f["entry/instrument/detector/image_key"] = np.array([2, 1, 0], np.int32)
for name in ("h5_plain", "h5_gzip", "h5_nx"):
    with open(os.path.join(d, name + ".tmp"), "rb") as f, open(os.path.join(d, name), "wb") as o:
        o.write(b"\x01" + f.read())
    os.remove(os.path.join(d, name + ".tmp"))
PY

declare -A needs=(
  [tiff_float]="error regular_file words rif_core rif_f rif_r"
  [tiff_int]="error regular_file atomic_file rif_core rif sif"
  [his_walk]="error cli his_walk"
  [name_file]="error regular_file words csi_f"
  [value_map]="error regular_file words rif_core rif_f"
  [frames]="error cli regular_file words his_walk rif_core rif_f rif_r frames frames_his frames_tiff frames_hdf5 cpu_path sample_map sample_map_avx2 sample_map_avx512"
  [tiff_rows]="error regular_file words rif_core rif_f"
  [slice_complete]="error regular_file words atomic_file rif_core rif_f sif_f_fast widen_row_avx2 widen_row_avx512 cpu_path slice_check"
)
# Libraries a harness links beyond the toolkit's own code.
declare -A links=([frames]="-ltiff -L/usr/lib/x86_64-linux-gnu/hdf5/serial -lhdf5")

# A header may claim an image of gigabytes, which costs address space only until samples arrive;
# under the sanitizers every such block is still costly to map and release, so single blocks
# beyond 256 MiB are refused as on a machine with less memory (the reader's own refusal path).
export ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=256:detect_leaks=1
# libhdf5's own leaks on damaged files are not ours to mend (fuzz/lsan_libraries.supp says which).
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan_libraries.supp
export UBSAN_OPTIONS=print_stacktrace=1
status=0
for h in "${harnesses[@]}"; do
  [[ -n ${needs[$h]:-} ]] || { echo "unknown harness $h" >&2; exit 1; }
  parts=()
  for m in ${needs[$h]}; do parts+=("$(obj "$m")"); done
  compile "fuzz/fuzz_$h.cpp" "$out/obj/fuzz_$h.o" "${san[@]}" -fsanitize=fuzzer-no-link
  # shellcheck disable=SC2086  # the link flags are words
  "$CXX" "${san[@]}" -fsanitize=fuzzer "$out/obj/fuzz_$h.o" "${parts[@]}" ${links[$h]:-} -o "$out/fuzz_$h"

  # Inputs that once failed are replayed first: each must now run clean.
  if compgen -G "fuzz/regressions/$h/*" >/dev/null; then
    "$out/fuzz_$h" -close_fd_mask=3 fuzz/regressions/$h/* >"$out/logs/$h.replay.log" 2>&1 ||
      { echo "$h: a kept regression input fails (see $out/logs/$h.replay.log)" >&2; status=1; }
  fi
  ((seconds > 0)) || continue

  mkdir -p "$out/corpus/$h" "$out/findings/$h"
  # One process: the machine is shared.
  start=$(date +%s)
  # FUZZ_SEED fixes libFuzzer's random choices and the number of inputs tried (FUZZ_RUNS, 2000 by
  # default) in place of the time, so that a short run in the test command tries the same inputs
  # on any machine at any load; long runs (no seed) go where chance takes them.
  limit=(-max_total_time="$seconds")
  [[ -z ${FUZZ_SEED:-} ]] || limit=(-seed="$FUZZ_SEED" -runs="${FUZZ_RUNS:-2000}")
  # An input may take a few seconds: the largest images the readers accept cost the sanitizers
  # seconds to poison and free, more on a loaded machine. A hang still ends in a minute.
  if "$out/fuzz_$h" "${limit[@]}" -timeout=60 -rss_limit_mb=2048 \
       -malloc_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
       -artifact_prefix="$out/findings/$h/" "$out/corpus/$h" "$out/seeds/$h" \
       >"$out/logs/$h.log" 2>&1; then
    result=clean
  else
    result="FAILED (see $out/logs/$h.log and $out/findings/$h/)"
    status=1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$h.log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$out/logs/$h.log" | tail -1 || true)
  echo "$h: $(($(date +%s) - start))s, ${runs:-?} runs, ${cov:-no coverage line}, corpus $(ls "$out/corpus/$h" | wc -l) files: $result"
done
exit $status
