// The AVX-512 back-projection path: sixteen pixels of a row per step, the scheme of the AVX2 path
// (cbp_backproject_avx2.cpp) with a window of sixteen table entries; the lanes past the row's end
// are masked off.
//
// Compiled with -mavx512f -mavx512bw for this file alone; the engine calls it only when the
// processor has both.
#include <immintrin.h>

#include "cbp_tiles.h"

namespace cbp {
namespace {

struct AVX512Segment {
  static constexpr int kViews = 1;
  static void Add(std::int32_t* cells, int n, const std::int64_t* first, const std::int32_t* steps,
                  const std::int32_t* const* tables, int) {
    std::int32_t u = static_cast<std::int32_t>(first[0]);
    const std::int32_t cs = steps[0];
    const std::int32_t* table = tables[0];
    const std::int32_t low = cs < 0 ? 15 * cs : 0;  // lane with the smallest coordinate
    // Explicit all-lane masks: the unmasked forms of the shifts and the permute trip a false
    // "may be used uninitialized" warning in GCC 12's headers.
    const __mmask16 all = 0xffff;
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512i vu =
        _mm512_add_epi32(_mm512_set1_epi32(u), _mm512_mullo_epi32(lanes, _mm512_set1_epi32(cs)));
    const __m512i step = _mm512_set1_epi32(16 * cs);
    const __m512i weightBits = _mm512_set1_epi32(511 << 16);
    const __m512i w512 = _mm512_set1_epi32(512);
    for (int k = 0; k < n; k += 16) {
      const int base = (u + low) >> kFractionBits;
      const __m512i idx = _mm512_sub_epi32(_mm512_maskz_srai_epi32(all, vu, kFractionBits),
                                           _mm512_set1_epi32(base));
      const __m512i weights =
          _mm512_or_si512(_mm512_and_si512(_mm512_maskz_slli_epi32(all, vu, 7), weightBits), w512);
      const __m512i window = _mm512_loadu_si512(table + base);
      const __m512i add =
          _mm512_madd_epi16(_mm512_maskz_permutexvar_epi32(all, idx, window), weights);
      const int left = n - k;
      const __mmask16 live = left >= 16 ? all : static_cast<__mmask16>((1u << left) - 1);
      const __m512i c = _mm512_maskz_loadu_epi32(live, cells + k);
      _mm512_mask_storeu_epi32(cells + k, live, _mm512_add_epi32(c, add));
      vu = _mm512_add_epi32(vu, step);
      u += 16 * cs;
    }
  }
};

}  // namespace

void BackProjectAVX512(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                       std::int32_t* acc32, std::int64_t* acc64) {
  BackProjectTiles<AVX512Segment>(bp, y0, y1, out, outStride, acc32, acc64);
}

}  // namespace cbp
