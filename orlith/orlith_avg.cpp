// orlith_avg: lists the mean pixel value of every frame of type 1, 2 or 3 of a HIS file.
#include <cstdio>

#include "his_walk.h"

namespace {

class MeanTally final : public PixelTally {
 public:
  void Start(unsigned bytes_per_pixel, std::uint64_t frame_bytes) override {
    pixel_ = bytes_per_pixel;
    frame_bytes_ = frame_bytes;
    sum_ = 0;
  }

  void Add(const std::uint8_t* d, std::size_t bytes) override {
    // A chunk of 8- or 16-bit pixels sums within 32 bits, which keeps the inner loop narrow.
    if (pixel_ == 1) {
      std::uint32_t s = 0;
      for (std::size_t i = 0; i < bytes; ++i) s += d[i];
      sum_ += s;
    } else if (pixel_ == 2) {
      std::uint32_t s = 0;
      for (std::size_t i = 0; i < bytes; i += 2) s += static_cast<std::uint32_t>(d[i] | (d[i + 1] << 8));
      sum_ += s;
    } else {
      std::uint64_t s = 0;
      for (std::size_t i = 0; i < bytes; i += 4)
        s += static_cast<std::uint32_t>(d[i]) | (static_cast<std::uint32_t>(d[i + 1]) << 8) |
             (static_cast<std::uint32_t>(d[i + 2]) << 16) |
             (static_cast<std::uint32_t>(d[i + 3]) << 24);
      sum_ += s;
    }
  }

  void PrintEnd(const HisHeader& h) override {
    if (frame_bytes_ == 0) {
      std::printf("\n");
      return;
    }
    std::printf("\t%lf\n", static_cast<double>(sum_) / h.width / h.height);
  }

 private:
  unsigned pixel_ = 1;
  std::uint64_t frame_bytes_ = 0;
  std::uint64_t sum_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  MeanTally tally;
  return ListPixels(argc, argv, "usage : orlith_avg HIS_file", tally);
}
