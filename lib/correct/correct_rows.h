// The per-sample work of one detector row, shared by correct.cpp (baseline instructions) and
// correct_avx2.cpp (compiled with -mavx2). Everything here has internal linkage, so that no
// copy built for AVX2 can stand in for the baseline one at link time.
#pragma once

#include <cmath>

#include "correct.h"

namespace {

// The smallest transmission written: a detector sample with no signal above the dark gives the
// line integral -ln of this (13.8), not infinity.
constexpr float kLeastTransmission = 1e-6f;

// -ln T of one row in place, T = (v - d) / (g + w s) clamped to [1e-6, 1e30] (s null: no flats
// after the scan). Returns how many samples were below the least transmission (NaN included).
template <bool kStep>
int LogRowOf(float* __restrict v, const float* __restrict d, const float* __restrict g,
             const float* __restrict s, float w, int width) {
  int clamped = 0;
  for (int k = 0; k < width; ++k) {
    const float f = kStep ? g[k] + w * s[k] : g[k];
    float t = (v[k] - d[k]) / f;
    clamped += t >= kLeastTransmission ? 0 : 1;
    t = t >= kLeastTransmission ? t : kLeastTransmission;
    v[k] = t <= 1e30f ? t : 1e30f;
  }
  // A loop of its own: fused with the one above it is not turned into vector steps.
  for (int k = 0; k < width; ++k) v[k] = 0.0f - LogOf(v[k]);
  return clamped;
}
inline int LogRow(float* v, const float* d, const float* g, const float* s, float w, int width) {
  return s ? LogRowOf<true>(v, d, g, s, w, width) : LogRowOf<false>(v, d, g, s, w, width);
}

// How many samples of the row are not finite numbers.
inline int CountOdd(const float* v, int width) {
  int odd = 0;
  for (int k = 0; k < width; ++k) odd += std::isfinite(v[k]) ? 0 : 1;
  return odd;
}

}  // namespace
