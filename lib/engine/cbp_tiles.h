// cbp_tiles: the tiled back-projection loop shared by every path; each path supplies the loop
// over the pixels of one row segment.
//
// Every view adds exact integers to the cells, so the order in which views and pixels are
// visited changes no cell. The loop uses that: it takes the slice tile by tile and adds all views
// to one tile while its cells stay in cache, then scales the tile into the slice.
//
// Included only by the path translation units, each compiled for its own instruction set. All
// of it has internal linkage (unnamed namespace), so no unit's code can stand in for another's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cbp_detail.h"

namespace cbp {
namespace {

inline int MinInt(int a, int b) { return a < b ? a : b; }
inline int MaxInt(int a, int b) { return a > b ? a : b; }

// Segment is a type with a constant kViews (at least 1) and
//   static void Add(std::int32_t* cells, int n, const std::int64_t* u, const std::int32_t* cs,
//                   const std::int32_t* const* tables, int views);
// which adds views (1 .. kViews) views to n consecutive cells: view v with its sample table
// tables[v], the first cell at coordinate u[v], the coordinate growing by cs[v] per cell. Adding
// several views per pass saves loads and stores of the cells. It may write (adding zero) up to
// kLanePad cells past the n-th, and the cells before the first back to the previous multiple of
// 16 cells.
template <class Segment>
void BackProjectTiles(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                      std::int32_t* acc32, std::int64_t* acc64) {
  const int nx = bp.nx;
  const int tileColumns = MinInt(nx, kTileColumns);
  // Tile rows start on 64-byte boundaries, so vector paths can keep their cell accesses aligned.
  const std::size_t accStride = (static_cast<std::size_t>(tileColumns) + 15) / 16 * 16 + kLanePad;
  acc32 += (0u - reinterpret_cast<std::uintptr_t>(acc32) / sizeof(std::int32_t)) & 15;
  const bool carry = bp.views > kViewsPerPass;
  const float outside = static_cast<float>(0.0 * bp.f);

  // Row segments of the current tile: first column and pixel count per tile row.
  int segStart[kTileRows];
  int segCount[kTileRows];

  for (int ty = y0; ty < y1; ty += kTileRows) {
    const int rows = MinInt(kTileRows, y1 - ty);
    for (int tx = 0; tx < nx; tx += tileColumns) {
      const int columns = MinInt(tileColumns, nx - tx);
      bool any = false;
      for (int r = 0; r < rows; ++r) {
        const int y = ty + r;
        segCount[r] = 0;
        if (y < bp.v1 || y > bp.v2) continue;
        const int xs = MaxInt(bp.H0[y], tx);
        const int xe = MinInt(bp.H0[y] + bp.dH[y], tx + columns - 1);
        if (xs > xe) continue;
        segStart[r] = xs;
        segCount[r] = xe - xs + 1;
        any = true;
      }
      if (!any) {
        for (int r = 0; r < rows; ++r) {
          float* o = out + static_cast<std::size_t>(ty + r - y0) * outStride + tx;
          for (int c = 0; c < columns; ++c) o[c] = outside;
        }
        continue;
      }

      const std::size_t tileCells = static_cast<std::size_t>(rows) * accStride;
      for (std::size_t c = 0; c < tileCells; ++c) acc32[c] = 0;
      if (carry)
        for (std::size_t c = 0; c < tileCells; ++c) acc64[c] = 0;

      for (int first = 0; first < bp.views; first += kViewsPerPass) {
        const int last = MinInt(bp.views, first + kViewsPerPass);
        for (int j = first; j < last; j += Segment::kViews) {
          const int views = MinInt(Segment::kViews, last - j);
          ViewGeometry g[Segment::kViews];
          std::int32_t cs[Segment::kViews];
          const std::int32_t* tables[Segment::kViews];
          for (int v = 0; v < views; ++v) {
            g[v] = bp.geometry[j + v];
            cs[v] = g[v].cs;
            tables[v] = bp.tables + static_cast<std::size_t>(j + v) * bp.tableStride;
          }
          for (int r = 0; r < rows; ++r) {
            if (segCount[r] == 0) continue;
            const int y = ty + r;
            std::int64_t u[Segment::kViews];
            for (int v = 0; v < views; ++v)
              u[v] = static_cast<std::int64_t>(g[v].cs) * segStart[r] + g[v].B -
                     static_cast<std::int64_t>(y - bp.v1) * g[v].sn;
            Segment::Add(acc32 + r * accStride + (segStart[r] - tx), segCount[r], u, cs, tables,
                         views);
          }
        }
        if (carry) {
          for (std::size_t c = 0; c < tileCells; ++c) {
            acc64[c] += acc32[c];
            acc32[c] = 0;
          }
        }
      }

      for (int r = 0; r < rows; ++r) {
        float* o = out + static_cast<std::size_t>(ty + r - y0) * outStride + tx;
        const std::size_t a = r * accStride;
        if (carry) {
          for (int c = 0; c < columns; ++c)
            o[c] = static_cast<float>(static_cast<double>(acc64[a + c]) * bp.f);
        } else {
          for (int c = 0; c < columns; ++c)
            o[c] = static_cast<float>(static_cast<double>(acc32[a + c]) * bp.f);
        }
      }
    }
  }
}

}  // namespace
}  // namespace cbp
