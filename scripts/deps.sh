#!/usr/bin/env bash
# Installs Debian packages; installs nothing twice.
#   deps.sh build   what building and running the programs needs (the demo)
#   deps.sh         that, and every tool the tests, the sanitizer runs and the fuzzing use
set -euo pipefail
# The programs: libpng for the pictures (slice2png, the centre finders), libtiff and libhdf5 for
# dravik_prep's TIFF and HDF5 frames, FFTW for the Fourier engine (dravik_volume --engine
# fourier); CMake's HDF5 probe needs the C compiler; pybind11, Python's development files and
# numpy for the Python module (python/).
build=(cmake g++ gcc make libpng-dev libtiff-dev libhdf5-dev libfftw3-dev pybind11-dev
       python3-pybind11 python3-dev python3-numpy)
# The tests: GoogleTest and Google Benchmark; libtiff's and libpng's tools and h5dump as the
# independent readers; slurm-wlm and munge for the real SLURM run; clang-14 with its runtime
# (libFuzzer) for fuzz/ and clang-tidy; groff and man-db for the manual pages; dpkg-dev and file,
# which cpack's Debian generator runs, and lintian, which checks its package; bsdutils for
# script(1), a terminal for the progress tests; Debian's Python with tifffile, h5py and numpy
# writes the frames of other writers for dravik_prep's tests and the guide's beamline files;
# pytest and matplotlib for the Python module's tests and its documented example; git, whose
# list of the tracked sources clang-tidy checks (scripts/tidy.sh).
tests=(libgtest-dev libbenchmark-dev libtiff-tools libpng-tools hdf5-tools slurm-wlm munge
       clang-tidy-14 clang-14 libclang-rt-14-dev groff man-db dpkg-dev file lintian bsdutils git
       python3-tifffile python3-h5py python3-numpy python3-pytest python3-matplotlib)
case "${1:-all}" in
  build) pkgs=("${build[@]}") ;;
  all) pkgs=("${build[@]}" "${tests[@]}") ;;
  *) echo "usage : scripts/deps.sh [build]" >&2; exit 1 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
