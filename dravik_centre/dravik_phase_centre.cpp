// dravik_phase_centre: estimates the rotation centre RC of one layer of refraction-angle profiles,
// the value to give the phase reconstruction, and shows the evidence.
#include "args.h"
#include "centre_main.h"
#include "error.h"

namespace {
double DistanceOverPitch(char** arguments) {
  const double SDD = ArgReal(arguments[0]);
  const double Dp = ArgReal(arguments[1]);
  if (SDD < 1e-9) Error("bad sample-detector distance.");
  if (Dp > -1e-9 && Dp < 1e-9) Error("bad interval of detectors on refraction profile.");
  return SDD / Dp;
}
}  // namespace

int main(int argc, char** argv) {
  return CentreMain(argc, argv,
                    {"dravik_phase_centre",
                     "dravik_phase_centre [options] RI/ NF top left right layer SDD Dp {Dz} RA0",
                     {10, "", 2, DistanceOverPitch},
                     -1});
}
