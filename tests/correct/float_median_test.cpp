// The median by a selection on the bits against the plain selection by comparisons, on a table
// of value sets: sizes from one up, ties, negative values, signed zeros, denormals, infinities,
// spreads from a few ulps to the whole range, and sets with a NaN (which keep the plain way).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "float_median.h"

namespace {

// Takes a copy because nth_element reorders it, and needs at least one value. Index n / 2 is the
// middle for odd n and the upper of the middle two for even n.
double PlainMedian(std::vector<float> v) {
  const std::size_t n = v.size();
  std::nth_element(v.begin(), v.begin() + static_cast<long>(n / 2), v.end());
  const double upper = v[n / 2];
  if (n % 2) return upper;
  // nth_element leaves nothing greater than the upper middle before it, so the largest there is
  // the lower middle: {2, -1} gives 0.5 * (2 + -1) = 0.5. The sum is taken in double, so half of
  // the smallest denormal is not rounded away.
  return 0.5 * (upper + *std::max_element(v.begin(), v.begin() + static_cast<long>(n / 2)));
}

struct Case {
  const char* name;
  std::vector<float> values;
};

std::vector<Case> Cases() {
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  std::vector<Case> cases = {
      {"one", {3.5f}},
      {"two", {2.0f, -1.0f}},
      {"three", {5.0f, 1.0f, 3.0f}},
      {"all equal", std::vector<float>(100, 7.25f)},
      {"signed zeros", {-0.0f, 0.0f, -0.0f, 0.0f, 1.0f, -1.0f}},
      {"zeros around the middle", {-0.0f, 0.0f, -2.0f, 3.0f}},
      {"negative", {-5.0f, -1.0f, -3.0f, -2.0f, -4.0f, -6.0f, -7.0f}},
      {"denormals and infinities", {tiny, -tiny, inf, -inf, 0.0f, 2 * tiny, -inf, inf}},
      {"ties at the middle", {1, 2, 2, 2, 2, 3, 1, 2, 9, 2}},
      {"two values", {1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4,
                      1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4, 1, 4}},
  };
  std::mt19937 random(21);
  // Odd and even sizes, so that both ways out of PlainMedian are compared.
  for (const int n : {47, 48, 49, 50, 97, 1000, 1001, 8188, 8189, 40000}) {
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> spread(static_cast<std::size_t>(n)), steps(spread.size()),
        ulps(spread.size()), wide(spread.size()), tied(spread.size()), halves(spread.size());
    std::uniform_int_distribution<int> few(0, 5), exponent(-140, 120);
    // The sets draw in turn from one generator, so adding or moving a draw changes the values that
    // follow.
    for (std::size_t i = 0; i < spread.size(); ++i) {
      spread[i] = normal(random) * 100.0f;
      steps[i] = std::fabs(normal(random));
      // 1.1920929e-7f is one ulp at 1, so the values lie one to six ulps above 1.
      ulps[i] = std::nextafter(1.0f, 2.0f) + static_cast<float>(few(random)) * 1.1920929e-7f;
      // The lowest exponents fall below the normal floats, whose smallest is 2^-126, and so give
      // denormals.
      wide[i] = std::ldexp(normal(random), exponent(random));
      tied[i] = static_cast<float>(few(random)) - 2.0f;
      // With n = 48 there are 24 of each, and the median is 500.5; with n = 47 the ones are in the
      // majority and it is 1.
      halves[i] = i % 2 ? 1000.0f : 1.0f;  // the middle two in different bins
    }
    cases.push_back({"normal", spread});
    cases.push_back({"absolute", steps});
    cases.push_back({"a few ulps apart", ulps});
    cases.push_back({"exponents over the range", wide});
    cases.push_back({"many ties", tied});
    cases.push_back({"two clusters", halves});
  }
  return cases;
}

TEST(FloatMedian, AgreesWithTheSelectionByComparisons) {
  // One buffer serves every case, so a call also meets what a larger or smaller set left in it.
  std::vector<std::uint32_t> keys;
  for (const Case& c : Cases()) {
    std::vector<float> v = c.values;
    const double got = FloatMedian(v.data(), static_cast<int>(v.size()), &keys);
    const double want = PlainMedian(c.values);
    // Exact equality, with no tolerance; -0 and +0 count as equal.
    EXPECT_EQ(got, want) << c.name << ", " << c.values.size() << " values";
    EXPECT_EQ(v, c.values) << c.name << ": values reordered";
  }
}

// Kept apart from the table because a NaN is unequal to itself, which would fail the comparisons
// used there.
TEST(FloatMedian, ValuesWithANaNTakeThePlainSelection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::uint32_t> keys;
  for (std::vector<float> v : {std::vector<float>{nan}, std::vector<float>{1, nan, 3, 2},
                               std::vector<float>{nan, -nan, 0, 5, -5, 7, 1}}) {
    // Both selections start from the same order, on which the outcome can depend, as every
    // ordering comparison with a NaN is false.
    std::vector<float> plain = v;
    const double want = PlainMedian(plain);
    const double got = FloatMedian(v.data(), static_cast<int>(v.size()), &keys);
    EXPECT_TRUE(got == want || (std::isnan(got) && std::isnan(want)));
  }
}

}  // namespace
