/*
 * Reads the properties of one grey TIFF image that the caller asks for, a null pointer skipping
 * that output, and decodes the samples only when rows is given. The scalar tags are then checked
 * before the image is allocated, and the strips are decoded through a one-row buffer into 16-bit
 * samples. Failures go through Error, which does not return.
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
  if (width || height || rows) {
    w = GetIFD4(ifd, 256, 0);
    if (w == 0) Error("missing image size.");
    h = GetIFD4(ifd, 257, 0);
    if (h == 0) Error("missing image size.");
    // Keeps the casts to int below positive: 2147483647 passes, 2147483648 is refused.
    if (w >= 0x80000000u || h >= 0x80000000u) Error("too large image size.");
    if (width) *width = static_cast<int>(w);
    if (height) *height = static_cast<int>(h);
  }
  unsigned b = 1;
  if (bits || rows) {
    b = GetIFD3(ifd, 258, 1);
    if (b == 0 || b > 16) Error("bad bits per sample.");
    if (bits) *bits = static_cast<int>(b);
  }
  if (description) *description = GetDescription(ifd);
  // A call for the size alone ends here, so an unsupported compression or layout does not stop it.
  if (!rows) {
    CloseFile();
    return 0;
  }

  const StripDecoder* decoder = DecoderFor(GetIFD3(ifd, 259, 1));
  if (!decoder) Error("unknown image compression method.");
  // 65535 is none of the accepted values, so an absent tag is refused too.
  const unsigned photometric = GetIFD3(ifd, 262, 65535);
  if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4)
    Error("bad photometric interpretation.");
  const unsigned fill = GetIFD3(ifd, 266, 1);
  if (fill == 1)
    byte = bitN.data();
  else if (fill == 2)
    byte = bitR.data();
  else
    Error("unknown fill order.");
  if (GetIFD3(ifd, 277, 1) != 1) Error("bad samples per pixel.");
  if (GetIFD3(ifd, 284, 1) != 1) Error("bad planar configuration.");
  std::uint32_t rowsPerStrip = GetIFD4(ifd, 278, h);
  if (rowsPerStrip == 0) Error("bad rows per strip.");
  if (rowsPerStrip > h) rowsPerStrip = h;
  const unsigned predictor = GetIFD3(ifd, 317, 1);
  if (predictor != 1 && predictor != 2) Error("unknown differencing predictor.");

  if (!rows->Allocate(w, h)) Error("no allocatable memory for cell.");
  // Samples are gathered as unsigned values first: the predictor sums modulo 2^b.
  std::unique_ptr<std::uint32_t[]> raw(new (std::nothrow) std::uint32_t[w]);
  if (!raw) Error("no allocatable memory for cell.");

  // Rounds up: 10 rows in strips of 4 give 13 / 4 = 3 strips, the last with 2 rows.
  const std::uint32_t strips =
      static_cast<std::uint32_t>((std::uint64_t{h} + rowsPerStrip - 1) / rowsPerStrip);
  const auto offsets = GetStrip(ifd, 273, strips, "offset");
  const auto counts = GetStrip(ifd, 279, strips, "bytes count");

  GrayImage& image = *rows;
  // Both callbacks share raw, so a row has to be stored before the next one is read.
  ReadStrips(
      *decoder, h, rowsPerStrip, offsets.get(), counts.get(),
      [&](std::uint32_t) { ReadIntegerRow(raw.get(), w, static_cast<int>(b)); },
      [&](std::uint32_t j) {
        if (predictor == 2) UndoPredictor(raw.get(), w, static_cast<int>(b));
        std::uint16_t* row = image[j];
        for (std::uint32_t k = 0; k < w; ++k) row[k] = static_cast<std::uint16_t>(raw[k]);
      });
  CloseFile();
  return 0;
}
