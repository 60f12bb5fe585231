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

}  // namespace

void ButterfliesAVX2(int n, const Complex* E, Complex* x, bool conjugate) {
  const __m256d flip = conjugate ? _mm256_set1_pd(-0.0) : _mm256_setzero_pd();
  double* data = reinterpret_cast<double*>(x);
  const double* table = reinterpret_cast<const double*>(E);
  {
    // Half span 1: neighbours, one butterfly per 128-bit register, all with the twiddle E[0].
    const __m128d flip1 = _mm256_castpd256_pd128(flip);
    const __m128d wr = _mm_set1_pd(E[0].re);
    const __m128d wi = _mm_xor_pd(_mm_set1_pd(E[0].im), flip1);
    for (int g = 0; g < n; g += 2) {
      double* p = data + 2 * g;
      const __m128d vp = _mm_loadu_pd(p);
      const __m128d q = _mm_loadu_pd(p + 2);
      const __m128d t = _mm_addsub_pd(_mm_mul_pd(wr, q), _mm_mul_pd(wi, _mm_permute_pd(q, 0x1)));
      _mm_storeu_pd(p + 2, _mm_sub_pd(vp, t));
      _mm_storeu_pd(p, _mm_add_pd(vp, t));
    }
  }
  for (int h = 2; h < n; h *= 2) {
    const int a = n / h;
    for (int g0 = 0; g0 < n; g0 += 2 * h) {
      for (int k = 0; k < h; k += 2) {
        const __m256d w = _mm256_loadu2_m128d(table + 2 * (k + 1) * a, table + 2 * k * a);
        const __m256d wr = _mm256_movedup_pd(w);
        const __m256d wi = _mm256_xor_pd(_mm256_permute_pd(w, 0xF), flip);
        double* p = data + 2 * (g0 + k);
        double* q = p + 2 * h;
        const __m256d vp = _mm256_loadu_pd(p);
        const __m256d t = Multiply(wr, wi, _mm256_loadu_pd(q));
        _mm256_storeu_pd(q, _mm256_sub_pd(vp, t));
        _mm256_storeu_pd(p, _mm256_add_pd(vp, t));
      }
    }
  }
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
