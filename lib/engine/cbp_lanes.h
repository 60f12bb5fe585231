// cbp_lanes: the vector back projection of a row segment, shared by the AVX2 and AVX-512 paths;
// each supplies its vector operations as a type V (below).
//
// The detector positions of kLanes neighbouring pixels differ by at most kLanes - 1 samples
// (|cs| <= 2^18), so the table entries they need, i = base .. base + kLanes - 1, lie in the window
// of kLanes entries from the smallest one. One unaligned load brings the window into a register
// and one permute by i - base hands every pixel its entry: the sample s[i] and the slope
// s[i + 1] - s[i] as two 16-bit halves. With the weights (512, w) as two 16-bit halves, one
// multiply-add of pairs gives s[i] * 512 + w * slope.
//
// The permute reads only the low bits of each index (3 for 8 lanes, 4 for 16), so i - base may be
// formed modulo kLanes as (i mod kLanes) - (base mod kLanes). The pixels' coordinates are
// therefore kept shifted left by 7 (modulo 2^32): bits 16 .. 24 are the weight and bits 25 .. 31
// the low bits of i, all that the vector side needs; the scalar side keeps the full coordinate of
// the step for base. Several views are added per pass, so that the cells are loaded and stored
// once for all of them.
//
// Included only by the vector path translation units, each compiled for its instruction set; all
// of it has internal linkage.
//
// V provides: type Vec; kLanes; Lanes() (0, 1, .. kLanes-1); Set1(int); Add, Sub, And, Or;
// MulLo; ShiftLeft7(v); ShiftRight25(v) (logical); Load(const int32_t*) (unaligned);
// LowBits(int r) (r in every lane); Permute(window, index); MultiplyAddPairs(pairs, weights);
// Accumulate(int32_t* cells, Vec add, int from, int to): adds the lanes from .. to-1 of add to
// the kLanes cells at cells (aligned to kLanes cells).
#pragma once

#include <cstdint>

#include "cbp_detail.h"

namespace cbp {
namespace {

template <class V>
struct ViewLanes {
  using Vec = typename V::Vec;
  std::int32_t u, low, step;
  Vec vw, vstep;
  const std::int32_t* table;

  ViewLanes() = default;
  // u64: coordinate of lane 0; coordinates fit 32 bits for widths up to kVectorWidthLimit, also
  // in the lanes before and after the row segment.
  ViewLanes(std::int64_t u64, std::int32_t cs, const std::int32_t* t)
      : u(static_cast<std::int32_t>(u64)),
        low(cs < 0 ? (V::kLanes - 1) * cs : 0),  // lane with the smallest coordinate
        step(V::kLanes * cs),
        table(t) {
    vw = V::ShiftLeft7(V::Add(V::Set1(u), V::MulLo(V::Lanes(), V::Set1(cs))));
    vstep = V::ShiftLeft7(V::Set1(step));
  }

  // The contributions of the current kLanes pixels; then steps to the next ones.
  Vec Next() {
    const int base = (u + low) >> kFractionBits;  // smallest sample index of the lanes
    const Vec window = V::Load(table + base);
    const Vec index = V::Sub(V::ShiftRight25(vw), V::LowBits(base & (V::kLanes - 1)));
    const Vec weights = V::Or(V::And(vw, V::Set1(511 << 16)), V::Set1(512));
    vw = V::Add(vw, vstep);
    u += step;
    return V::MultiplyAddPairs(V::Permute(window, index), weights);
  }
};

// Adds Views views to n cells. The loop starts at the aligned cell at or before the first one
// (tile rows are aligned to kCellAlignment cells); the lanes before the segment and past its end
// add nothing.
template <class V, int Views>
void AddViews(std::int32_t* cells, int n, const std::int64_t* u, const std::int32_t* cs,
              const std::int32_t* const* tables) {
  constexpr int kLanes = V::kLanes;
  const int head = static_cast<int>(
      (reinterpret_cast<std::uintptr_t>(cells) / sizeof(std::int32_t)) & (kLanes - 1));
  cells -= head;
  n += head;
  ViewLanes<V> view[Views];
  for (int v = 0; v < Views; ++v)
    view[v] = ViewLanes<V>(u[v] - static_cast<std::int64_t>(head) * cs[v], cs[v], tables[v]);
  auto sum = [&]() {
    typename V::Vec s = view[0].Next();
    for (int v = 1; v < Views; ++v) s = V::Add(s, view[v].Next());
    return s;
  };
  V::Accumulate(cells, sum(), head, n < kLanes ? n : kLanes);
  const int full = n / kLanes;
  for (int k = 1; k < full; ++k) V::Accumulate(cells + k * kLanes, sum(), 0, kLanes);
  if (n % kLanes != 0 && full > 0) V::Accumulate(cells + full * kLanes, sum(), 0, n % kLanes);
}

// The segment type of the tile loop (cbp_tiles.h) for vector operations V.
template <class V>
struct VectorSegment {
  static constexpr int kViews = 4;
  static void Add(std::int32_t* cells, int n, const std::int64_t* u, const std::int32_t* cs,
                  const std::int32_t* const* tables, int views) {
    switch (views) {
      case 4:
        AddViews<V, 4>(cells, n, u, cs, tables);
        break;
      case 3:
        AddViews<V, 3>(cells, n, u, cs, tables);
        break;
      case 2:
        AddViews<V, 2>(cells, n, u, cs, tables);
        break;
      default:
        AddViews<V, 1>(cells, n, u, cs, tables);
        break;
    }
  }
};

}  // namespace
}  // namespace cbp
