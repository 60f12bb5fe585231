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

// Line integrals of a disc on the axis and an ellipse beside it (the disc alone with alone),
// with noise.
std::vector<float> Sinogram(int views, int width, double noise, std::uint32_t seed,
                            bool alone = false) {
  phantom::Scan scan;
  scan.width = width;
  scan.views = views;
  scan.rc = (width - 1) / 2.0;
  std::vector<phantom::Body> bodies(alone ? 1 : 2);
  bodies[0].a = bodies[0].b = bodies[0].c = width * 0.2;
  bodies[0].value = 0.01;
  if (!alone) {
    bodies[1].x = width * 0.22;
    bodies[1].a = width * 0.1;
    bodies[1].b = bodies[1].c = width * 0.05;
    bodies[1].phi = 0.4;
    bodies[1].value = 0.02;
  }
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

// Each kind of stripe by itself, wide ones included, on the scan of a disc on the axis and an
// ellipse beside it: the striped columns are found, what is left of the stripe is of the order
// of the noise, every other column keeps its values. The columns are those of a row of 256.
TEST(Stripes, AutoFindsEachKindOfStripeAndOnlyThose) {
  const int views = 180, width = 256;
  const std::vector<float> clean = Sinogram(views, width, 0.002, 11);
  enum Kind { Offset, Scale, Dead, PartlyDead };
  struct Case {
    const char* name;
    Kind kind;
    int first, count;  // columns first .. first + count - 1
    float amount;      // offset, scale factor or dead value
  };
  const Case cases[] = {
      {"offset outside the bodies", Offset, 30, 1, 0.03f},
      {"negative offset in the disc", Offset, 100, 1, -0.02f},
      {"offset on the axis", Offset, 127, 1, 0.03f},
      {"growing with the line integral", Scale, 115, 1, 1.06f},
      {"dead", Dead, 150, 1, 13.8f},
      {"dead for a third of the views", PartlyDead, 170, 1, 13.8f},
      {"three wide", Offset, 40, 3, 0.02f},
      {"five wide", Offset, 8, 5, -0.02f},
      {"five wide outside the bodies", Offset, 222, 5, 0.03f},
  };
  StripeWork work;
  for (const Case& c : cases) {
    std::vector<float> s = clean;
    for (int k = c.first; k < c.first + c.count; ++k)
      for (int v = 0; v < views; ++v) {
        float& x = s[static_cast<std::size_t>(v) * width + k];
        if (c.kind == Offset) x += c.amount;
        if (c.kind == Scale) x *= c.amount;
        if (c.kind == Dead || (c.kind == PartlyDead && v >= 60 && v < 120)) x = c.amount;
      }
    EXPECT_EQ(RemoveStripes({StripeMethod::Auto, 0}, views, width, s.data(), &work), c.count)
        << c.name;
    for (int k = 0; k < width; ++k) {
      double error = 0;
      int changed = 0;
      for (int v = 0; v < views; ++v) {
        const std::size_t i = static_cast<std::size_t>(v) * width + k;
        changed += s[i] != clean[i];
        error += std::fabs(s[i] - clean[i]);
      }
      if (k < c.first || k >= c.first + c.count)
        EXPECT_EQ(changed, 0) << c.name << ", column " << k;
      else
        EXPECT_LT(error / views, 0.006) << c.name << ", column " << k;
    }
  }
}

// A column standing out of a flat sinogram in some views only is a stripe when the median of
// its steps over the views is beyond twice the limit (here 1e-4, a ten-thousandth of the
// largest mean, as there is no noise), also where exactly half the views of an even number
// stand out and the median is the mean of the middle two.
TEST(Stripes, AutoTakesAColumnByTheMedianOfItsSteps) {
  struct Case {
    int views, high;  // the column is `step` higher in views 0 .. high - 1
    float step;
    int found;
  };
  const Case cases[] = {
      {40, 20, 5e-4f, 1},  // median 2.5e-4
      {40, 20, 3e-4f, 0},  // median 1.5e-4
      {40, 21, 3e-4f, 1},  // median 3e-4
      {40, 19, 9e-4f, 0},  // median 0
      {41, 21, 3e-4f, 1},
      {41, 20, 9e-4f, 0},
  };
  StripeWork work;
  for (const Case& c : cases) {
    const int width = 64, k = 30;
    std::vector<float> s(static_cast<std::size_t>(c.views) * width, 1.0f);
    for (int v = 0; v < c.high; ++v) s[static_cast<std::size_t>(v) * width + k] += c.step;
    EXPECT_EQ(RemoveStripes({StripeMethod::Auto, 0}, c.views, width, s.data(), &work), c.found)
        << c.views << " views, " << c.high << " higher by " << c.step;
  }
}

// A scan without stripes is taken as it is: a disc on the axis alone (whose columns hold the
// same values in every view, as a stripe's do) and with a body beside it, with noise and
// without, at a few sizes.
TEST(Stripes, AutoLeavesScansWithoutStripes) {
  struct Case {
    int views, width;
    double noise;
    bool alone;
  };
  const Case cases[] = {{180, 256, 0.002, true},  {180, 256, 0, true},  {180, 256, 0.002, false},
                        {100, 1024, 0.001, true}, {100, 1024, 0.001, false}, {360, 100, 0.005, false}};
  StripeWork work;
  for (const Case& c : cases) {
    const std::vector<float> clean = Sinogram(c.views, c.width, c.noise, 5, c.alone);
    std::vector<float> s = clean;
    EXPECT_EQ(RemoveStripes({StripeMethod::Auto, 0}, c.views, c.width, s.data(), &work), 0)
        << c.views << " x " << c.width << ", noise " << c.noise << (c.alone ? ", disc alone" : "");
    EXPECT_EQ(0, std::memcmp(s.data(), clean.data(), s.size() * sizeof(float)));
  }
}

// The views of a sinogram apart (the rows of a block of frames) give what the sinogram by
// itself gives, for every method; "auto" writes nothing but the columns it changes.
TEST(Stripes, StridedSinogramsGiveTheSameValues) {
  const int views = 90, width = 200, rows = 3;
  std::vector<float> plain = Sinogram(views, width, 0.002, 9);
  for (int v = 0; v < views; ++v) {
    plain[static_cast<std::size_t>(v) * width + 50] += 0.03f;
    plain[static_cast<std::size_t>(v) * width + 120] = 13.8f;
  }
  StripeWork work;
  for (StripeMethod method : {StripeMethod::Sort, StripeMethod::Mean, StripeMethod::Auto}) {
    // Row 1 of three: the other rows hold a marker that must stay.
    const std::size_t stride = static_cast<std::size_t>(rows) * width;
    std::vector<float> block(stride * views, -7.0f);
    for (int v = 0; v < views; ++v)
      std::memcpy(&block[v * stride + width], &plain[static_cast<std::size_t>(v) * width],
                  width * sizeof(float));
    std::vector<float> expected = plain;
    const int n = RemoveStripes({method, 0}, views, width, expected.data(), &work);
    EXPECT_EQ(RemoveStripes({method, 0}, views, width, stride, block.data() + width, &work), n);
    for (int v = 0; v < views; ++v) {
      const float* row = &block[v * stride];
      EXPECT_EQ(0, std::memcmp(row + width, &expected[static_cast<std::size_t>(v) * width],
                               width * sizeof(float)))
          << "view " << v;
      EXPECT_TRUE(std::all_of(row, row + width, [](float x) { return x == -7.0f; }));
      EXPECT_TRUE(std::all_of(row + 2 * width, row + 3 * width, [](float x) { return x == -7.0f; }));
    }
    if (method == StripeMethod::Auto) {
      EXPECT_EQ(n, 2);
    }
  }
}

// Column sums on every vector path are those of the plain one, bit for bit: widths with and
// without a tail of a vector step, views apart, values of mixed scales and signs, infinities and
// NaN (a sum chain must take them as the plain one does).
TEST(Stripes, ColumnSumsAreTheSameOnEveryPath) {
  const CpuPath was = StripesPathInUse();
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const int width : {1, 7, 16, 37, 2048}) {
    const int views = 23;
    const std::size_t stride = static_cast<std::size_t>(width) + 5;
    std::vector<float> s(stride * views);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = unit(random) * std::ldexp(1.0f, static_cast<int>(i % 61) - 30);
    s[stride + 0] = HUGE_VALF;
    s[3 * stride + (width > 3 ? 3 : 0)] = std::nanf("");
    std::vector<double> plain(static_cast<std::size_t>(width), 0.25);
    ASSERT_TRUE(UseStripesPath(CpuPath::Plain));
    ColumnSums(views, width, stride, s.data(), plain.data());
    for (std::size_t k = 1; k < plain.size(); ++k) {
      if (k != 3) {
        EXPECT_TRUE(std::isfinite(plain[k]));
      }
    }
    for (CpuPath p : {CpuPath::AVX2, CpuPath::AVX512}) {
      if (!UseStripesPath(p)) continue;
      std::vector<double> sums(static_cast<std::size_t>(width), 0.25);
      ColumnSums(views, width, stride, s.data(), sums.data());
      EXPECT_EQ(0, std::memcmp(sums.data(), plain.data(), plain.size() * sizeof(double)))
          << "path " << static_cast<int>(p) << ", width " << width;
    }
  }
  UseStripesPath(was);
}

}  // namespace
