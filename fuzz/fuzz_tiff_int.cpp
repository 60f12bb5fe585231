// The integer TIFF reader of tesselo (rif) on any file, with the LZW writer (sif) as the oracle:
// every image read is stored, read back, and must come back sample for sample.
#include <cstring>

#include "fuzz_common.h"
#include "rif.h"
#include "sif.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  static const std::string in = fuzz::ScratchPath("in.tif");
  static const std::string out = fuzz::ScratchPath("out.tif");
  fuzz::WriteScratch(in, data, size);
  int w = 0, h = 0, bits = 0;
  GrayImage image;
  std::unique_ptr<char[]> description;
  try {
    ReadImageFile(in.c_str(), &w, &h, &bits, &image, &description);
  } catch (const fuzz::Refused&) {
    return 0;
  }
  if (bits < 1 || bits > 16 || image.nx() != static_cast<std::size_t>(w) ||
      image.ny() != static_cast<std::size_t>(h))
    std::abort();
  // Huge images cost time in the writer only; the reader has seen them already.
  if (image.nx() * image.ny() > (std::size_t{1} << 22)) return 0;
  for (std::size_t i = 0; i < image.nx() * image.ny(); ++i)
    if (image.data()[i] >> bits) std::abort();  // a sample wider than its depth

  // The writer stores the description up to its first NUL.
  StoreImageFile(out.c_str(), w, h, bits, image, description.get());
  int w2 = 0, h2 = 0, bits2 = 0;
  GrayImage back;
  std::unique_ptr<char[]> description2;
  try {
    ReadImageFile(out.c_str(), &w2, &h2, &bits2, &back, &description2);
  } catch (const fuzz::Refused&) {
    std::abort();  // what the writer stored must read
  }
  if (w2 != w || h2 != h || bits2 != bits) std::abort();
  if (std::memcmp(image.data(), back.data(), image.nx() * image.ny() * sizeof(std::uint16_t)))
    std::abort();
  if (!description != !description2) {
    // An empty text (a lone NUL) is not stored at all.
    if (!description || description[0] != '\0') std::abort();
  } else if (description && std::strcmp(description.get(), description2.get())) {
    std::abort();
  }
  return 0;
}
