// The AVX2 back-projection path: eight pixels of a row per step.
//
// The detector positions of eight neighbouring pixels differ by at most 7 samples (|cs| <= 2^18),
// so the table entries they need, i = base .. base + 7, lie in the window of eight entries from
// the smallest one. One unaligned load brings the window into a register and one permute by
// i - base hands every pixel its entry: the sample s[i] and the slope s[i + 1] - s[i] as two
// 16-bit halves. With the weights (512, w) as two 16-bit halves, one multiply-add of pairs gives
// s[i] * 512 + w * slope.
//
// The permute reads only the low three bits of each index, so i - base may be formed modulo 8 as
// (i mod 8) - (base mod 8). The pixels' coordinates are therefore kept shifted left by 7 (modulo
// 2^32): bits 16 .. 24 are the weight and bits 25 .. 27 the low bits of i, all that the vector side
// needs; the scalar side keeps the full coordinate of the step for base.
//
// Compiled with -mavx2 for this file alone; the engine calls it only when the processor has AVX2.
#include <immintrin.h>

#include "cbp_tiles.h"

namespace cbp {
namespace {

// kLow[r]: r in every lane, subtracted from i mod 8 for base mod 8 = r.
alignas(32) constexpr std::int32_t kLow[8][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2},
    {3, 3, 3, 3, 3, 3, 3, 3}, {4, 4, 4, 4, 4, 4, 4, 4}, {5, 5, 5, 5, 5, 5, 5, 5},
    {6, 6, 6, 6, 6, 6, 6, 6}, {7, 7, 7, 7, 7, 7, 7, 7}};

// One view's coordinates along a row segment, eight pixels per step.
struct ViewLanes {
  ViewLanes() = default;
  std::int32_t u, low, step8;
  __m256i vw, step;
  const std::int32_t* table;

  // u64: coordinate of the first lane; coordinates fit 32 bits for widths up to
  // kVectorWidthLimit, also in the lanes past the row's end.
  ViewLanes(std::int64_t u64, std::int32_t cs, const std::int32_t* t)
      : u(static_cast<std::int32_t>(u64)), low(cs < 0 ? 7 * cs : 0), step8(8 * cs), table(t) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    vw = _mm256_slli_epi32(
        _mm256_add_epi32(_mm256_set1_epi32(u), _mm256_mullo_epi32(lanes, _mm256_set1_epi32(cs))),
        7);
    step = _mm256_slli_epi32(_mm256_set1_epi32(step8), 7);
  }

  // The contributions of the current eight pixels; then steps to the next eight.
  __m256i Next() {
    const __m256i weightBits = _mm256_set1_epi32(511 << 16);
    const __m256i w512 = _mm256_set1_epi32(512);
    const int base = (u + low) >> kFractionBits;  // smallest sample index of the lanes
    const __m256i window = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + base));
    const __m256i i =
        _mm256_sub_epi32(_mm256_srli_epi32(vw, 25),
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(kLow[base & 7])));
    const __m256i weights = _mm256_or_si256(_mm256_and_si256(vw, weightBits), w512);
    vw = _mm256_add_epi32(vw, step);
    u += step8;
    return _mm256_madd_epi16(_mm256_permutevar8x32_epi32(window, i), weights);
  }
};

// Adds Views views to n cells. The loop starts at the aligned cell at or before the first one
// (tile rows are aligned to 8 cells); the lanes before the segment and past its end add zero.
template <int Views>
void AddViews(std::int32_t* cells, int n, const std::int64_t* u, const std::int32_t* cs,
              const std::int32_t* const* tables) {
  const int head =
      static_cast<int>((reinterpret_cast<std::uintptr_t>(cells) / sizeof(std::int32_t)) & 7);
  cells -= head;
  n += head;
  ViewLanes view[Views];
  for (int v = 0; v < Views; ++v)
    view[v] = ViewLanes(u[v] - static_cast<std::int64_t>(head) * cs[v], cs[v], tables[v]);
  auto sum = [&]() {
    __m256i s = view[0].Next();
    for (int v = 1; v < Views; ++v) s = _mm256_add_epi32(s, view[v].Next());
    return s;
  };
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i* c = reinterpret_cast<__m256i*>(cells);
  const __m256i first = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(head), lanes),
                                            _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lanes));
  _mm256_store_si256(c, _mm256_add_epi32(_mm256_load_si256(c), _mm256_and_si256(sum(), first)));
  const int full = n / 8;
  for (int k = 1; k < full; ++k)
    _mm256_store_si256(c + k, _mm256_add_epi32(_mm256_load_si256(c + k), sum()));
  if (n % 8 != 0 && full > 0) {
    const __m256i last = _mm256_cmpgt_epi32(_mm256_set1_epi32(n % 8), lanes);
    _mm256_store_si256(
        c + full, _mm256_add_epi32(_mm256_load_si256(c + full), _mm256_and_si256(sum(), last)));
  }
}

struct AVX2Segment {
  static constexpr int kViews = 4;
  static void Add(std::int32_t* cells, int n, const std::int64_t* u, const std::int32_t* cs,
                  const std::int32_t* const* tables, int views) {
    switch (views) {
      case 4:
        AddViews<4>(cells, n, u, cs, tables);
        break;
      case 3:
        AddViews<3>(cells, n, u, cs, tables);
        break;
      case 2:
        AddViews<2>(cells, n, u, cs, tables);
        break;
      default:
        AddViews<1>(cells, n, u, cs, tables);
        break;
    }
  }
};

}  // namespace

void BackProjectAVX2(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                     std::int32_t* acc32, std::int64_t* acc64) {
  BackProjectTiles<AVX2Segment>(bp, y0, y1, out, outStride, acc32, acc64);
}

}  // namespace cbp
