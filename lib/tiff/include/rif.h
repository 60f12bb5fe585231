// rif: reads the first image of a TIFF file with integer samples of 1 to 16 bits into unsigned
// 16-bit samples, unchanged.
//
// Grey, one sample per pixel, strips in either byte order, uncompressed, PackBits or LZW,
// optionally with horizontal differencing. Every refusal is fatal and names the file; decoder
// warnings do not stop reading. Not reentrant: one file is read at a time.
#pragma once

#include <memory>

#include "image.h"

// width and height receive the image size, bits its BitsPerSample, rows the samples (the caller
// owns them), description the ImageDescription text (null when absent). Each may be null, and
// what is not asked for is not read: a call for the size alone looks at nothing else.
// Returns 0.
int ReadImageFile(const char* path, int* width, int* height, int* bits, GrayImage* rows,
                  std::unique_ptr<char[]>* description);
