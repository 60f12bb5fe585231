// sweep: the rotation-centre sweep shared by dravik_sweep and dravik_phase. One layer's sinogram
// is built once from one row of each view, stored, and reconstructed at the centres
// RC_base + k * step; each slice is stored while the next centre is reconstructed.
//
// The programs differ in their usage text and in how the first argument of the reconstruction
// (the divisor of the result) is given: a detector pitch, or a sample-detector distance and a
// signed pitch. The I0 variant and the filter kernel come from what each program links.
#pragma once

struct SweepForm {
  int arguments;       // argument count of the form without Dz, program name included
  const char* usage;   // message for any other count
  int scaleArguments;  // arguments after the layer that give the divisor
  // Reads and checks those arguments; returns the divisor passed to every reconstruction.
  double (*scale)(char** arguments);
};

int SweepMain(int argc, char** argv, const SweepForm& form);
