// Kernel values, the cosine integral, the FFT and the row filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "cbp_detail.h"
#include "cbp_thread_int.h"
#include "dpc.h"

namespace {

using cbp::Complex;

TEST(Kernels, CheslerTableAndSymmetry) {
  // The even and odd formulas of the next test give entries 2 and 3, -5/(18 pi^2) and -1/(18
  // pi^2). Entries 0 and 1 are special: they lie 1/8 and 1/16 above what those formulas would
  // give.
  const double expected[] = {0.07433940817883111, 0.011839408178831112, -0.028144773233982717,
                             -0.005628954646796543};
  for (int k = 0; k <= 3; ++k) {
    EXPECT_DOUBLE_EQ(Chesler(k), expected[k]) << k;
    EXPECT_EQ(Chesler(-k), Chesler(k)) << k;
  }
}

TEST(Kernels, AttenuationKernelsAtOffsetsWhereIntegersWouldOverflow) {
  // (k*k - 1)^2 leaves 32 bits from |k| = 216 on; the values must keep following the formulas.
  const double pi2 = std::numbers::pi * std::numbers::pi;
  // 46342 is the first even k whose own square leaves 32 bits (2147580964 against 2147483647); 216
  // is the first where only the squared bracket does, 46655^2 = 2176689025.
  for (int k : {216, 1000, 46342, 1 << 20}) {  // even k, odd k + 1
    // The cast comes before the product: k * k in int would overflow here too from 46342 on.
    const double kk = static_cast<double>(k) * k;
    EXPECT_DOUBLE_EQ(Chesler(k), -(kk + 1) / (2 * pi2 * (kk - 1) * (kk - 1))) << k;
    // The denominator is (k + 1)^2 written out from kk, so it stays in doubles.
    EXPECT_DOUBLE_EQ(Chesler(k + 1), -1 / (2 * pi2 * (kk + 2 * k + 1))) << k;
    EXPECT_LT(Chesler(k), 0.0);
    EXPECT_DOUBLE_EQ(Shepp(k), 2 / (pi2 * (1 - 4 * kk))) << k;
  }
}

TEST(Kernels, RamachandranAndShepp) {
  EXPECT_EQ(Ramachandran(0), 0.25);
  for (int k : {2, -2, 4, 10, -100}) EXPECT_EQ(Ramachandran(k), 0.0) << k;
  EXPECT_DOUBLE_EQ(Ramachandran(1), -1 / (std::numbers::pi * std::numbers::pi));
  EXPECT_DOUBLE_EQ(Ramachandran(-3), -1 / ((std::numbers::pi * std::numbers::pi) * 9));
  EXPECT_DOUBLE_EQ(Shepp(0), 2 / (std::numbers::pi * std::numbers::pi));
  EXPECT_DOUBLE_EQ(Shepp(1), 2 / ((std::numbers::pi * std::numbers::pi) * -3));
}

TEST(Kernels, RefractionTable) {
  struct Row {
    int k;
    double r, s, c;
  };
  const Row rows[] = {{0, 0, 0, 0},
                      {1, 0.10132118364233778, 0.08961962551431044, 0.05066059182116889},
                      {2, 0, 0.00955690724795166, 0.03377372788077926},
                      {3, 0.03377372788077926, 0.0278536259210281, 0.01688686394038963},
                      {4, 0, 0.004644832828000109, 0.013509491152311703}};
  for (const Row& row : rows) {
    // The three refraction kernels are odd, so one table of non-negative offsets serves both
    // signs; row 0 is simply checked twice.
    for (int sign : {1, -1}) {
      const int k = sign * row.k;
      if (k == -4) continue;  // the table runs from -3 to 4
      EXPECT_NEAR(DPC_R(k), sign * row.r, 1e-17) << k;
      EXPECT_NEAR(DPC_S(k), sign * row.s, 4e-16) << k;
      EXPECT_NEAR(DPC_C(k), sign * row.c, 1e-17) << k;
    }
  }
}

// The tolerance is absolute: 3e-16 is about five units in the last place for Ci(1), but some forty
// for the smaller Ci(10).
TEST(Kernels, CosineIntegralOnBothBranches) {
  EXPECT_NEAR(Ci(1), 0.33740392290096816, 3e-16);
  EXPECT_NEAR(Ci(4), -0.1409816978869305, 3e-16);
  EXPECT_NEAR(Ci(5), -0.19002974965664388, 3e-16);
  EXPECT_NEAR(Ci(10), -0.04545643300445536, 3e-16);
}

TEST(Filter, HalfLength) {
  // The result is the smallest power of two not below the argument: an exact power stays as it is,
  // and one more doubles it.
  const int cases[][2] = {{1, 1}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {1025, 2048}};
  for (const auto& c : cases) EXPECT_EQ(cbp::HalfLength(c[0]), c[1]) << c[0];
}

std::vector<Complex> Twiddles(int n) {
  std::vector<Complex> E(n);
  cbp::MakeTwiddles(n, E.data());
  return E;
}

TEST(FFT, ConstantGoesToEntryZero) {
  for (int n : {2, 8, 64}) {
    const auto E = Twiddles(n);
    std::vector<Complex> x(n, Complex{1.5, 0.0});
    cbp::FFT(n, E.data(), x.data());
    // The forward transform does not divide by n, so entry zero is the plain sum of the samples:
    // 12 for n = 8.
    EXPECT_NEAR(x[0].re, 1.5 * n, 1e-12);
    EXPECT_NEAR(x[0].im, 0.0, 1e-12);
    for (int k = 1; k < n; ++k) {
      EXPECT_NEAR(x[k].re, 0.0, 1e-12) << n << " " << k;
      EXPECT_NEAR(x[k].im, 0.0, 1e-12) << n << " " << k;
    }
  }
}

TEST(FFT, MatchesDirectTransformAndInverts) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> uni(-1, 1);
  for (int n : {2, 4, 16, 128}) {
    const auto E = Twiddles(n);
    std::vector<Complex> x(n);
    for (auto& c : x) c = {uni(rng), uni(rng)};
    // The transforms work in place; x must survive for the direct sum and for the check of the
    // inverse.
    std::vector<Complex> y = x;
    cbp::FFT(n, E.data(), y.data());
    for (int k = 0; k < n; ++k) {  // forward: sum x[j] e^(-2 pi i jk/n)
      double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        // Whole turns are dropped in integers before the angle is formed: for n = 128 and j = k =
        // 127, 16129 becomes 1. Small angles keep the reference sum accurate enough for the 1e-12
        // bound.
        const double a = -2 * std::numbers::pi * ((j * k) % n) / n;
        re += x[j].re * std::cos(a) - x[j].im * std::sin(a);
        im += x[j].re * std::sin(a) + x[j].im * std::cos(a);
      }
      EXPECT_NEAR(y[k].re, re, 1e-12) << n << " " << k;
      EXPECT_NEAR(y[k].im, im, 1e-12) << n << " " << k;
    }
    cbp::InverseFFT(n, E.data(), y.data());
    for (int k = 0; k < n; ++k) {
      // The inverse does not divide by n either, so a round trip returns n times the input. The
      // row filter's output carries the same factor.
      EXPECT_NEAR(y[k].re, n * x[k].re, 1e-12) << n << " " << k;
      EXPECT_NEAR(y[k].im, n * x[k].im, 1e-12) << n << " " << k;
    }
  }
}

