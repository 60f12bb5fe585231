// orlith_glare: counts per frame of a HIS file the pixels that hold the largest value of their
// type (every byte 0xFF), for frames of type 1, 2 or 3.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "his_walk.h"

namespace {

// A pixel is saturated when all its bytes are 0xFF, whatever their order, so each pixel is
// compared whole with all ones. The count runs in lanes as wide as the pixel, over runs short
// enough not to overflow them, which the vector loops run fastest; the wider vector unit is
// picked at run time where present.
template <class Pixel>
[[gnu::always_inline]] inline std::uint32_t CountAllOnes(const std::uint8_t* d, std::size_t bytes) {
  constexpr Pixel kAllOnes = std::numeric_limits<Pixel>::max();
  constexpr std::size_t kRun = std::min<std::size_t>(kAllOnes, 65535);
  const std::size_t n = bytes / sizeof(Pixel);
  std::uint32_t c = 0;
  for (std::size_t b = 0; b < n; b += kRun) {
    const std::size_t e = std::min(n, b + kRun);
    Pixel run = 0;
    for (std::size_t i = b; i < e; ++i) {
      Pixel v;
      std::memcpy(&v, d + i * sizeof v, sizeof v);
      run = static_cast<Pixel>(run + (v == kAllOnes));
    }
    c += run;
  }
  return c;
}

[[gnu::target_clones("avx2", "default")]] std::uint32_t Count8(const std::uint8_t* d,
                                                               std::size_t bytes) {
  return CountAllOnes<std::uint8_t>(d, bytes);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t Count16(const std::uint8_t* d,
                                                                std::size_t bytes) {
  return CountAllOnes<std::uint16_t>(d, bytes);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t Count32(const std::uint8_t* d,
                                                                std::size_t bytes) {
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
