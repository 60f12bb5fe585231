// centre_main: the command line of the centre finders dravik_centre and dravik_phase_centre. They
// take the layer arguments of the sweeps without the centre series and the target directory (the
// same checks and messages), estimate the rotation centre to give dravik (or the phase
// reconstruction) for that layer, and print one line per evaluated candidate centre (centre and
// score) and last "centre<TAB>estimate". The I0 variant and the kernel come from what each
// program links, as for the sweeps.
#pragma once

#include "sweep.h"

struct CentreForm {
  const char* program;   // name in messages, --help and --version
  const char* synopsis;  // the usage line without "Usage: "
  // The layer arguments: count without Dz (program name included) and how the divisor of the
  // reconstruction is read.
  LayerForm layer;
  int mirrorSign;  // +1 for attenuation; -1 for refraction profiles, which change sign at 180
                   // degrees
};

int CentreMain(int argc, char** argv, const CentreForm& form);
