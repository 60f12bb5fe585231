// The FFT butterflies and the spectrum product with AVX2, two complex values per register.
//
// Every butterfly and product performs the operations of the plain code in cbp_fft.cpp on the same
// operands, without fused multiply-add, so every bit of the result is the same: the complex
// product (a + ib)(c + id) is formed as the two products a*c and b*d, subtracted, and the two
// products b*c and a*d, added, exactly as there.
//
// Compiled with -mavx2 for this file alone; cbp_fft.cpp calls it only when the processor has AVX2.
#include <immintrin.h>

#include "cbp_detail.h"

namespace cbp {
namespace {

// (c, d) * (a, b) for the two complex values in x, with c and d each duplicated per value.
inline __m256d Multiply(__m256d c, __m256d d, __m256d x) {
  // addsub: even lanes c*a - d*b, odd lanes c*b + d*a.
  return _mm256_addsub_pd(_mm256_mul_pd(c, x), _mm256_mul_pd(d, _mm256_permute_pd(x, 0x5)));
}

// Stages of half span h = from, 2 from, .. below to over the complex values begin .. end-1, a
// whole number of spans of 2h (E is the table of n values). With from = 1, the first stage pairs
// neighbours, one butterfly per 128-bit register, all with the twiddle E[0].
void Stages(int n, const Complex* E, double* data, bool conjugate, int begin, int end, int from,
            int to) {
  const __m256d flip = conjugate ? _mm256_set1_pd(-0.0) : _mm256_setzero_pd();
  const double* table = reinterpret_cast<const double*>(E);
  if (from == 1) {
    const __m128d flip1 = _mm256_castpd256_pd128(flip);
    const __m128d wr = _mm_set1_pd(E[0].re);
    const __m128d wi = _mm_xor_pd(_mm_set1_pd(E[0].im), flip1);
    for (int g = begin; g < end; g += 2) {
      double* p = data + 2 * g;
      const __m128d vp = _mm_loadu_pd(p);
      const __m128d q = _mm_loadu_pd(p + 2);
      const __m128d t = _mm_addsub_pd(_mm_mul_pd(wr, q), _mm_mul_pd(wi, _mm_permute_pd(q, 0x1)));
      _mm_storeu_pd(p + 2, _mm_sub_pd(vp, t));
      _mm_storeu_pd(p, _mm_add_pd(vp, t));
    }
    from = 2;
  }
  for (int h = from; h < to; h *= 2) {
    const int a = n / h;
    // Butterflies k, k + 1 of the span from g0.
    auto pair = [&](int g0, int k, __m256d wr, __m256d wi) {
      double* p = data + 2 * (g0 + k);
      double* q = p + 2 * h;
      const __m256d vp = _mm256_loadu_pd(p);
      const __m256d t = Multiply(wr, wi, _mm256_loadu_pd(q));
      _mm256_storeu_pd(q, _mm256_sub_pd(vp, t));
      _mm256_storeu_pd(p, _mm256_add_pd(vp, t));
    };
    auto twiddles = [&](int k, __m256d* wr, __m256d* wi) {
      const __m256d w = _mm256_loadu2_m128d(table + 2 * (k + 1) * a, table + 2 * k * a);
      *wr = _mm256_movedup_pd(w);
      *wi = _mm256_xor_pd(_mm256_permute_pd(w, 0xF), flip);
    };
    __m256d wr, wi;
    if (h <= 8) {  // few twiddles: each is loaded once for the stage
      for (int k = 0; k < h; k += 2) {
        twiddles(k, &wr, &wi);
        for (int g0 = begin; g0 < end; g0 += 2 * h) pair(g0, k, wr, wi);
      }
    } else {
      for (int g0 = begin; g0 < end; g0 += 2 * h) {
        for (int k = 0; k < h; k += 2) {
          twiddles(k, &wr, &wi);
          pair(g0, k, wr, wi);
        }
      }
    }
  }
}

}  // namespace

void ButterfliesAVX2(int n, const Complex* E, Complex* x, bool conjugate) {
  // A butterfly of half span h stays inside its aligned block of 2h values, so the stages up to
  // half span kBlock / 2 are finished block by block while a block stays in the first-level cache;
  // the later stages then sweep the whole row. The butterflies and their operands are the same.
  constexpr int kBlock = 1024;
  double* data = reinterpret_cast<double*>(x);
  const int block = n < kBlock ? n : kBlock;
  for (int b = 0; b < n; b += block) Stages(n, E, data, conjugate, b, b + block, 1, block);
  Stages(n, E, data, conjugate, 0, n, block, n);
}

void MultiplySpectrumAVX2(int n, const Complex* G, Complex* z) {
  double* data = reinterpret_cast<double*>(z);
  const double* g = reinterpret_cast<const double*>(G);
  for (int k = 0; k < n; k += 2) {
    const __m256d spectrum = _mm256_loadu_pd(g + 2 * k);
    const __m256d value = _mm256_loadu_pd(data + 2 * k);
    _mm256_storeu_pd(data + 2 * k, Multiply(_mm256_movedup_pd(spectrum),
                                            _mm256_permute_pd(spectrum, 0xF), value));
  }
}

}  // namespace cbp
