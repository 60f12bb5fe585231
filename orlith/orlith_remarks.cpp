// orlith_remarks: lists the frames of a HIS file that carry a comment (the text is not shown).
#include <cinttypes>
#include <cstdio>

#include "cli.h"
#include "his_walk.h"

int main(int argc, char** argv) {
  HisWalk walk(argc, argv, "usage : orlith_remarks HIS_file");
  std::uint32_t commented = 0;
  WalkHeaders(walk, [&commented](const HisHeader& h) {
    if (h.comment_length == 0) return;
    std::printf("%" PRIu32 "\t%hd\t%hd\t%hd\t%hd\n", commented, h.comment_length, h.width, h.height,
                h.file_type);
    ++commented;
  });
  PrintCountAndTotal(commented, walk.byte_total());
  CheckOutput();
  return 0;
}
