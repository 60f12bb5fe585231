/*
 * Turns a TIFF image with one sample per pixel into rows of floats, or just reports its size,
 * description and sample kind. Both entry points run Read, which checks the tags of the first IFD
 * and then lets rif_core walk the strips, with callbacks that fill the image. An open file lives
 * in rif_core's shared state until CloseFile, so calls must not overlap.
 */
#include "rif_f.h"

#include <cstdint>
#include <new>

#include "rif_core.h"

using namespace rif_core;

namespace {

int Read(const char* path, int* width, int* height, FloatImage* rows,
         std::unique_ptr<char[]>* description, const RowSelection& wanted) {
  const std::uint32_t ifd = OpenFile(path);

  const unsigned format = ReadShortTag(ifd, 339, 1);
  if (format != 1 && format != 3) Error("unknown sample format.");
  const bool isFloat = format == 3;
  const unsigned b = ReadShortTag(ifd, 258, 1);
  // An absent BitsPerSample counts as 1, which passes for integers but stops a float file here.
  if (isFloat ? b != 32 && b != 64 : b < 1 || b > 32) Error("bad bits per sample.");
  // 0 tells the caller the samples are floats; integer files give their depth, 1 to 32.
  const int result = isFloat ? 0 : static_cast<int>(b);

  std::uint32_t w = 0, h = 0;
  // A call that wants only the description skips this, so a missing size is not fatal to it.
  if (width || height || rows) GetImageSize(ifd, &w, &h, width, height);
  if (description) *description = GetDescription(ifd);
  if (!rows) {
    CloseFile();
    return result;
  }

  const StripDecoder& decoder = SelectDecoder(ifd);
  if (ReadShortTag(ifd, 277, 1) != 1) Error("bad samples per pixel.");
  const std::uint32_t rowsPerStrip = RowsPerStrip(ifd, h);
  if (ReadShortTag(ifd, 284, 1) != 1) Error("bad planar configuration.");
  const unsigned predictor = ReadShortTag(ifd, 317, 1);
  if (predictor == 2 && isFloat) Error("unapplicable differencing predictor.");
  if (predictor != 1 && predictor != 2) Error("unknown differencing predictor.");

  if (!rows->Allocate(w, h)) Error("no allocatable memory for cell.");
  FloatImage& image = *rows;
  if (isFloat) {
    const StripTables strips = GetStripTables(ifd, h, rowsPerStrip);
    ReadStrips(
        decoder, h, rowsPerStrip, RowByteCount(w, static_cast<int>(b)), strips.offsets.get(),
        strips.counts.get(), wanted,
        [&](std::uint32_t j) { ReadFloatRow(image[j], w, static_cast<int>(b)); },
        [&](std::uint32_t n) { decoder.SkipBytes(n * RowByteCount(w, static_cast<int>(b))); },
        [](std::uint32_t) {});
  } else {
    ReadIntegerImage(ifd, decoder, w, h, rowsPerStrip, static_cast<int>(b), predictor == 2, wanted,
                     [&](std::uint32_t j, const std::uint32_t* s) {
                       // Values are not scaled: an 8-bit 255 becomes 255.0f, and above 2^24 they
                       // round, 16777217 to 16777216.
                       float* row = image[j];
                       for (std::uint32_t k = 0; k < w; ++k) row[k] = static_cast<float>(s[k]);
                     });
  }
  CloseFile();
  return result;
}

}  // namespace

int ReadImageFile_Float(const char* path, int* width, int* height, FloatImage* rows,
                        std::unique_ptr<char[]>* description) {
  return Read(path, width, height, rows, description, RowSelection{});
}

int ReadImageRows_Float(const char* path, int* width, int* height, FloatImage* rows,
                        std::unique_ptr<char[]>* description, const RowSelection& wanted) {
  return Read(path, width, height, rows, description, wanted);
}
