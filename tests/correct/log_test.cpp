// The correction's logarithm: its bound against the C library's logf over a dense sweep of the
// positive normal floats, and the same bytes from every processor path of the row work, whole
// frames and bands of rows alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "correct.h"

namespace {

// Distance in units in the last place, counted along the ordered float bit patterns.
std::int64_t Ulps(float a, float b) {
  auto key = [](float x) {
    const std::int32_t i = std::bit_cast<std::int32_t>(x);
    return i < 0 ? std::int64_t{INT32_MIN} - i : std::int64_t{i};
  };
  const std::int64_t d = key(a) - key(b);
  return d < 0 ? -d : d;
}

TEST(Log, WithinThreeUnitsOfTheLibraryOverThePositiveNormals) {
  // Every 251st bit pattern (about 8.5 million values over all exponents); the bound in
  // correct.h was measured over all of them.
  std::int64_t worst = 0;
  float at = 0;
  for (std::uint32_t u = 0x00800000u; u < 0x7F800000u; u += 251) {
    const float x = std::bit_cast<float>(u);
    const std::int64_t d = Ulps(LogOf(x), std::log(x));
    if (d > worst) {
      worst = d;
      at = x;
    }
  }
  EXPECT_LE(worst, 3) << "at " << at;
  // A transmission of 1 is no attenuation at all; ends of the range stay finite.
  EXPECT_EQ(LogOf(1.0f), 0.0f);
  EXPECT_EQ(Ulps(LogOf(FLT_MIN), std::log(FLT_MIN)) <= 3, true);
  EXPECT_EQ(Ulps(LogOf(FLT_MAX), std::log(FLT_MAX)) <= 3, true);
}

// A frame whose transmissions span the clamped range and beyond, with defective pixels, NaNs
// and infinities, a width that leaves a remainder after every vector step, and flats after the
// scan; or without flats after it.
struct Frame {
  Correction c;
  std::vector<float> values;
};

Frame MakeFrame(int width, int rows, bool step, unsigned seed) {
  Frame f;
  Correction& c = f.c;
  c.width = width;
  c.rows = rows;
  c.flats = true;
  const std::size_t n = static_cast<std::size_t>(width) * rows;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  c.dark.resize(n);
  c.gain0.resize(n);
  if (step) c.gainStep.resize(n);
  c.defective.assign(n, 0);
  f.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.dark[i] = 100 + 20 * unit(rng);
    c.gain0[i] = 1000 + 4000 * unit(rng);
    if (step) c.gainStep[i] = 200 * (unit(rng) - 0.5f);
    // Transmissions from 1e-9 to 1e3: the low end is clamped, the rest spread over decades.
    const float t = std::pow(10.0f, -9 + 12 * unit(rng));
    f.values[i] = c.dark[i] + t * c.gain0[i];
    if (i % 97 == 5) c.defective[i] = 1;
  }
  f.values[3 % n] = NAN;
  f.values[n / 2] = INFINITY;
  f.values[n - 1] = -INFINITY;
  f.values[n - 2] = c.dark[n - 2];  // no signal above the dark
  f.values[n - 3] = 3e38f;          // a transmission beyond the upper clamp
  return f;
}

TEST(Log, EveryProcessorPathGivesTheSameBytes) {
  const CorrectPath was = CorrectPathInUse();
  struct Case {
    int width, rows;
    bool step;
  };
  const Case cases[] = {{37, 5, true}, {37, 5, false}, {1, 4, true}, {2048, 4, true}, {15, 2, false}};
  for (const Case& k : cases) {
    const Frame f = MakeFrame(k.width, k.rows, k.step, static_cast<unsigned>(k.width));
    ASSERT_TRUE(UseCorrectPath(CorrectPath::Plain));
    std::vector<float> plain = f.values;
    const long plainCount = CorrectFrame(f.c, 0.3, plain.data());
    // The plain path is the scalar logarithm of the clamped transmission wherever no sample is
    // filled.
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (f.c.defective[i] || !std::isfinite(f.values[i])) continue;
      const float g = k.step ? f.c.gain0[i] + 0.3f * f.c.gainStep[i] : f.c.gain0[i];
      const float t = std::fmin(std::fmax((f.values[i] - f.c.dark[i]) / g, 1e-6f), 1e30f);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[i]),
                std::bit_cast<std::uint32_t>(0.0f - LogOf(t)))
          << "sample " << i << " of width " << k.width;
    }
    for (CorrectPath p : {CorrectPath::Plain, CorrectPath::AVX2, CorrectPath::AVX512}) {
      if (!UseCorrectPath(p)) continue;
      std::vector<float> out = f.values;
      EXPECT_EQ(CorrectFrame(f.c, 0.3, out.data()), plainCount);
      EXPECT_EQ(std::memcmp(out.data(), plain.data(), plain.size() * sizeof(float)), 0)
          << "path " << static_cast<int>(p) << ", width " << k.width;
      // The frame in bands of rows (of 1, 2 and 3 rows, the last one shorter) gives the same
      // bytes and counts as the whole frame.
      for (int band = 1; band <= 3; ++band) {
        std::vector<float> banded = f.values;
        long count = 0;
        for (int r = 0; r < k.rows; r += band) {
          const int b = std::min(band, k.rows - r);
          std::vector<float> rows(banded.begin() + static_cast<std::ptrdiff_t>(r) * k.width,
                                  banded.begin() + static_cast<std::ptrdiff_t>(r + b) * k.width);
          count += CorrectRows(f.c, 0.3, r, b, rows.data());
          std::copy(rows.begin(), rows.end(), banded.begin() + static_cast<std::ptrdiff_t>(r) * k.width);
        }
        EXPECT_EQ(count, plainCount);
        EXPECT_EQ(std::memcmp(banded.data(), plain.data(), plain.size() * sizeof(float)), 0)
            << "path " << static_cast<int>(p) << ", width " << k.width << ", bands of " << band;
      }
    }
  }
  UseCorrectPath(was);
}

}  // namespace
