// The FFT convolution of one view with the program's kernel.
#include <cmath>
#include <utility>

#include "cbp_detail.h"

namespace cbp {
namespace {

constexpr double kPi = 3.141592653589793;

// Radix 2, decimation in time, in place. Conjugate selects e^(-i theta) (forward).
template <bool Conjugate>
void Transform(int n, const Complex* E, Complex* x) {
  // Bit-reversal permutation: j is the reversal of i over log2 n bits, stepped down from the
  // reversal of i + 1 by a decrement in reversed bit order.
  int j = n - 1;
  for (int i = n - 2; i >= 1; --i) {
    for (int bit = n / 2; bit > 0; bit /= 2) {
      j ^= bit;
      if ((j & bit) == 0) break;
    }
    if (i < j) std::swap(x[i], x[j]);
  }
  for (int h = 1; h < n; h *= 2) {
    const int a = n / h;
    for (int k = 0; k < h; ++k) {
      const double wr = E[k * a].re;
      const double wi = Conjugate ? -E[k * a].im : E[k * a].im;
      for (int g = k; g < n; g += 2 * h) {
        Complex& p = x[g];
        Complex& q = x[g + h];
        const double tr = wr * q.re - wi * q.im;
        const double ti = wi * q.re + wr * q.im;
        q.re = p.re - tr;
        q.im = p.im - ti;
        p.re = p.re + tr;
        p.im = p.im + ti;
      }
    }
  }
}

}  // namespace

int HalfLength(int nx) {
  int L = 1;
  while (L < nx) L *= 2;
  return L;
}

void MakeTwiddles(int n, Complex* E) {
  const double step = kPi / n;
  for (int k = 0; k < n; ++k) {
    const double angle = k * step;
    E[k] = {std::cos(angle), std::sin(angle)};
  }
}

void FFT(int n, const Complex* E, Complex* x) { Transform<true>(n, E, x); }
void InverseFFT(int n, const Complex* E, Complex* x) { Transform<false>(n, E, x); }

void MakeSpectrum(int n, double (*h)(int), const Complex* E, Complex* buf, Complex* G) {
  const int L = n / 2;
  for (int k = 0; k < n; ++k) buf[k] = {h(k - L), 0.0};
  FFT(n, E, buf);
  for (int k = 0; k < n; ++k) G[k] = buf[k];
}

void FilterRowInBuffer(int nx, const Complex* E, const Complex* G, const float* p, Complex* z) {
  // The view sits at offset L and the kernel's centre tap at index L, so the circular
  // convolution of length 2L holds the linear one at its start and no tap wraps around.
  const int L = HalfLength(nx);
  const int n = 2 * L;
  for (int k = 0; k < L; ++k) z[k] = {0.0, 0.0};
  for (int i = 0; i < nx; ++i) z[L + i] = {static_cast<double>(p[i]), 0.0};
  for (int k = L + nx; k < n; ++k) z[k] = {0.0, 0.0};
  FFT(n, E, z);
  for (int k = 0; k < n; ++k) {
    const double a = z[k].re, b = z[k].im, c = G[k].re, d = G[k].im;
    z[k] = {a * c - b * d, b * c + a * d};
  }
  InverseFFT(n, E, z);
}

void FilterRow(int nx, const Complex* E, const Complex* G, const float* p, Complex* z, float* q) {
  FilterRowInBuffer(nx, E, G, p, z);
  for (int k = 0; k < nx; ++k) q[k] = static_cast<float>(z[k].re);
}

}  // namespace cbp
