// dravik_phase: the rotation-centre sweep for refraction-angle profiles: background subtracted
// instead of a logarithm, the refraction kernel, and the result scaled by SDD / Dp.
#include "sweep.h"

int main(int argc, char** argv) {
  return SweepMain(argc, argv,
                   {{14, 2, DistanceOverPitch},
                    "usage :\ndravik_phase RR/ NF top left right layer SDD {-}Dp RC_base step "
                    "count {Dz} RA0 STG/"});
}