TEST(FFT, LengthTwoIsOneButterfly) {
  const auto E = Twiddles(2);
  std::vector<Complex> x = {{3, 1}, {5, -2}};
  cbp::FFT(2, E.data(), x.data());
  // Sum and difference of the two entries: (3 + i) + (5 - 2i) = 8 - i and (3 + i) - (5 - 2i) = -2
  // + 3i. Small integers are exact in doubles, so no tolerance is needed.
  EXPECT_EQ(x[0].re, 8);
  EXPECT_EQ(x[0].im, -1);
  EXPECT_EQ(x[1].re, -2);
  EXPECT_EQ(x[1].im, 3);
}

// The row filter of nx samples with kernel h, as floats.
struct RowFilter {
  // n must stay declared ahead of the vectors: members are initialised in declaration order, and
  // the vectors take their length from it.
  int nx, n;
  std::vector<Complex> E, G, z;
  // Doubling the half length leaves room for every offset between two samples. For nx = 8, n is 16
  // and the offsets -7 to 7 need 15 entries, so none wraps onto another.
  RowFilter(int nx_, double (*h)(int)) : nx(nx_), n(2 * cbp::HalfLength(nx_)), E(n), G(n), z(n) {
    cbp::MakeTwiddles(n, E.data());
    cbp::MakeSpectrum(n, h, E.data(), z.data(), G.data());
  }
  // Each call works in the shared buffer z, so one RowFilter must not filter two rows at the same
  // time.
  std::vector<float> operator()(const std::vector<float>& p) {
    std::vector<float> q(nx);
    cbp::FilterRow(nx, E.data(), G.data(), p.data(), z.data(), q.data());
    return q;
  }
};

