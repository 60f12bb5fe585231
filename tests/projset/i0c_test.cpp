// I0 correction, built once per variant (I0C_OFFSET marks the offset one): the worked examples,
// every margin combination against a least-squares fit computed here from scratch, which rows
// change, and the guards of the logarithmic variant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "i0c.h"

namespace {

#ifdef I0C_OFFSET
constexpr bool kOffset = true;
#else
constexpr bool kOffset = false;
#endif

// What the variant makes of sample v under the estimate i0.
double Expected(double i0, double v) {
  if (kOffset) return v - i0;
  return i0 > 0 && v > 0 ? std::log(i0 / v) : 0.0;
}

FloatImage Make(int nx, const std::vector<std::vector<float>>& rows) {
  FloatImage im;
  EXPECT_TRUE(im.Allocate(nx, rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (int k = 0; k < nx; ++k) im[r][k] = rows[r][k];
  return im;
}

std::vector<float> Row(const FloatImage& im, std::size_t r) {
  return std::vector<float>(im[r], im[r] + im.nx());
}

bool SameBits(const FloatImage& a, const FloatImage& b, std::size_t r) {
  return std::memcmp(a[r], b[r], a.nx() * sizeof(float)) == 0;
}

TEST(I0Correction, WorkedExamples) {
  // Line through both side margins: I0 = 2, 8/3, 10/3, 4.
  FloatImage line = Make(4, {{2, 1, 1, 4}});
  I0Correction(4, 0, 0, line, 0, nullptr, 1, 1);
  const std::vector<float> lineWant = kOffset ? std::vector<float>{0, -1.666667f, -2.333333f, 0}
                                              : std::vector<float>{0, 0.980829f, 1.203973f, 0};
  // Profile scaled to the right margin: I0 = 5, 10, 15, 20.
  FloatImage scaled = Make(4, {{10, 20, 30, 40},
                               {10, 20, 30, 40},
                               {9, 9, 9, 9},
                               {9, 9, 9, 9},
                               {9, 9, 9, 9},
                               {5, 5, 5, 20}});
  std::vector<double> profile(4, -1);
  I0Correction(4, 5, 5, scaled, 2, profile.data(), 0, 1);
  const std::vector<float> scaledWant =
      kOffset ? std::vector<float>{0, -5, -10, 0}
              : std::vector<float>{0, static_cast<float>(std::log(2.0)),
                                   static_cast<float>(std::log(3.0)), 0};
  EXPECT_EQ(profile, (std::vector<double>{10, 20, 30, 40}));
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(line[0][k], lineWant[k], 1e-6) << k;
    EXPECT_FLOAT_EQ(scaled[5][k], scaledWant[k]) << k;
  }
}

// Least squares over the margin columns M: the coefficients c of sum_j c_j f_j(k) that minimise
// sum_k (row[k] - sum_j c_j f_j(k))^2, for one or two basis functions, by the normal equations.
std::vector<double> Fit(const std::vector<int>& M, const std::vector<double>& row,
                        const std::vector<std::vector<double>>& f) {
  const std::size_t n = f.size();
  double G[2][2] = {}, h[2] = {};
  for (int k : M)
    for (std::size_t i = 0; i < n; ++i) {
      h[i] += f[i][k] * row[k];
      for (std::size_t j = 0; j < n; ++j) G[i][j] += f[i][k] * f[j][k];
    }
  if (n == 1) return {h[0] / G[0][0]};
  const double det = G[0][0] * G[1][1] - G[0][1] * G[1][0];
  return {(h[0] * G[1][1] - h[1] * G[0][1]) / det, (G[0][0] * h[1] - G[1][0] * h[0]) / det};
}

// I0 of every column of row, fitted from scratch for the given margins.
std::vector<double> Estimate(const std::vector<double>& row, const std::vector<double>& P, int top,
                             int left, int right) {
  const int nx = static_cast<int>(row.size());
  std::vector<int> M;
  for (int k = 0; k < nx; ++k)
    if (k < left || k >= nx - right) M.push_back(k);
  std::vector<double> one(nx, 1), k1(nx), prof = top > 0 ? P : one, kprof(nx);
  for (int k = 0; k < nx; ++k) {
    k1[k] = k;
    kprof[k] = k * prof[k];
  }
  // Without a top margin the profile is flat: one side gives a mean, both sides a line.
  std::vector<std::vector<double>> basis = {prof};
  if (left > 0 && right > 0) basis.push_back(kprof);
  std::vector<double> i0(nx);
  if (M.empty()) {
    i0 = prof;
  } else {
    const std::vector<double> c = Fit(M, row, basis);
    for (int k = 0; k < nx; ++k)
      i0[k] = c[0] * basis[0][k] + (c.size() > 1 ? c[1] * basis[1][k] : 0);
  }
  return i0;
}

TEST(I0Correction, EveryMarginCombinationMatchesLeastSquares) {
  const int nx = 9, ny = 6, y0 = 1, y1 = 4;  // row 1 is also in the top margin when top = 2
  FloatImage original;
  ASSERT_TRUE(original.Allocate(nx, ny));
  for (int r = 0; r < ny; ++r)
    for (int k = 0; k < nx; ++k)  // a smooth background with a dip in the middle, all positive
      original[r][k] = static_cast<float>(100 + 7 * r + 3 * k + 0.5 * ((k * 5 + r * 3) % 7) -
                                          (k > 2 && k < 6 ? 40 : 0));
  for (int top : {-1, 0, 2})
    for (int left : {-2, 0, 2})
      for (int right : {-1, 0, 3}) {
        SCOPED_TRACE("top " + std::to_string(top) + " left " + std::to_string(left) + " right " +
                     std::to_string(right));
        FloatImage im;
        ASSERT_TRUE(im.Allocate(nx, ny));
        std::memcpy(im.data(), original.data(), nx * ny * sizeof(float));
        std::vector<double> profile(nx, -1);
        I0Correction(nx, y0, y1, im, top, top > 0 ? profile.data() : nullptr, left, right);

        std::vector<double> P(nx, 0);
        for (int r = 0; r < top; ++r)
          for (int k = 0; k < nx; ++k) P[k] += original[r][k] / static_cast<double>(top);
        const bool none = top <= 0 && left <= 0 && right <= 0;
        for (int r = 0; r < ny; ++r) {
          if (none || r < y0 || r > y1) {
            EXPECT_TRUE(SameBits(im, original, r)) << "row " << r;
            continue;
          }
          std::vector<double> row(original[r], original[r] + nx);
          const std::vector<double> i0 =
              Estimate(row, P, top, std::max(left, 0), std::max(right, 0));
          for (int k = 0; k < nx; ++k) {
            const double want = Expected(i0[k], row[k]);
            EXPECT_NEAR(im[r][k], want, 1e-5 * std::max(1.0, std::abs(want))) << r << "," << k;
          }
        }
        if (top > 0) {
          for (int k = 0; k < nx; ++k) EXPECT_NEAR(profile[k], P[k], 1e-12 * P[k]) << k;
        }
      }
}

TEST(I0Correction, NoRowWhenLastIsBeforeFirst) {
  FloatImage im = Make(3, {{4, 8, 12}, {1, 2, 3}, {5, 6, 7}});
  const FloatImage before = Make(3, {{4, 8, 12}, {1, 2, 3}, {5, 6, 7}});
  std::vector<double> profile(3, -1);
  I0Correction(3, 2, 1, im, 2, profile.data(), 1, 1);
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(SameBits(im, before, r)) << r;
  EXPECT_EQ(profile, (std::vector<double>{2.5, 5, 7.5}));
}

struct GuardCase {
  const char* what;
  std::vector<float> row;
  int left, right;
  std::vector<float> log;  // the logarithmic variant's result; the offset one is v - I0
  double i0;               // the flat estimate of the case
};

TEST(I0Correction, GuardsAndFlatEstimates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const GuardCase cases[] = {
      {"zero and negative samples", {4, 0, -2, 2, 4}, 1, 0, {0, 0, 0, std::log(2.0f), 0}, 4},
      {"NaN sample", {4, nan, 1, 4}, 0, 1, {0, 0, std::log(4.0f), 0}, 4},
      {"zero mean", {-3, 3, 5, 1}, 2, 0, {0, 0, 0, 0}, 0},
      {"negative mean", {3, 2, 1, -5}, 0, 1, {0, 0, 0, 0}, -5},
      {"negative line through the sides", {-2, 3, 3, -2}, 1, 1, {0, 0, 0, 0}, -2},
  };
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.what);
    const int nx = static_cast<int>(c.row.size());
    FloatImage im = Make(nx, {c.row});
    I0Correction(nx, 0, 0, im, 0, nullptr, c.left, c.right);
    for (int k = 0; k < nx; ++k) {
      const float want = kOffset ? static_cast<float>(c.row[k] - c.i0) : c.log[k];
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(im[0][k])) << k;
      else
        EXPECT_FLOAT_EQ(im[0][k], want) << k;
    }
  }

  // A column where the profile is not positive gives 0 in the logarithmic variant.
  FloatImage im = Make(3, {{2, -4, 6}, {2, 4, 3}});
  std::vector<double> profile(3);
  I0Correction(3, 1, 1, im, 1, profile.data(), 0, 0);
  EXPECT_EQ(Row(im, 1), kOffset ? (std::vector<float>{0, 8, -3})
                                : (std::vector<float>{0, 0, static_cast<float>(std::log(2.0))}));
}

}  // namespace
