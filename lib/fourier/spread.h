// spread: the gridding of the Fourier engine's waves, built once for the baseline instruction set
// and once for AVX2 (chosen at run time; both give the same bits: the same products and sums in
// the same order, no fused multiply-add).
//
// This header is included by a translation unit compiled for a wider instruction set, so it
// declares plain types and functions only.
#pragma once

#include <cstddef>

namespace fourier {

// One worker's share of the gridding: every wave onto the padded grid rows r0 .. r1-1.
struct SpreadJob {
  float* grid;             // padded rows of interleaved complex cells
  std::size_t rowFloats;   // floats per padded row
  int views, waves, half;  // views; waves per view; waves up to half lie in the baseband
  std::size_t waveStride;  // complex values per view in A and B
  const float* A;          // per view its waves, interleaved complex
  const float* B;          // the second slice of a pair, or null for one slice
  const double* kx;        // per view: grid cells per frequency step, across the rows
  const double* ky;        // and down the columns
  int G, pad, width;       // grid edge, padding cells at each edge, kernel width
  const float* table;      // kernel weights, steps + 1 rows of width entries
  int steps;
  int r0, r1;
};

void SpreadPlain(const SpreadJob& job);
void SpreadAVX2(const SpreadJob& job);

}  // namespace fourier
