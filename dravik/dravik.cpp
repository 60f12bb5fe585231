// dravik: reconstructs a range of slices from a directory of projections and stores each slice
// as a 32-bit float TIFF image named by its slice index.
//
// Every projection is loaded once; the rows the slice range needs are corrected by I0 and held
// for all views in one block. Slice i is then assembled from that block (with the rows shifted by
// the vertical displacement), reconstructed, and handed to a storing thread that writes it while
// the next slice is reconstructed.
#include "cli.h"
#include "slices.h"

int main(int argc, char** argv) {
  HelpOrVersion(argc, argv, kSliceUsage);
  LineBufferedOutput();
  SliceArgs args = CheckSliceArgs(argc, argv);
  ReconstructSlices(args, args.layer1, args.layer2, Loading::Whole, nullptr, true);
  CheckOutput();
  return 0;
}
