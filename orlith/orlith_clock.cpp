// orlith_clock: lists the time stamp of every frame of a HIS file.
#include <cinttypes>
#include <cstdio>

#include "cli.h"
#include "his_walk.h"

int main(int argc, char** argv) {
  HisWalk walk(argc, argv, "usage : orlith_clock HIS_file");
  WalkHeaders(walk, [&walk](const HisHeader& h) {
    std::printf("%" PRIu32 "\t%lf\t%hd\t%hd\t%hd\n", walk.frames(), h.time_stamp, h.width, h.height,
                h.file_type);
  });
  PrintCountAndTotal(walk.frames(), walk.byte_total());
  CheckOutput();
  return 0;
}
