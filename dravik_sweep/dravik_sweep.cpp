// dravik_sweep: reconstructs one layer at a series of rotation centres from attenuation
// projections, storing the layer's sinogram and one slice per centre.
#include <cmath>

#include "args.h"
#include "error.h"
#include "sweep.h"

namespace {
double DetectorPitch(char** arguments) {
  const double Dr = ArgReal(arguments[0]);
  if (Dr < 1e-9 || !std::isfinite(Dr)) Error("bad horizontal interval of detectors on raw image.");
  return Dr;
}
}  // namespace

int main(int argc, char** argv) {
  return SweepMain(
      argc, argv,
      {13, "usage : dravik_sweep RI/ NF top left right layer Dr RC_base step count {Dz} RA0 STG/",
       1, DetectorPitch});
}
