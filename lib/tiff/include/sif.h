// sif: stores a grey image as a single-image little-endian TIFF file whose strips, about 8 KiB of
// samples each, are LZW-compressed. The directory is written last.
//
// Not reentrant: one file is written at a time, from one thread. The writer only reads the rows.
#pragma once

#include "image.h"

// Stores the first height rows of width samples of rows at path, with bits per sample 1 to 16 or
// 32 (every sample must fit in bits) and an optional ImageDescription (null for none).
// Returns once the file is completely written and closed; a file that cannot be created or
// completely written ends the program with "<path> : file not stored." and status 1, a lack of
// memory with "<path> : no allocatable memory.".
void StoreImageFile(const char* path, int width, int height, int bits, const GrayImage& rows,
                    const char* description);
