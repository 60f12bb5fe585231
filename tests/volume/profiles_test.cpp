// The run's file of I0 column sums: every view's sums come back bit for bit, in the integer form
// where it holds them exactly and as doubles where it does not; a damaged, cut or lengthened file
// is not usable.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "i0_profiles.h"
#include "test_util.h"

using namespace testutil;

namespace {

// Column sums as a top margin of open beam gives them: rows of bright 16-bit samples mapped to
// floats by -1000 + 0.35 v, summed in double in row order. (Samples near the map's zero would
// need finer steps than 32 bits span, and go to the double form.) Kept out of line: g++ 12 at -O3
// folded the loop inlined into the test without rounding each sample to float.
[[gnu::noinline]] std::vector<double> MappedSums(int width, int rows) {
  std::vector<double> s(static_cast<std::size_t>(width), 0.0);
  for (int r = 0; r < rows; ++r)
    for (int k = 0; k < width; ++k) {
      const float v =
          static_cast<float>(-1000.0 + 0.35 * (40000 + (k * 7919 + r * 104729) % 25536));
      s[static_cast<std::size_t>(k)] += v;
    }
  return s;
}

TEST(ProfileFile, SumsComeBackBitForBitInTheSmallerFormWhereItIsExact) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> sums;
    bool integer;  // the integer form holds them exactly
  };
  const std::vector<double> mapped = MappedSums(6, 86);
  const Case cases[] = {
      {"16-bit samples", {86.0 * 65535, 0, 12345, 1, 65535, 7}, true},
      {"mapped samples", mapped, true},
      {"mapped near zero", {-1000.0 + 0.35 * 2857 + 12345.0f, 0.05f, 1, 1, 1, 1}, false},
      {"all zero", {0, 0, 0, 0, 0, 0}, true},
      {"smallest subnormal", {5e-324, 0, 0, 0, 0, 0}, true},
      {"large and negative", {-2147483648.0, 2147483647.0, -1, 0, 0, 0}, true},
      {"beyond 32 bits", {2147483648.0, 1, 1, 1, 1, 1}, false},
      {"negative zero", {1, -0.0, 1, 1, 1, 1}, false},
      {"steps far apart", {1e10, 1e-10, 1, 1, 1, 1}, false},
      {"infinity", {1, inf, 1, 1, 1, 1}, false},
      {"not a number", {1, std::nan(""), 1, 1, 1, 1}, false},
  };
  const int width = 6, views = static_cast<int>(std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int q = 0;
    std::vector<std::int32_t> n(width);
    EXPECT_EQ(IntegerSums(c.sums.data(), width, &q, n.data()), c.integer);
  }

  TempDir dir;
  const std::string path = dir / "sums";
  ProfileFile out;
  ASSERT_TRUE(out.Open(path, ProfileFile::Mode::Write, "key", width, views, 86));
  for (const Case& c : cases) ASSERT_TRUE(out.Write(c.sums.data()));
  ASSERT_TRUE(out.Close());
  ASSERT_TRUE(ProfilesUsable(path, "key", width, views, 86));
  EXPECT_FALSE(ProfilesUsable(path, "other", width, views, 86));
  EXPECT_FALSE(ProfilesUsable(path, "key", width, views, 85));

  ProfileFile in;
  ASSERT_TRUE(in.Open(path, ProfileFile::Mode::Read, "key", width, views, 86));
  std::vector<double> got(width);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(in.Read(got.data()));
    for (int k = 0; k < width; ++k)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[static_cast<std::size_t>(k)]),
                std::bit_cast<std::uint64_t>(c.sums[static_cast<std::size_t>(k)]))
          << "column " << k;
  }
  EXPECT_TRUE(in.Close());

  // Each byte changed, the file cut short or lengthened: never usable.
  const Bytes whole = ReadFile(path);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    Bytes b = whole;
    b[at] ^= 0x01;
    WriteFile(path, b);
    ASSERT_FALSE(ProfilesUsable(path, "key", width, views, 86)) << "byte " << at;
  }
  Bytes cut(whole.begin(), whole.end() - 1);
  WriteFile(path, cut);
  EXPECT_FALSE(ProfilesUsable(path, "key", width, views, 86));
  Bytes longer = whole;
  longer.push_back(0);
  WriteFile(path, longer);
  EXPECT_FALSE(ProfilesUsable(path, "key", width, views, 86));
}

}  // namespace
