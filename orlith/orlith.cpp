// orlith: lists width, height and pixel type of every frame of a HIS file.
#include <cinttypes>
#include <cstdio>

#include "cli.h"
#include "his_walk.h"

int main(int argc, char** argv) {
  HisWalk walk(argc, argv, "usage : orlith HIS_file");
  WalkHeaders(walk, [](const HisHeader& h) {
    std::printf("%hd\t%hd\t%hd\n", h.width, h.height, h.file_type);
  });
  std::fprintf(stderr, "%" PRIu64 "\n", walk.byte_total());
  CheckOutput();
  return 0;
}
