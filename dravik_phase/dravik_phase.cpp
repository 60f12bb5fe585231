// dravik_phase: the rotation-centre sweep for refraction-angle profiles: background subtracted
// instead of a logarithm, the refraction kernel, and the result scaled by SDD / Dp.
#include <cmath>

#include "args.h"
#include "error.h"
#include "sweep.h"

namespace {
double DistanceOverPitch(char** arguments) {
  const double SDD = ArgReal(arguments[0]);
  const double Dp = ArgReal(arguments[1]);
  if (SDD < 1e-9 || !std::isfinite(SDD)) Error("bad sample-detector distance.");
  // A quotient beyond the doubles would scale every slice to nothing.
  if ((Dp > -1e-9 && Dp < 1e-9) || !std::isfinite(Dp) || !std::isfinite(SDD / Dp))
    Error("bad interval of detectors on refraction profile.");
  return SDD / Dp;
}
}  // namespace

int main(int argc, char** argv) {
  return SweepMain(argc, argv,
                   {14,
                    "usage :\ndravik_phase RR/ NF top left right layer SDD {-}Dp RC_base step "
                    "count {Dz} RA0 STG/",
                    2, DistanceOverPitch});
}
