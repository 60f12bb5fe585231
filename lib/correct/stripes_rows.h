// The per-sample work of stripe detection, shared by stripes.cpp (baseline instructions) and
// stripes_avx2.cpp / stripes_avx512.cpp (compiled with -mavx2 / -mavx512f). Internal linkage, so
// that no copy built for a wider path can stand in for the baseline one at link time.
#pragma once

#include <cstddef>

namespace {

// sums[k] += column k of the views, view after view; each sum is its own chain of additions, so
// every path adds the same values in the same order.
inline void ColumnSumsOf(int views, int width, std::size_t stride, const float* __restrict s,
                         double* __restrict sums) {
  for (std::size_t v = 0; v < static_cast<std::size_t>(views); ++v) {
    const float* x = s + v * stride;
    for (std::size_t k = 0; k < static_cast<std::size_t>(width); ++k) sums[k] += x[k];
  }
}

}  // namespace
