// orlith_glare: counts per frame of a HIS file the pixels that hold the largest value of their
// type (every byte 0xFF), for frames of type 1, 2 or 3.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "his_walk.h"

namespace {

// A pixel is saturated when all its bytes are 0xFF, whatever their order, so each pixel is
// compared whole with all ones. The wider vector unit is picked at run time where present.
template <class Pixel>
[[gnu::always_inline]] inline std::uint32_t CountAllOnes(const std::uint8_t* d, std::size_t bytes) {
  std::uint32_t c = 0;
  for (std::size_t i = 0; i < bytes; i += sizeof(Pixel)) {
    Pixel v;
    std::memcpy(&v, d + i, sizeof v);
    c += v == static_cast<Pixel>(~Pixel{0});
  }
  return c;
}

[[gnu::target_clones("avx2", "default")]] std::uint32_t Count8(const std::uint8_t* d, std::size_t bytes) {
  return CountAllOnes<std::uint8_t>(d, bytes);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t Count16(const std::uint8_t* d, std::size_t bytes) {
  return CountAllOnes<std::uint16_t>(d, bytes);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t Count32(const std::uint8_t* d, std::size_t bytes) {
  return CountAllOnes<std::uint32_t>(d, bytes);
}

class SaturationTally final : public PixelTally {
 public:
  void Start(unsigned bytes_per_pixel, std::uint64_t) override {
    pixel_ = bytes_per_pixel;
    count_ = 0;
  }

  void Add(const std::uint8_t* d, std::size_t bytes) override {
    count_ += pixel_ == 1 ? Count8(d, bytes) : pixel_ == 2 ? Count16(d, bytes) : Count32(d, bytes);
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
