// rif_f: reads the first image of a TIFF file into floats.
//
// Grey, one sample per pixel, strips in either byte order, uncompressed, PackBits or LZW; unsigned
// integer samples of 1 to 32 bits or IEEE floats of 32 or 64 bits. Every refusal is fatal and
// names the file. The caller owns the returned image and description.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "image.h"

// Returns BitsPerSample (1 to 32) for integer samples, 0 for float samples. width and height
// receive the image size, rows the samples, description the ImageDescription text (null when
// absent); each may be null, and what is not asked for is not read.
int ReadImageFile_Float(const char* path, int* width, int* height, FloatImage* rows,
                        std::unique_ptr<char[]>* description);

// The rows a partial read decodes: rows 0 .. top-1 and first .. last (both ends inclusive; either
// part may be empty). The default selection holds every row.
struct RowSelection {
  std::int64_t top = std::numeric_limits<std::int64_t>::max();
  std::int64_t first = 0, last = -1;
  bool Wants(std::int64_t j) const { return j < top || (j >= first && j <= last); }
};

// ReadImageFile_Float for the wanted rows only (rows must not be null): the other rows of the
// image are allocated but left uninitialised. Strips without a wanted row are not read at all,
// and a strip is decoded only up to its last wanted row, so a range of rows costs about its share
// of the file. Every check and message of a whole read applies to what is read; a decoder's
// warnings about a strip's end come only for strips read to their end.
int ReadImageRows_Float(const char* path, int* width, int* height, FloatImage* rows,
                        std::unique_ptr<char[]>* description, const RowSelection& wanted);
