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
