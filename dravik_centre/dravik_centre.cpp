// dravik_centre: estimates the rotation centre RC of one layer of attenuation projections, the
// value to give dravik, and shows the evidence (scores, a plot and a contact sheet).
#include "args.h"
#include "centre_main.h"
#include "error.h"

namespace {
double DetectorPitch(char** arguments) {
  const double Dr = ArgReal(arguments[0]);
  if (Dr < 1e-9) Error("bad horizontal interval of detectors on raw image.");
  return Dr;
}
}  // namespace

int main(int argc, char** argv) {
  return CentreMain(argc, argv,
                    {"dravik_centre",
                     "dravik_centre [options] RI/ NF top left right layer Dr {Dz} RA0",
                     {9, "", 1, DetectorPitch},
                     1});
}
