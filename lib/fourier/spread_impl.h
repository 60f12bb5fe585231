// The gridding loop behind spread.h, compiled into each of its translation units with internal
// linkage, so that the linker never mixes the builds for different instruction sets.
#pragma once

#include <algorithm>
#include <cstddef>

#include "spread.h"

namespace fourier {
namespace {

// floor(x) and ceil(x) for grid positions, without a library call on the baseline instruction set.
inline int FloorInt(double x) {
  const int i = static_cast<int>(x);
  return i - (x < i ? 1 : 0);
}
inline int CeilInt(double x) {
  const int i = static_cast<int>(x);
  return i + (x > i ? 1 : 0);
}

// Waves next to each other on a ray overlap in most of their cells, and a wave's loads would wait
// for the stores of the one before; taking every kStride-th wave (some 9 cells apart) lets them
// run side by side while the ray's cells stay in cache.
constexpr int kStride = 8;

// One slice: the waves of frequency j > 0 twice, mirrored into the half plane of non-negative x
// frequency, the real part taken later. A pair: A + iB at +k and its mirror conj(A) + i conj(B)
// at -k.
template <int W>
void SpreadWidth(const SpreadJob& job) {
  // The zero frequency sits on a whole cell: the middle one of an even grid, the one left of the
  // middle of an odd grid.
  const int middle = job.G / 2;
  const double origin = middle + job.pad;
  const double period = job.G;
  // Waves beyond the baseband fall onto the periodic grid, where the pixel grid aliases them.
  auto wrap = [&](double f) { return f - period * FloorInt(f / period + 0.5); };
  const std::size_t stride = job.rowFloats;
  const int r0 = job.r0, r1 = job.r1;
  auto add = [&](double fx, double fy, float re, float im) {
    const double ay = fy - 0.5 * W;
    const int iy = CeilInt(ay);
    const int a0 = std::max(0, r0 - iy), a1 = std::min(W, r1 - iy);
    if (a0 >= a1) return;
    const double ax = fx - 0.5 * W;
    const int ix = CeilInt(ax);
    // The offsets lie in [0, 1), so adding a half and truncating rounds to the nearest table row
    // without a call to the library in the innermost loop.
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const float* wx = job.table + static_cast<int>((ix - ax) * job.steps + 0.5) * W;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const float* wy = job.table + static_cast<int>((iy - ay) * job.steps + 0.5) * W;
    // The wave times the column weights, interleaved as the cells are: each row then adds one
    // contiguous run of 2W floats scaled by its row weight.
    float run[2 * W];
    for (int b = 0; b < W; ++b) {
      run[2 * b] = wx[b] * re;
      run[2 * b + 1] = wx[b] * im;
    }
    float* cell = job.grid + static_cast<std::size_t>(iy + a0) * stride +
                  2 * static_cast<std::size_t>(ix);
    for (int a = a0; a < a1; ++a, cell += stride) {
      const float w = wy[a];
      for (int i = 0; i < 2 * W; ++i) cell[i] += w * run[i];
    }
  };
  for (int v = 0; v < job.views; ++v) {
    const float* a = job.A + 2 * static_cast<std::size_t>(v) * job.waveStride;
    if (!job.B) {
      const double flip = job.kx[v] < 0 ? -1.0 : 1.0;
      const double dx = flip * job.kx[v], dy = flip * job.ky[v];
      add(origin, origin, a[0], a[1]);
      // The baseband's waves lie on a line: only those within reach of this worker's rows are
      // visited (a cell of margin for the rounding; add checks each wave's rows itself).
      int jLo = 1, jHi = std::min(job.waves - 1, job.half);
      if (dy > 1e-9 || dy < -1e-9) {
        const double ya = (r0 - 0.5 * W - 1 - origin) / dy, yb = (r1 + 0.5 * W + 1 - origin) / dy;
        const double lo = std::min(ya, yb), hi = std::max(ya, yb);
        if (lo > jLo) jLo = lo > jHi ? jHi + 1 : static_cast<int>(lo);
        if (hi < jHi) jHi = hi < jLo ? jLo - 1 : static_cast<int>(hi) + 1;
        jHi = std::min(jHi, std::min(job.waves - 1, job.half));
      }
      // The same order of waves whatever the rows (so any number of workers gives the same
      // sums): residues 1 .. kStride in turn, each from its first wave at or after jLo.
      for (int j0 = 1; j0 <= kStride; ++j0)
        for (int j = j0 + (jLo > j0 ? (jLo - j0 + kStride - 1) / kStride * kStride : 0); j <= jHi;
             j += kStride) {
          const float im = flip > 0 ? a[2 * j + 1] : -a[2 * j + 1];
          add(origin + j * dx, origin + j * dy, 2 * a[2 * j], 2 * im);
        }
      // The images beyond the baseband wrap around the grid.
      for (int j0 = job.half + 1; j0 <= job.half + kStride; ++j0)
        for (int j = j0; j < job.waves; j += kStride) {
          const float im = flip > 0 ? a[2 * j + 1] : -a[2 * j + 1];
          add(origin + wrap(j * dx), origin + wrap(j * dy), 2 * a[2 * j], 2 * im);
        }
      continue;
    }
    const float* b = job.B + 2 * static_cast<std::size_t>(v) * job.waveStride;
    add(origin, origin, a[0] - b[1], a[1] + b[0]);
    for (int j0 = 1; j0 <= kStride; ++j0)
      for (int j = j0; j < job.waves; j += kStride) {
        double fx = j * job.kx[v], fy = j * job.ky[v];
        if (j > job.half) {
          fx = wrap(fx);
          fy = wrap(fy);
        }
        const float ar = a[2 * j], ai = a[2 * j + 1], br = b[2 * j], bi = b[2 * j + 1];
        add(origin + fx, origin + fy, ar - bi, ai + br);
        add(origin - fx, origin - fy, ar + bi, br - ai);
      }
  }
}

inline void SpreadAny(const SpreadJob& job) {
  switch (job.width) {
    case 3: SpreadWidth<3>(job); break;
    case 4: SpreadWidth<4>(job); break;
    case 5: SpreadWidth<5>(job); break;
    case 6: SpreadWidth<6>(job); break;
    case 7: SpreadWidth<7>(job); break;
    case 8: SpreadWidth<8>(job); break;
    case 9: SpreadWidth<9>(job); break;
    case 10: SpreadWidth<10>(job); break;
    case 11: SpreadWidth<11>(job); break;
    default: SpreadWidth<12>(job); break;
  }
}

}  // namespace
}  // namespace fourier
