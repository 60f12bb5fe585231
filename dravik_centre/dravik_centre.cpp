// dravik_centre: estimates the rotation centre RC of one layer of attenuation projections, the
// value to give dravik, and shows the evidence (scores, a plot and a contact sheet).
#include "centre_main.h"

int main(int argc, char** argv) {
  return CentreMain(argc, argv,
                    {"dravik_centre",
                     "dravik_centre [options] RI/ NF top left right layer Dr {Dz} RA0",
                     {9, 1, DetectorPitch},
                     1});
}
