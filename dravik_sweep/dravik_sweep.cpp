// dravik_sweep: reconstructs one layer at a series of rotation centres from attenuation
// projections, storing the layer's sinogram and one slice per centre.
#include "sweep.h"

int main(int argc, char** argv) {
  return SweepMain(
      argc, argv,
      {{13, 1, DetectorPitch},
       "usage : dravik_sweep RI/ NF top left right layer Dr RC_base step count {Dz} RA0 STG/"});
}
