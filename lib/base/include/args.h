// args: the lenient reading of numbers on the command line. Leading blanks are skipped, the
// longest valid leading decimal part counts, text without one reads as 0 and trailing text is
// ignored.
#pragma once

int ArgInt(const char* text);      // out-of-range values are clamped to the int range
double ArgReal(const char* text);  // decimal only: no hexadecimal forms, infinities or NaNs
