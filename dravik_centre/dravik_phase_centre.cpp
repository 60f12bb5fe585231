// dravik_phase_centre: estimates the rotation centre RC of one layer of refraction-angle profiles,
// the value to give the phase reconstruction, and shows the evidence.
#include "centre_main.h"

int main(int argc, char** argv) {
  return CentreMain(argc, argv,
                    {"dravik_phase_centre",
                     "dravik_phase_centre [options] RI/ NF top left right layer SDD Dp {Dz} RA0",
                     {10, 2, DistanceOverPitch},
                     -1});
}
