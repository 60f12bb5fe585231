// The engine's worker loop written out plainly, one pixel and one view at a time, with 64-bit
// cells and coordinates: the oracle every faster back projection must match bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "cbp_detail.h"
#include "image.h"

namespace reference {

// Rows and row extents of the reconstruction circle for width nx and detector origin r0.
struct Circle {
  int v1 = 0, v2 = -1;
  std::vector<int> H0, dH;
};
Circle MakeCircle(int nx, double r0);

// Adds one view (sample table s of nx + 2 entries, s[0] = s[nx + 1] = 0) to cells (nx x nx,
// row-major) over rows y0 .. y1-1 of the circle, exactly as the worker loop does.
void AddView(int nx, const Circle& c, std::int64_t V, double theta,
             const std::vector<std::int32_t>& s, std::vector<std::int64_t>& cells, int y0 = 0,
             int y1 = -1);

// What CBP returns for sinogram p (M rows of nx), K workers and kernel h.
FloatImage CBP(const FloatImage& p, int K, double dr, double r0, double t0, double (*h)(int));

}  // namespace reference