struct KernelCase {
  const char* name;
  double (*h)(int);
};
const KernelCase kKernels[] = {{"Chesler", Chesler}, {"Ramachandran", Ramachandran},
                               {"Shepp", Shepp},     {"DPC_R", DPC_R},
                               {"DPC_S", DPC_S},     {"DPC_C", DPC_C}};

TEST(RowFilter, MatchesDirectConvolutionWithoutWrapAround) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(-2, 2);
  for (const KernelCase& kc : kKernels) {
    // 1, 2, 8 and 64 fill the half length completely, the tightest case for wrap-around; 5 and 13
    // leave part of it empty.
    for (int nx : {1, 2, 5, 8, 13, 64}) {
      RowFilter filter(nx, kc.h);
      std::vector<std::vector<float>> rows;
      for (int i0 : {0, nx - 1}) {  // impulses at both ends reach the far end of the row
        rows.emplace_back(nx, 0.0f);
        rows.back()[i0] = 1.0f;
      }
      rows.emplace_back(nx);
      for (float& x : rows.back()) x = uni(rng);
      for (const auto& p : rows) {
        const auto q = filter(p);
        for (int k = 0; k < nx; ++k) {
          double direct = 0;
          for (int i = 0; i < nx; ++i) direct += p[i] * kc.h(k - i);
          // The filter leaves the transforms' factor n in its output, so both the expected value
          // and the tolerance scale with it.
          EXPECT_NEAR(q[k], filter.n * direct, 1e-5 * filter.n)
              << kc.name << " nx " << nx << " k " << k;
        }
      }
    }
  }
}

TEST(RowFilter, ZeroRowGivesZeros) {
  RowFilter filter(37, Chesler);
  for (float x : filter(std::vector<float>(37, 0.0f))) EXPECT_EQ(x, 0.0f);
}

TEST(RowFilter, ConstantRow) {
  // The taps of the attenuation kernels sum to zero: away from the ends a constant filters to
  // nearly zero. DPC_R is odd: zero at the centre, opposite signs at the ends.
  const int nx = 201;
  RowFilter chesler(nx, Chesler);
  const auto q = chesler(std::vector<float>(nx, 1.0f));
  // The missing taps are close to -1/(2 pi^2 k^2) and add up to about -0.001, so the centre comes
  // to about 0.001 n, half the bound.
  EXPECT_LT(std::fabs(q[nx / 2]), 0.002 * chesler.n);  // only the taps beyond +-100 are missing
  // The first sample sees only one side of the kernel, about half of Chesler(0), or 0.037 n.
  EXPECT_GT(std::fabs(q[0]), 10 * std::fabs(q[nx / 2]));
  RowFilter dpc(nx, DPC_R);
  const auto r = dpc(std::vector<float>(nx, 1.0f));
  EXPECT_NEAR(r[nx / 2], 0.0f, 1e-3);
  EXPECT_LT(r[0] * r[nx - 1], 0.0f);
  for (int k = 0; k < nx; ++k) EXPECT_NEAR(r[k], -r[nx - 1 - k], 1e-3) << k;
}

