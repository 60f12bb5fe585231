// sweep: the rotation-centre sweep shared by dravik_sweep and dravik_phase. One layer's sinogram
// is built once from one row of each view, stored, and reconstructed at the centres
// RC_base + k * step; each slice is stored while the next centre is reconstructed.
//
// Files: STG/<layer>.tif (the sinogram) and STG/<layer>_<centre>.tif per centre, the layer
// zero-padded to the digits of the slice positions, the centre zero-padded to the digits of
// width - 1 with one decimal ("0100_1020.5.tif"). When one decimal would give two centres of the
// run the same name (a step below 0.1), every centre of the run is written with the fewest
// decimals that make all its names distinct ("0100_1020.50.tif", "0100_1020.51.tif", ...);
// centres that no number of decimals tells apart are refused as a bad range.
//
// The programs differ in their usage text and in how the first argument of the reconstruction
// (the divisor of the result) is given: a detector pitch, or a sample-detector distance and a
// signed pitch. The I0 variant and the filter kernel come from what each program links.
//
// The centre finders take the same layer arguments without the centre series and the target, so
// the argument checks and the building of the layer's sinogram are shared with them.
#pragma once

#include "drive.h"
#include "image.h"

// The layer arguments of a program: what the sweeps and the centre finders share.
struct LayerForm {
  int arguments;       // argument count of the form without Dz, program name included
  int scaleArguments;  // arguments after the layer that give the divisor
  // Reads and checks those arguments; returns the divisor passed to every reconstruction.
  double (*scale)(char** arguments);
};

struct SweepForm {
  LayerForm layer;
  const char* usage;  // message for any other argument count
};

int SweepMain(int argc, char** argv, const SweepForm& form);

// The divisor readers of the two forms, shared by the sweeps and the centre finders so their
// checks and messages stay the same: Dr (the detector pitch), or SDD and Dp (SDD / Dp).
double DetectorPitch(char** arguments);
double DistanceOverPitch(char** arguments);
// The divisor SDD / Dp of the refraction reconstruction, with DistanceOverPitch's checks.
double CheckDistanceOverPitch(double SDD, double Dp);

// One layer of a projection set as the sweeps and the centre finders take it.
struct LayerArguments {
  ProjectionSet set;
  Margins margins;
  int layer = 0;
  double divisor = 0;  // first argument of every reconstruction
  double Dz = 0;
  int H = 0;                    // slice positions
  double RA0 = 0;               // angle of view 0, radians
  double RCbase = 0, step = 0;  // the centre series, when the form has one
  int count = 0;
};

// Checks argv[1 ..] = RI/ NF top left right layer <scale arguments> [RC_base step count] [Dz] RA0
// followed by trailing arguments (the sweeps' target directory), in the sweeps' order and with
// their messages. The argument count must already be form.arguments or one more (with Dz).
LayerArguments CheckLayerArguments(int argc, char** argv, const LayerForm& form, bool series,
                                   int trailing);

// The image row of view v (0 .. N, N being the dropped last file) that shows the layer:
// floor(c0 - v * Dz / N); it may lie off the image.
double LayerRow(const LayerArguments& a, int v);

// Fills sinogram row v (v = 0 .. N - 1) from view v, and row v of copy when it is given; rows of
// views whose layer row lies off the image become zeros and those views are not read. Releases
// the view paths as it goes.
void BuildLayerSinogram(LayerArguments& a, FloatImage& sinogram, FloatImage* copy);
