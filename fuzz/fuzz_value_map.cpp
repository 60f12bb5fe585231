// The pixel-value map parser of the projection loader: the description of an integer image read
// as a range or as offset and scale. The first input byte gives the bits per sample (1 to 32),
// the rest is the description text up to its first NUL.
#include <cmath>
#include <string>

#include "fuzz_common.h"

// The parser is private to the loader; its source is compiled into the harness as it stands.
#include "../lib/projections/rif_r.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  if (size < 1) return 0;
  const int bits = data[0] % 32 + 1;
  const std::string description(reinterpret_cast<const char*>(data + 1), size - 1);
  double offset = 0, scale = 1;
  if (PixelValueMap(description.c_str(), bits, &offset, &scale)) {
    // A map that is taken has a finite positive scale and a finite offset.
    if (!(scale > 0) || !std::isfinite(scale) || !std::isfinite(offset)) std::abort();
  }
  return 0;
}
