// The defect search against the rule it implements, written out plainly here: a pixel is
// defective when its gain is not a positive finite number, or leaves [m / 2, 2 m] around the
// median m of its usable neighbours up to three columns away in its row. The search settles most
// pixels without a sort; the cases put gains right at both bounds, next to unusable neighbours
// and at the row ends, and on a detector large enough that two threads share its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "correct.h"

namespace {

std::vector<std::uint8_t> PlainRule(const std::vector<float>& g, int width, int rows) {
  std::vector<std::uint8_t> mark(g.size(), 0);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < width; ++k) {
      const std::size_t i = static_cast<std::size_t>(r) * width + k;
      if (!(g[i] > 0) || !std::isfinite(g[i])) {
        mark[i] = 1;
        continue;
      }
      std::vector<float> near;
      for (int j = std::max(0, k - 3); j <= std::min(width - 1, k + 3); ++j) {
        const float x = g[static_cast<std::size_t>(r) * width + j];
        if (j != k && x > 0 && std::isfinite(x)) near.push_back(x);
      }
      if (near.empty()) continue;
      std::nth_element(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2),
                       near.end());
      const float m = near[near.size() / 2];
      if (g[i] < 0.5f * m || g[i] > 2.0f * m) mark[i] = 1;
    }
  return mark;
}

TEST(Defects, TheSearchMarksWhatThePlainRuleMarks) {
  struct Case {
    int width, rows;
    unsigned seed;
  };
  // The last is large enough to be searched in two halves of its rows at once.
  const Case cases[] = {{1, 3, 1},     {4, 2, 2},    {7, 3, 3},   {8, 5, 4},
                        {64, 16, 5},   {301, 7, 6},  {1024, 301, 7}};
  for (const Case& k : cases) {
    std::mt19937 rng(k.seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const std::size_t n = static_cast<std::size_t>(k.width) * k.rows;
    Correction c;
    c.width = k.width;
    c.rows = k.rows;
    c.flats = true;
    c.dark.assign(n, 0.0f);
    c.gain0.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      float g = 1000 * (0.9f + 0.2f * unit(rng));
      const float pick = unit(rng);
      if (pick < 0.04f) g = 0;                          // dead
      else if (pick < 0.06f) g = NAN;                   // no number
      else if (pick < 0.08f) g = INFINITY;              // overflowing
      else if (pick < 0.10f) g = -g;                    // below the dark
      else if (pick < 0.14f) g *= 0.5f + unit(rng);     // near the lower bound
      else if (pick < 0.18f) g *= 1.5f + unit(rng);     // near the upper bound
      else if (pick < 0.20f) g *= 0.01f;                // far below
      else if (pick < 0.22f) g = 3e38f;                 // twice it overflows
      c.gain0[i] = g;
    }
    // Exactly on the bounds of a flat neighbourhood: not defective; just beyond: defective.
    if (k.width >= 64)
      for (int j = 0; j < 7; ++j) {
        c.gain0[static_cast<std::size_t>(j) + 20] = 1000;
        c.gain0[static_cast<std::size_t>(j) + 40] = 1000;
      }
    if (k.width >= 64) {
      c.gain0[23] = 500;
      c.gain0[43] = std::nextafter(500.0f, 0.0f);
      c.gain0[5 + k.width] = 2000;
    }
    const std::vector<float> gains = c.gain0;
    const std::vector<std::uint8_t> want = PlainRule(gains, k.width, k.rows);
    FindDefects(&c);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(c.defective[i], want[i]) << "pixel " << i << " of " << k.width << " x " << k.rows
                                         << ", gain " << gains[i];
    EXPECT_EQ(c.defects, std::count(want.begin(), want.end(), 1));
    if (k.width >= 64) {
      EXPECT_EQ(c.defective[23], 0);
      EXPECT_EQ(c.defective[43], 1);
    }
  }
}

}  // namespace
