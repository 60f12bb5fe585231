// The AVX2 back-projection path: eight pixels of a row per step (the scheme is in cbp_lanes.h).
//
// Compiled with -mavx2 for this file alone; the engine calls it only when the processor has AVX2.
#include <immintrin.h>

#include "cbp_lanes.h"
#include "cbp_tiles.h"

namespace cbp {
namespace {

// kLow[r]: r in every lane.
alignas(32) constexpr std::int32_t kLow[8][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2, 2},
    {3, 3, 3, 3, 3, 3, 3, 3}, {4, 4, 4, 4, 4, 4, 4, 4}, {5, 5, 5, 5, 5, 5, 5, 5},
    {6, 6, 6, 6, 6, 6, 6, 6}, {7, 7, 7, 7, 7, 7, 7, 7}};

struct AVX2 {
  using Vec = __m256i;
  static constexpr int kLanes = 8;
  static Vec Lanes() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
  static Vec Set1(std::int32_t x) { return _mm256_set1_epi32(x); }
  static Vec Add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec Sub(Vec a, Vec b) { return _mm256_sub_epi32(a, b); }
  static Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec MulLo(Vec a, Vec b) { return _mm256_mullo_epi32(a, b); }
  static Vec ShiftLeft7(Vec a) { return _mm256_slli_epi32(a, 7); }
  static Vec ShiftRight25(Vec a) { return _mm256_srli_epi32(a, 25); }
  static Vec Load(const std::int32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  // From a table rather than a broadcast of a scalar, which would compete with the permutes.
  static Vec LowBits(int r) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(kLow[r])); }
  static Vec Permute(Vec window, Vec index) { return _mm256_permutevar8x32_epi32(window, index); }
  static Vec MultiplyAddPairs(Vec pairs, Vec weights) { return _mm256_madd_epi16(pairs, weights); }
  static void Accumulate(std::int32_t* cells, Vec add, int from, int to) {
    __m256i* c = reinterpret_cast<__m256i*>(cells);
    if (from != 0 || to != kLanes) {
      const Vec lanes = Lanes();
      add = _mm256_andnot_si256(_mm256_cmpgt_epi32(Set1(from), lanes),
                                _mm256_and_si256(_mm256_cmpgt_epi32(Set1(to), lanes), add));
    }
    _mm256_store_si256(c, _mm256_add_epi32(_mm256_load_si256(c), add));
  }
};

}  // namespace

void BackProjectAVX2(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                     std::int32_t* acc32, std::int64_t* acc64) {
  BackProjectTiles<VectorSegment<AVX2>>(bp, y0, y1, out, outStride, acc32, acc64);
}

}  // namespace cbp
