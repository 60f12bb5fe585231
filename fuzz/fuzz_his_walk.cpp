// The HIS frame walk of the orlith listers, from a file by path and from the standard input,
// with the header listing and the pixel tally. The first input byte picks the way in and the
// lister; the rest is the HIS file.
#include <cstdio>

#include "fuzz_common.h"
#include "his_walk.h"

namespace {

// Touches every pixel byte handed over, so the sanitizers see every chunk boundary.
class CheckTally final : public PixelTally {
 public:
  void Start(unsigned bytes_per_pixel, std::uint64_t) override { pixel_ = bytes_per_pixel; }
  void Add(const std::uint8_t* d, std::size_t bytes) override {
    if (bytes % pixel_) std::abort();
    for (std::size_t i = 0; i < bytes; ++i) sum_ += d[i];
    sink_ = sum_;
  }
  void PrintEnd(const HisHeader&) override { std::printf("\n"); }

 private:
  unsigned pixel_ = 1;
  std::uint64_t sum_ = 0;
  static inline volatile std::uint64_t sink_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  if (size < 1) return 0;
  static const std::string path = fuzz::ScratchPath("his");
  fuzz::WriteScratch(path, data + 1, size - 1);
  const bool fromStdin = data[0] & 1, pixels = data[0] & 2;
  if (fromStdin && !std::freopen(path.c_str(), "rb", stdin)) std::abort();
  std::string argument = fromStdin ? "-" : path;
  char* argv[] = {const_cast<char*>("orlith"), argument.data(), nullptr};
  try {
    if (pixels) {
      CheckTally tally;
      ListPixels(2, argv, "usage", tally);
    } else {
      HisWalk walk(2, argv, "usage");
      WalkHeaders(walk, [](const HisHeader& h) { std::printf("%hd\n", h.width); });
    }
  } catch (const fuzz::Refused&) {
  }
  return 0;
}
