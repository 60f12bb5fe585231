// The AVX-512 back-projection path: sixteen pixels of a row per step (the scheme is in
// cbp_lanes.h, shared with the AVX2 path).
//
// Compiled with -mavx512f -mavx512bw for this file alone; the engine calls it only when the
// processor has both.
#include <immintrin.h>

#include "cbp_lanes.h"
#include "cbp_tiles.h"

namespace cbp {
namespace {

// Explicit all-lane masks on shifts and permutes: their unmasked forms trip a false "may be used
// uninitialized" warning in GCC 12's headers.
constexpr __mmask16 kAll = 0xffff;

struct AVX512 {
  using Vec = __m512i;
  static constexpr int kLanes = 16;
  static Vec Lanes() {
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  }
  static Vec Set1(std::int32_t x) { return _mm512_set1_epi32(x); }
  static Vec Add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm512_sub_epi32(a, b); }
  static Vec And(Vec a, Vec b) { return _mm512_and_si512(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm512_or_si512(a, b); }
  static Vec MulLo(Vec a, Vec b) { return _mm512_mullo_epi32(a, b); }
  static Vec ShiftLeft7(Vec a) { return _mm512_maskz_slli_epi32(kAll, a, 7); }
  static Vec ShiftRight25(Vec a) { return _mm512_maskz_srli_epi32(kAll, a, 25); }
  static Vec Load(const std::int32_t* p) { return _mm512_loadu_si512(p); }
  static Vec LowBits(int r) { return _mm512_set1_epi32(r); }
  static Vec Permute(Vec window, Vec index) {
    return _mm512_maskz_permutexvar_epi32(kAll, index, window);
  }
  static Vec MultiplyAddPairs(Vec pairs, Vec weights) { return _mm512_madd_epi16(pairs, weights); }
  static void Accumulate(std::int32_t* cells, Vec add, int from, int to) {
    const __mmask16 live = static_cast<__mmask16>(((1u << to) - 1) & ~((1u << from) - 1));
    const Vec c = _mm512_maskz_load_epi32(live, cells);
    _mm512_mask_store_epi32(cells, live, _mm512_add_epi32(c, add));
  }
};

}  // namespace

void BackProjectAVX512(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                       std::int32_t* acc32, std::int64_t* acc64) {
  BackProjectTiles<VectorSegment<AVX512>>(bp, y0, y1, out, outStride, acc32, acc64);
}

}  // namespace cbp
