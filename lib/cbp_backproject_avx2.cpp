// The AVX2 back-projection path: eight pixels of a row per step.
//
// The detector positions of eight neighbouring pixels differ by at most 7 samples (|cs| <= 2^18),
// so the table entries they need lie in a window of eight entries starting at the smallest one.
// One unaligned load brings the window into a register and one permute hands each lane its
// entry: the pair (s[i], s[i + 1]) as two 16-bit halves. With the weights (512 - w, w) as two
// 16-bit halves, one multiply-add of pairs gives s[i] * (512 - w) + s[i + 1] * w, which equals
// s[i] * 512 + w * (s[i + 1] - s[i]) exactly.
//
// Compiled with -mavx2 for this file alone; the engine calls it only when the processor has AVX2.
#include <immintrin.h>

#include "cbp_tiles.h"

namespace cbp {
namespace {

struct AVX2Segment {
  static void Add(std::int32_t* cells, int n, std::int64_t u64, std::int32_t cs,
                  const std::int32_t* table) {
    // Coordinates fit 32 bits for widths up to kVectorWidthLimit, also in the lanes past the
    // row's end.
    std::int32_t u = static_cast<std::int32_t>(u64);
    const std::int32_t low = cs < 0 ? 7 * cs : 0;  // lane with the smallest coordinate
    __m256i vu = _mm256_add_epi32(_mm256_set1_epi32(u),
                                  _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                     _mm256_set1_epi32(cs)));
    const __m256i step = _mm256_set1_epi32(8 * cs);
    const __m256i mask9 = _mm256_set1_epi32(511);
    const __m256i w512 = _mm256_set1_epi32(512);
    for (int k = 0; k < n; k += 8) {
      const int base = (u + low) >> kFractionBits;
      const __m256i idx = _mm256_sub_epi32(_mm256_srai_epi32(vu, kFractionBits),
                                           _mm256_set1_epi32(base));
      const __m256i w = _mm256_and_si256(_mm256_srli_epi32(vu, 9), mask9);
      const __m256i weights = _mm256_sub_epi32(_mm256_add_epi32(_mm256_slli_epi32(w, 16), w512), w);
      const __m256i window =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + base));
      __m256i add = _mm256_madd_epi16(_mm256_permutevar8x32_epi32(window, idx), weights);
      if (n - k < 8) {
        const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - k),
                                                _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        add = _mm256_and_si256(add, live);  // lanes past the row add zero
      }
      __m256i* c = reinterpret_cast<__m256i*>(cells + k);
      _mm256_storeu_si256(c, _mm256_add_epi32(_mm256_loadu_si256(c), add));
      vu = _mm256_add_epi32(vu, step);
      u += 8 * cs;
    }
  }
};

}  // namespace

void BackProjectAVX2(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                     std::int32_t* acc32, std::int64_t* acc64) {
  BackProjectTiles<AVX2Segment>(bp, y0, y1, out, outStride, acc32, acc64);
}

}  // namespace cbp
