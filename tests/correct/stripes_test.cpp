// Stripe removal one sinogram at a time: "sort" and "mean" give what the plain definitions give,
// value for value, whatever the shape; "auto" changes the striped columns and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "phantom.h"
#include "stripes.h"

namespace {

// The plain definitions: a median by selection over each reflected window, a stable sort of
// each column's views.
void PlainMedian(const float* in, int n, int size, float* out) {
  const int h = size / 2;
  std::vector<float> w(static_cast<std::size_t>(size));
  for (int k = 0; k < n; ++k) {
    for (int j = -h; j <= h; ++j) {
      int i = k + j;
      i = i < 0 ? -i : i;
      i = i >= n ? 2 * (n - 1) - i : i;
      w[j + h] = in[std::clamp(i, 0, n - 1)];
    }
    std::nth_element(w.begin(), w.begin() + h, w.end());
    out[k] = w[h];
  }
}

void PlainRemove(StripeMethod method, int size, int views, int width, float* s) {
  const std::size_t W = static_cast<std::size_t>(width);
  if (method == StripeMethod::Mean) {
    std::vector<double> sum(W, 0.0);
    for (int v = 0; v < views; ++v)
      for (std::size_t k = 0; k < W; ++k) sum[k] += s[v * W + k];
    std::vector<float> mean(W), smooth(W);
    for (std::size_t k = 0; k < W; ++k) mean[k] = static_cast<float>(sum[k] / views);
    PlainMedian(mean.data(), width, size, smooth.data());
    for (int v = 0; v < views; ++v)
      for (std::size_t k = 0; k < W; ++k) s[v * W + k] += smooth[k] - mean[k];
    return;
  }
  const std::size_t n = static_cast<std::size_t>(views) * W;
  std::vector<float> sorted(n), filtered(W), column(static_cast<std::size_t>(views));
  std::vector<std::uint32_t> rank(n), order(static_cast<std::size_t>(views));
  for (std::size_t k = 0; k < W; ++k) {
    for (int v = 0; v < views; ++v) column[v] = s[v * W + k];
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return column[a] < column[b]; });
    for (int i = 0; i < views; ++i) {
      sorted[i * W + k] = column[order[i]];
      rank[i * W + k] = order[i];
    }
  }
  for (int i = 0; i < views; ++i) {
    PlainMedian(sorted.data() + i * W, width, size, filtered.data());
    for (std::size_t k = 0; k < W; ++k) s[rank[i * W + k] * W + k] = filtered[k];
  }
}

TEST(Stripes, SortAndMeanGiveThePlainDefinitionsValueForValue) {
  struct Case {
    int views, width, size;
    bool coarse;  // values from a few levels: many ties within columns and windows
  };
  const Case cases[] = {{1, 3, 3, false},    {2, 4, 5, false},  {7, 5, 101, true},
                        {40, 33, 11, false}, {40, 33, 11, true}, {91, 257, 31, false},
                        {64, 300, 3, true},  {13, 1000, 101, false}};
  std::mt19937 random(7);
  StripeWork work;  // one for every case: sizes change from sinogram to sinogram
  for (const Case& c : cases)
    for (StripeMethod method : {StripeMethod::Sort, StripeMethod::Mean}) {
      std::vector<float> s(static_cast<std::size_t>(c.views) * c.width);
      std::uniform_real_distribution<float> u(-2.0f, 3.0f);
      for (float& x : s) x = c.coarse ? std::round(u(random)) * 0.5f : u(random);
      std::vector<float> expected = s;
      const StripeRemoval removal{method, c.size};
      PlainRemove(method, StripeSize(removal, c.width), c.views, c.width, expected.data());
      EXPECT_EQ(RemoveStripes(removal, c.views, c.width, s.data(), &work), c.width);
      // Equal as numbers: which of -0 and +0 a median of both gives is not defined.
      EXPECT_EQ(s, expected) << "views " << c.views << ", width " << c.width << ", size " << c.size
          << (method == StripeMethod::Sort ? ", sort" : ", mean");
    }
}

