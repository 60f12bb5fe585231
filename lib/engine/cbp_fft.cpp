// The FFT convolution of one view with the program's kernel.
#include <cmath>
#include <numbers>
#include <utility>

#include "cbp_detail.h"

namespace cbp {
namespace {

// Bit-reversal permutation: j is the reversal of i over log2 n bits, stepped down from the
// reversal of i + 1 by a decrement in reversed bit order.
void Reverse(int n, Complex* x) {
  int j = n - 1;
  for (int i = n - 2; i >= 1; --i) {
    for (int bit = n / 2; bit > 0; bit /= 2) {
      j ^= bit;
      if ((j & bit) == 0) break;
    }
    if (i < j) std::swap(x[i], x[j]);
  }
}

// Butterfly stages of half span h = 1, 2, 4, ... n/2. The butterflies of one stage are
// independent; they are taken span by span so that the data is walked in order.
void Butterflies(int n, const Complex* E, Complex* x, bool conjugate) {
  for (int h = 1; h < n; h *= 2) {
    const int a = n / h;
    for (int g0 = 0; g0 < n; g0 += 2 * h) {
      for (int k = 0; k < h; ++k) {
        const double wr = E[k * a].re;
        const double wi = conjugate ? -E[k * a].im : E[k * a].im;
        Complex& p = x[g0 + k];
        Complex& q = x[g0 + k + h];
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

Path ChooseFilterPath() {
  return PathSupported(Path::AVX2) && !PlainPathForced() ? Path::AVX2 : Path::Plain;
}

}  // namespace

Path FilterPath() {
  static const Path path = ChooseFilterPath();
  return path;
}

void Transform(Path path, bool forward, int n, const Complex* E, Complex* x) {
  Reverse(n, x);
  if (path != Path::Plain && FilterPath() == Path::AVX2 && n >= 4) {
    ButterfliesAVX2(n, E, x, forward);
  } else {
    Butterflies(n, E, x, forward);
  }
}

void MultiplySpectrum(Path path, int n, const Complex* G, Complex* z) {
  if (path != Path::Plain && FilterPath() == Path::AVX2 && n >= 2) {
    MultiplySpectrumAVX2(n, G, z);
    return;
  }
  for (int k = 0; k < n; ++k) {
    const double a = z[k].re, b = z[k].im, c = G[k].re, d = G[k].im;
    z[k] = {a * c - b * d, b * c + a * d};
  }
}

int HalfLength(int nx) {
  int L = 1;
  while (L < nx) L *= 2;
  return L;
}

void MakeTwiddles(int n, Complex* E) {
  const double step = std::numbers::pi / n;
  for (int k = 0; k < n; ++k) {
    const double angle = k * step;
    E[k] = {std::cos(angle), std::sin(angle)};
  }
}

void FFT(int n, const Complex* E, Complex* x) { Transform(FilterPath(), true, n, E, x); }
void InverseFFT(int n, const Complex* E, Complex* x) { Transform(FilterPath(), false, n, E, x); }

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
  MultiplySpectrum(FilterPath(), n, G, z);
  InverseFFT(n, E, z);
}

void FilterRow(int nx, const Complex* E, const Complex* G, const float* p, Complex* z, float* q) {
  FilterRowInBuffer(nx, E, G, p, z);
  for (int k = 0; k < nx; ++k) q[k] = static_cast<float>(z[k].re);
}

}  // namespace cbp
