/*
 * Checks the tags one by one, then has the single shared reader of rif_core deliver each row as
 * 32-bit values, narrowed here to 16 bits.
 */
#include "rif.h"

#include <cstdint>
#include <new>

#include "rif_core.h"

using namespace rif_core;

int ReadImageFile(const char* path, int* width, int* height, int* bits, GrayImage* rows,
                  std::unique_ptr<char[]>* description) {
  const std::uint32_t ifd = OpenFile(path);

  std::uint32_t w = 0, h = 0;
  if (width || height || rows) GetImageSize(ifd, &w, &h, width, height);
  unsigned b = 1;
  if (bits || rows) {
    // Also needed when only rows is asked for; without the tag a sample has 1 bit.
    b = ReadShortTag(ifd, 258, 1);
    if (b == 0 || b > 16) Error("bad bits per sample.");
    if (bits) *bits = static_cast<int>(b);
  }
  if (description) *description = GetDescription(ifd);
  // Without rows, compression, planar layout and predictor go unchecked.
  if (!rows) {
    CloseFile();
    return 0;
  }

  // Also sets the shared reader's fill order, so it must precede strip decoding.
  const StripDecoder& decoder = SelectDecoder(ifd);
  if (ReadShortTag(ifd, 277, 1) != 1) Error("bad samples per pixel.");
  if (ReadShortTag(ifd, 284, 1) != 1) Error("bad planar configuration.");
  const std::uint32_t rowsPerStrip = RowsPerStrip(ifd, h);
  const unsigned predictor = ReadShortTag(ifd, 317, 1);
  if (predictor != 1 && predictor != 2) Error("unknown differencing predictor.");

  if (!rows->Allocate(w, h)) Error("no allocatable memory for cell.");
  GrayImage& image = *rows;
  ReadIntegerImage(ifd, decoder, w, h, rowsPerStrip, static_cast<int>(b), predictor == 2, {},
                   [&](std::uint32_t j, const std::uint32_t* s) {
                     std::uint16_t* row = image[j];
                     // The cast loses nothing: b is at most 16, so samples end at 65535.
                     for (std::uint32_t k = 0; k < w; ++k)
                       row[k] = static_cast<std::uint16_t>(s[k]);
                   });
  CloseFile();
  return 0;
}
