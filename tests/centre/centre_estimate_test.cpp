// The estimation steps on rows and slices whose answer is known exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "centre.h"

namespace {

// A row with structure that is not symmetric, the axis at rc: the mirror row holds
// f(2 rc - i), with the sign of refraction profiles when sign is -1.
std::vector<float> Row(int width, double shift, double rc, int sign) {
  std::vector<float> row(static_cast<std::size_t>(width));
  for (int i = 0; i < width; ++i) {
    const double x = (shift < 0 ? 2 * rc - i : i) - rc;
    row[static_cast<std::size_t>(i)] =
        static_cast<float>((shift < 0 ? sign : 1) * (std::exp(-(x - 9) * (x - 9) / 18.0) +
                                                     0.5 * std::exp(-(x + 4) * (x + 4) / 8.0)));
  }
  return row;
}

TEST(MirrorCentre, FindsTheAxisOfMirroredRows) {
  for (int sign : {1, -1})
    for (double rc : {20.25, 31.5, 40.75}) {
      SCOPED_TRACE(rc);
      const std::vector<float> a = Row(64, 0, rc, sign), b = Row(64, -1, rc, sign);
      const MirrorFit fit = MirrorCentre(a.data(), b.data(), 64, sign);
      ASSERT_TRUE(fit.found);
      EXPECT_NEAR(fit.centre, rc, 0.1);
      EXPECT_GT(fit.correlation, 0.95);
      EXPECT_GT(fit.contrast, 0.15);
    }
}

// A sinogram of two blobs turning about rc: view v at v * pi / N, blob k at
// rc + r_k cos(t + phase_k) along the row.
FloatImage Sinogram(int width, int N, double rc) {
  FloatImage s;
  EXPECT_TRUE(s.Allocate(static_cast<std::size_t>(width), static_cast<std::size_t>(N)));
  for (int v = 0; v < N; ++v)
    for (int i = 0; i < width; ++i) {
      const double t = v * 3.14159265358979 / N;
      const double p1 = rc + 14 * std::cos(t + 0.4), p2 = rc + 6 * std::cos(t + 2.1);
      s[static_cast<std::size_t>(v)][i] =
          static_cast<float>(std::exp(-(i - p1) * (i - p1) / 8.0) +
                             0.6 * std::exp(-(i - p2) * (i - p2) / 18.0));
    }
  return s;
}

TEST(MirrorCentre, PooledRowsAndTheSinogramsEnds) {
  for (double rc : {25.3, 32.0, 38.65}) {
    SCOPED_TRACE(rc);
    // Several pairs pooled: each pair's own level does not matter.
    std::vector<std::vector<float>> rows;
    std::vector<const float*> a, b;
    for (int k = 0; k < 3; ++k) {
      rows.push_back(Row(64, 0, rc, 1));
      rows.push_back(Row(64, -1, rc, 1));
      for (float& x : rows.back()) x = x * static_cast<float>(k + 1) + static_cast<float>(k);
    }
    for (int k = 0; k < 3; ++k) {
      a.push_back(rows[static_cast<std::size_t>(2 * k)].data());
      b.push_back(rows[static_cast<std::size_t>(2 * k + 1)].data());
    }
    const MirrorFit pooled = MirrorCentreRows(a, b, 64, 1);
    EXPECT_NEAR(pooled.centre, rc, 0.1);
    EXPECT_TRUE(MirrorTrusted(pooled));
    // The sinogram alone, without a view at 180 degrees.
    const FloatImage s = Sinogram(64, 90, rc);
    const MirrorFit wrap = SinogramWrapCentre(s, 1);
    EXPECT_NEAR(wrap.centre, rc, 0.1);
    EXPECT_TRUE(MirrorTrusted(wrap));
  }
  // Rows that mirror nothing (a constant against a ramp) or too few views: no evidence.
  std::vector<float> flat(64, 1.0f), ramp(64);
  for (int i = 0; i < 64; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i % 7);
  EXPECT_FALSE(MirrorTrusted(MirrorCentre(flat.data(), ramp.data(), 64, 1)));
  EXPECT_FALSE(SinogramWrapCentre(Sinogram(64, 3, 30), 1).found);
  // A correlation that is high everywhere has no peak to trust.
  MirrorFit broad;
  broad.found = true;
  broad.correlation = 0.91;
  broad.contrast = 0.002;
  EXPECT_FALSE(MirrorTrusted(broad));
  EXPECT_FALSE(MirrorFair(broad));
  broad.contrast = 0.2;
  EXPECT_TRUE(MirrorFair(broad));
}

TEST(PeakCentre, VertexOfAParabolaBelowTheStep) {
  std::vector<double> cs, ss;
  for (int k = 0; k < 7; ++k) {
    cs.push_back(10 + 0.5 * k);
    ss.push_back(-(cs.back() - 11.37) * (cs.back() - 11.37));
  }
  EXPECT_NEAR(PeakCentre(cs, ss, 3), 11.37, 1e-9);
}

TEST(PeakHalfWidth, HalfWayDownAGaussianPeak) {
  // exp(-x^2 / (2 s^2)) falls half-way at x = s sqrt(2 ln 2), 1.177 s.
  for (double sigma : {0.5, 1.0}) {
    std::vector<double> cs, ss;
    for (int k = -40; k <= 40; ++k) {
      cs.push_back(50 + 0.1 * k);
      ss.push_back(std::exp(-0.01 * k * k / (2 * sigma * sigma)));
    }
    EXPECT_NEAR(PeakHalfWidth(cs, ss, 40), 1.177 * sigma, 0.02);
  }
}

TEST(LayerHasStructure, NoiseAloneIsNotStructure) {
  FloatImage noise, object, flat;
  ASSERT_TRUE(noise.Allocate(64, 32) && object.Allocate(64, 32) && flat.Allocate(64, 32));
  unsigned seed = 7;
  for (std::size_t v = 0; v < 32; ++v)
    for (std::size_t i = 0; i < 64; ++i) {
      seed = seed * 1103515245u + 12345u;
      const float n = static_cast<float>((seed >> 8 & 0xFFFF) / 65536.0 - 0.5);
      noise[v][i] = n;
      object[v][i] = n + (i > 20 && i < 40 ? 3.0f : 0.0f);
      flat[v][i] = 0.25f;
    }
  EXPECT_FALSE(LayerHasStructure(noise));
  EXPECT_FALSE(LayerHasStructure(flat));
  EXPECT_TRUE(LayerHasStructure(object));
}

}  // namespace
