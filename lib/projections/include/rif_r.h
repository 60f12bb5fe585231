// rif_r: loads one projection as pixel values.
//
// Float files come back as stored. Integer files are mapped to pixel values when their image
// description states the map, by its last two counted words (at most eight words are counted):
//   2 or 6 words  range:            low high  -> value = low + (high - low) / (2^bits - 1) * sample
//   3, 4 or 8     offset and scale: off scale -> value = off + scale * sample   (scale > 0)
// Any other description, or one whose numbers do not read, leaves the integer values as they are.
// Prints nothing of its own; the TIFF reader's failures are fatal. Not reentrant.
#pragma once

#include "image.h"
#include "rif_f.h"

// width and height (not null) receive the image size, rows the pixel values.
void ReadImageFile_Raw(const char* path, int* width, int* height, FloatImage* rows);

// The map of the description of a bits-deep integer image (the rule above): false when the
// description states none. Readers of other files use it to give the same pixel values.
bool PixelValueMap(const char* description, int bits, double* offset, double* scale);

// ReadImageFile_Raw for the wanted rows only (ReadImageRows_Float): the map is applied to those
// rows, the others are left uninitialised.
void ReadImageRows_Raw(const char* path, int* width, int* height, FloatImage* rows,
                       const RowSelection& wanted);
