// rif_f: reads the first image of a TIFF file into floats.
//
// Grey, one sample per pixel, strips in either byte order, uncompressed, PackBits or LZW; unsigned
// integer samples of 1 to 32 bits or IEEE floats of 32 or 64 bits. Every refusal is fatal and
// names the file. The caller owns the returned image and description.
#pragma once

#include <memory>

#include "image.h"

// Returns BitsPerSample (1 to 32) for integer samples, 0 for float samples. width and height
// receive the image size, rows the samples, description the ImageDescription text (null when
// absent); each may be null, and what is not asked for is not read.
int ReadImageFile_Float(const char* path, int* width, int* height, FloatImage* rows,
                        std::unique_ptr<char[]>* description);
