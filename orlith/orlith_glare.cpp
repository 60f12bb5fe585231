// orlith_glare: counts per frame of a HIS file the pixels that hold the largest value of their
// type (every byte 0xFF), for frames of type 1, 2 or 3.
#include <cinttypes>
#include <cstdio>

#include "his_walk.h"

namespace {

class SaturationTally final : public PixelTally {
 public:
  void Start(unsigned bytes_per_pixel, std::uint64_t) override {
    pixel_ = bytes_per_pixel;
    count_ = 0;
  }

  void Add(const std::uint8_t* d, std::size_t bytes) override {
    // The AND of a pixel's bytes is 0xFF exactly when every byte is.
    std::uint32_t c = 0;
    if (pixel_ == 1) {
      for (std::size_t i = 0; i < bytes; ++i) c += d[i] == 0xFF;
    } else if (pixel_ == 2) {
      for (std::size_t i = 0; i < bytes; i += 2) c += (d[i] & d[i + 1]) == 0xFF;
    } else {
      for (std::size_t i = 0; i < bytes; i += 4) c += (d[i] & d[i + 1] & d[i + 2] & d[i + 3]) == 0xFF;
    }
    count_ += c;
  }

  void PrintEnd(const HisHeader&) override { std::printf("\t%" PRIu32 "\n", count_); }

 private:
  unsigned pixel_ = 1;
  std::uint32_t count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  SaturationTally tally;
  return ListPixels(argc, argv, "usage : orlith_glare HIS_file", tally);
}