TEST(RowFilter, OddRowGivesEvenResultWithRefractionKernel) {
  const int nx = 31, c = 15;
  RowFilter dpc(nx, DPC_R);
  std::vector<float> p(nx, 0.0f);
  // One statement sets both mirror samples: i = 1 gives p[14] = 2 and p[16] = -2. The centre p[15]
  // stays 0, as an odd row requires.
  for (int i = 1; i <= c; ++i) p[c + i] = -(p[c - i] = static_cast<float>(i % 4 + 1));
  const auto q = dpc(p);
  for (int i = 1; i <= c; ++i) EXPECT_NEAR(q[c + i], q[c - i], 1e-3) << i;
}

}  // namespace

namespace {

TEST(FFT, EveryPathGivesTheSameBits) {
  if (!cbp::PathSupported(cbp::Path::AVX2)) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> uni(-1e3, 1e3);
  for (int n : {2, 4, 8, 64, 4096}) {
    const auto E = Twiddles(n);
    std::vector<Complex> x(n), G(n);
    for (int k = 0; k < n; ++k) {
      // Zeros of both signs are mixed in because memcmp tells -0.0 from 0.0, where a comparison of
      // values would not.
      x[k] = {k % 5 == 0 ? -0.0 : uni(rng), k % 3 == 0 ? 0.0 : uni(rng)};
      G[k] = {uni(rng), uni(rng)};
    }
    for (bool forward : {true, false}) {
      std::vector<Complex> plain = x, avx2 = x;
      cbp::Transform(cbp::Path::Plain, forward, n, E.data(), plain.data());
      cbp::Transform(cbp::Path::AVX2, forward, n, E.data(), avx2.data());
      EXPECT_EQ(std::memcmp(plain.data(), avx2.data(), n * sizeof(Complex)), 0) << n << forward;
    }
    std::vector<Complex> plain = x, avx2 = x;
    cbp::MultiplySpectrum(cbp::Path::Plain, n, G.data(), plain.data());
    cbp::MultiplySpectrum(cbp::Path::AVX2, n, G.data(), avx2.data());
    EXPECT_EQ(std::memcmp(plain.data(), avx2.data(), n * sizeof(Complex)), 0) << n;
  }
}

}  // namespace

namespace {

TEST(RowFilter, SameBitsAsTheStepsOneByOne) {
  // Fill, forward transform, product with the spectrum, inverse transform, each on its own with
  // the plain code; the row filter folds the permutations into its steps and uses vector code.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(-5, 5);
  for (int nx : {1, 2, 3, 8, 100, 1000}) {
    RowFilter filter(nx, Chesler);
    std::vector<float> p(nx);
    for (float& x : p) x = uni(rng);
    const int n = filter.n, L = n / 2;
    std::vector<Complex> steps(n, Complex{0.0, 0.0});
    // The row goes into the upper half and the rest stays zero: for nx = 3, n is 8 and the samples
    // take entries 4 to 6.
    for (int i = 0; i < nx; ++i) steps[L + i] = {p[i], 0.0};
    cbp::Transform(cbp::Path::Plain, true, n, filter.E.data(), steps.data());
    cbp::MultiplySpectrum(cbp::Path::Plain, n, filter.G.data(), steps.data());
    cbp::Transform(cbp::Path::Plain, false, n, filter.E.data(), steps.data());
    cbp::FilterRowInBuffer(nx, filter.E.data(), filter.G.data(), p.data(), filter.z.data());
    // All n entries are compared, not just the nx of the row, so the padding must agree to the bit
    // as well.
    EXPECT_EQ(std::memcmp(steps.data(), filter.z.data(), n * sizeof(Complex)), 0) << nx;
  }
}

}  // namespace
