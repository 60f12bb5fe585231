// The row work of correct.cpp with sixteen samples per step: compiled with -mavx512f for this
// file alone and called only when the processor has AVX-512. No fused multiply-add, so every
// value is the one the baseline path gives.
#include <cmath>

#include "correct_rows.h"

int LogRowAVX512(float* v, const float* d, const float* g, const float* s, float w, int width) {
  return LogRow(v, d, g, s, w, width);
}

int CountOddAVX512(const float* v, int width) { return CountOdd(v, width); }
