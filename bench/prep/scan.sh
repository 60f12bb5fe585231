# Sourced by the prep benchmarks: the scan they time. Reads bin, scratch, frames, size and out;
# makes scratch (taken away on exit with out and out.floor), enters it, and writes FRAMES 16-bit
# frames of SIZE x SIZE of ctphantom's PHANTOM with a 1 % gain map and a dark offset under scan/,
# ten darks and ten flats under cal/, read once so that the page cache holds them.
#   make_scan PHANTOM
make_scan() {
  rm -rf "$scratch"
  mkdir -p "$scratch"
  trap 'rm -rf "$scratch" "$out" "$out.floor"' EXIT
  cd "$scratch"
  "$bin/ctphantom" scan --width "$size" --height "$size" --views $((frames - 1)) --phantom "$1" \
    --gain 0.01 --dark-offset 300 --flats cal --flat-count 10 >/dev/null
  cat scan/* cal/*/* >/dev/null
}
