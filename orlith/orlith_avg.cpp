// orlith_avg: lists the mean pixel value of every frame of type 1, 2 or 3 of a HIS file.
#include <cstdio>

#include "his_walk.h"

namespace {

// Sums of one chunk of pixels in lanes kept narrow, which the vector loops run fastest: bytes in
// 16 bits over runs of 256 (at most 65280 each), 16-bit pixels in 32 bits over a whole chunk (at
// most 65536 x 65535). The wider vector unit is picked at run time where present.
[[gnu::target_clones("avx2", "default")]] std::uint32_t Sum8(const std::uint8_t* d,
                                                             std::size_t bytes) {
  std::uint32_t s = 0;
  std::size_t b = 0;
  for (; b + 256 <= bytes; b += 256) {
    std::uint16_t run = 0;
    for (std::size_t i = 0; i < 256; ++i) run = static_cast<std::uint16_t>(run + d[b + i]);
    s += run;
  }
  for (; b < bytes; ++b) s += d[b];
  return s;
}

[[gnu::target_clones("avx2", "default")]] std::uint32_t Sum16(const std::uint8_t* d,
                                                              std::size_t bytes) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < bytes; i += 2) s += GetLE16(d + i);
  return s;
}

[[gnu::target_clones("avx2", "default")]] std::uint64_t Sum32(const std::uint8_t* d,
                                                              std::size_t bytes) {
  std::uint64_t s = 0;
  for (std::size_t i = 0; i < bytes; i += 4) s += GetLE32(d + i);
  return s;
}

class MeanTally final : public PixelTally {
 public:
  void Start(unsigned bytes_per_pixel, std::uint64_t frame_bytes) override {
    pixel_ = bytes_per_pixel;
    frame_bytes_ = frame_bytes;
    sum_ = 0;
  }

  void Add(const std::uint8_t* d, std::size_t bytes) override {
    sum_ += pixel_ == 1 ? Sum8(d, bytes) : pixel_ == 2 ? Sum16(d, bytes) : Sum32(d, bytes);
  }

  void PrintEnd(const HisHeader& h) override {
    if (frame_bytes_ == 0) {
      std::printf("\n");
      return;
    }
    std::printf("\t%lf\n", static_cast<double>(sum_) / h.width / h.height);
  }

  // Missing pixels would count as 0 in the mean.
  bool NeedsWholeFrames() const override { return true; }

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
