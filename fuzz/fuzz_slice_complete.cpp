// The resume check (SliceComplete) on any file: it never fails the program and never reads
// outside the file; a file it calls complete is a slice the float reader reads whole, of the
// width asked, whose description is the one it returned.
#include <cmath>
#include <cstring>

#include "fuzz_common.h"
#include "rif_f.h"
#include "slice_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  static const std::string path = fuzz::ScratchPath("slice.tif");
  fuzz::WriteScratch(path, data, size);
  // The width a slice of this size would have, and its neighbours.
  const int guess = size > 8 ? static_cast<int>(std::sqrt(static_cast<double>(size - 8) / 4)) : 1;
  for (int width = std::max(1, guess - 1); width <= guess + 1; ++width) {
    std::string description;
    bool complete = false;
    try {
      complete = SliceComplete(path, width, &description);
    } catch (const fuzz::Refused&) {
      std::abort();  // nothing about a file to resume from is fatal
    }
    if (!complete) continue;
    int w = 0, h = 0;
    FloatImage image;
    std::unique_ptr<char[]> text;
    try {
      ReadImageFile_Float(path.c_str(), &w, &h, &image, &text);
    } catch (const fuzz::Refused&) {
      std::abort();
    }
    if (w != width || h != width || !text || description != text.get()) std::abort();
  }
  return 0;
}