TEST(Stripes, ParseAndNames) {
  struct Case {
    const char* text;
    bool ok;
    const char* name;  // for a row of 512
  };
  const Case cases[] = {{"none", true, "none"},       {"auto", true, "auto:11"},
                        {"auto:21", true, "auto:21"}, {"sort", true, "sort:11"},
                        {"sort:3", true, "sort:3"},   {"mean:101", true, "mean:101"},
                        {"auto:4", false, ""},        {"sort:103", false, ""},
                        {"sort:", false, ""},         {"wavy", false, ""}};
  for (const Case& c : cases) {
    StripeRemoval s;
    EXPECT_EQ(ParseStripes(c.text, &s), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(StripeName(s, 512), c.name) << c.text;
    }
  }
}

// Line integrals of a disc on the axis and an ellipse beside it, with noise.
std::vector<float> Sinogram(int views, int width, double noise, std::uint32_t seed) {
  phantom::Scan scan;
  scan.width = width;
  scan.views = views;
  scan.rc = (width - 1) / 2.0;
  std::vector<phantom::Body> bodies(2);
  bodies[0].a = bodies[0].b = bodies[0].c = width * 0.2;
  bodies[0].value = 0.01;
  bodies[1].x = width * 0.22;
  bodies[1].a = width * 0.1;
  bodies[1].b = bodies[1].c = width * 0.05;
  bodies[1].phi = 0.4;
  bodies[1].value = 0.02;
  std::mt19937 random(seed);
  std::normal_distribution<double> g(0.0, noise);
  std::vector<float> s(static_cast<std::size_t>(views) * width);
  for (int v = 0; v < views; ++v)
    for (int i = 0; i < width; ++i) {
      double p = g(random);
      for (const phantom::Body& b : bodies)
        p += b.value * phantom::Chord(b, i - scan.rc, 0, phantom::ViewAngle(scan, v));
      s[static_cast<std::size_t>(v) * width + i] = static_cast<float>(p);
    }
  return s;
}

TEST(Stripes, AutoChangesTheStripedColumnsOnly) {
  const int views = 180, width = 256;
  const std::vector<float> clean = Sinogram(views, width, 0.002, 3);
  // Constant offsets, one that grows with the line integral, a pair side by side, one on the
  // axis, a dead column and one dead for a third of the views.
  std::vector<float> s = clean;
  auto at = [&](int v, int k) -> float& { return s[static_cast<std::size_t>(v) * width + k]; };
  const int offset[] = {20, 60, 90, 91, 127, 160};
  for (int k : offset)
    for (int v = 0; v < views; ++v) at(v, k) += 0.03f;
  for (int v = 0; v < views; ++v) at(v, 110) *= 1.08f;
  for (int v = 0; v < views; ++v) at(v, 140) = 13.8f;
  for (int v = 40; v < 100; ++v) at(v, 200) = 13.8f;
  const std::vector<int> striped = {20, 60, 90, 91, 110, 127, 140, 160, 200};

  StripeWork work;
  const int found = RemoveStripes({StripeMethod::Auto, 0}, views, width, s.data(), &work);
  EXPECT_EQ(found, static_cast<int>(striped.size()));
  for (int k = 0; k < width; ++k) {
    const bool stripe = std::find(striped.begin(), striped.end(), k) != striped.end();
    double error = 0, left = 0;
    int changed = 0;
    for (int v = 0; v < views; ++v) {
      const std::size_t i = static_cast<std::size_t>(v) * width + k;
      changed += s[i] != clean[i];
      error += std::fabs(s[i] - clean[i]);
    }
    if (!stripe) {
      EXPECT_EQ(changed, 0) << "column " << k;
    } else {
      // What is left of the stripe is of the order of the noise.
      left = error / views;
      EXPECT_LT(left, 0.01) << "column " << k;
    }
  }

  // Without stripes nothing is taken.
  std::vector<float> plain = clean;
  EXPECT_EQ(RemoveStripes({StripeMethod::Auto, 0}, views, width, plain.data(), &work), 0);
  EXPECT_EQ(0, std::memcmp(plain.data(), clean.data(), plain.size() * sizeof(float)));
}

}  // namespace
