// The minimum and maximum of the float writer's samples, shared by sif_f_fast.cpp (baseline
// instructions) and its copies built for AVX2 and AVX-512. Internal linkage, so that no copy
// built for a wider path can stand in for the baseline one at link time.
#pragma once

#include <algorithm>

void WidenAVX2(const float* row, int width, float* min, float* max);
void WidenAVX512(const float* row, int width, float* min, float* max);

namespace {

// Widens [*min, *max] by a row of samples. They are taken sample by sample in order (the first
// of equal values stays), but only in blocks where a sample lies outside the range so far: a
// test that runs in vector steps finds the blocks, and most have none. It compares only, so the
// copies built for AVX2 and AVX-512 find the same blocks.
[[gnu::always_inline]] inline void WidenRow(const float* row, int width, float* min, float* max) {
  constexpr int kBlock = 64;
  for (int k0 = 0; k0 < width; k0 += kBlock) {
    const int k1 = std::min(width, k0 + kBlock);
    const float lo = *min, hi = *max;
    int outside = 0;
    for (int k = k0; k < k1; ++k) outside |= (row[k] < lo) | (row[k] > hi);
    if (!outside) continue;
    for (int k = k0; k < k1; ++k) {
      const float v = row[k];
      if (*min > v)
        *min = v;
      else if (v > *max)
        *max = v;
    }
  }
}

}  // namespace
