// The float TIFF reader (rif_f) on any file: header, IFD lookups, the three strip decoders
// (uncompressed, PackBits, LZW), integer and float samples, the description. The pixel-value map
// of the projection loader is applied on top, as the reconstruction programs load views.
#include <cmath>

#include "fuzz_common.h"
#include "rif_f.h"
#include "rif_r.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  static const std::string path = fuzz::ScratchPath("tif");
  fuzz::WriteScratch(path, data, size);
  try {
    int w = 0, h = 0;
    FloatImage image;
    std::unique_ptr<char[]> description;
    const int bits = ReadImageFile_Float(path.c_str(), &w, &h, &image, &description);
    if (bits < 0 || bits > 32 || image.nx() != static_cast<std::size_t>(w) ||
        image.ny() != static_cast<std::size_t>(h))
      std::abort();
    // Every sample was written: reading them all shows uninitialised rows to the sanitizers.
    volatile float sum = 0;
    for (std::size_t i = 0; i < image.nx() * image.ny(); ++i) sum = sum + image.data()[i];
  } catch (const fuzz::Refused&) {
  }
  try {
    int w = 0, h = 0;
    FloatImage image;
    ReadImageFile_Raw(path.c_str(), &w, &h, &image);
  } catch (const fuzz::Refused&) {
  }
  return 0;
}
