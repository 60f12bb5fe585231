#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; installs nothing twice.
set -euo pipefail
# clang-14 and its runtime (libFuzzer) build the fuzzing harnesses of fuzz/ (scripts/fuzz.sh);
# file is what cpack's Debian generator runs on every installed program. pybind11 and Python's
# development files build the Python module; numpy, pytest and matplotlib test it and its docs.
pkgs=(cmake g++ make libgtest-dev libbenchmark-dev libtiff-tools libpng-dev libpng-tools libtiff-dev
      libhdf5-dev hdf5-tools slurm-wlm munge clang-tidy-14 clang-14 libclang-rt-14-dev groff man-db
      dpkg-dev bsdutils file
      pybind11-dev python3-pybind11 python3-dev python3-numpy python3-pytest python3-matplotlib)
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
