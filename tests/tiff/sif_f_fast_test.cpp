// The float writer: the exact bytes of small files, libtiff's acceptance, bit-identical round
// trips, the standard output, and files that cannot be written.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "rif_f.h"
#include "sif_f_fast.h"
#include "tiff_build.h"

using namespace testutil;

namespace {

// Each test stores a small image through StoreImageFile_Float and judges the result from outside:
// against bytes built by hand, through ReadImageFile_Float, or with libtiff's command line tools.
// Make supplies most of the images and copies its values unchecked, so v must not exceed w * h.
// The writer leaves the range it found in the globals SIF_F_min, SIF_F_max and SIF_F_desc, so they
// have to be checked before the next store replaces them. The choice of processor path for the
// range test is global too, and the test that changes it puts it back.
FloatImage Make(std::size_t w, std::size_t h, std::vector<float> v) {
  FloatImage im;
  im.Allocate(w, h);
  std::copy(v.begin(), v.end(), im.data());
  return im;
}

// Builds the file front to back: 8 header bytes, 16 bytes of samples, the directory at offset 24,
// then the description if there is one. Directory entries must stay in ascending tag order, as
// TIFF requires.
Bytes Expected2x2(bool withDescription) {
  Bytes b{'I', 'I'};
  Put2(b, 42);
  Put4(b, 8 + 16);
  for (float v : {1.0f, 2.0f, 3.0f, 4.0f}) Put4(b, std::bit_cast<std::uint32_t>(v));
  Put2(b, withDescription ? 14 : 13);
  auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
    Put2(b, tag);
    Put2(b, type);
    Put4(b, count);
    Put4(b, value);
  };
  entry(256, 4, 1, 2);
  entry(257, 4, 1, 2);
  entry(258, 3, 1, 32);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  // The text follows the directory: 8 + 16 + 2 + 14 * 12 + 4 = 198 = 16 + 182. Its count of 18
  // includes the tab and the closing NUL.
  if (withDescription) entry(270, 2, 18, 16 + 182);
  entry(273, 4, 1, 8);
  entry(277, 3, 1, 1);
  entry(278, 4, 1, 2);
  entry(279, 4, 1, 16);
  entry(284, 3, 1, 1);
  entry(339, 3, 1, 3);
  entry(340, 11, 1, std::bit_cast<std::uint32_t>(1.0f));
  entry(341, 11, 1, std::bit_cast<std::uint32_t>(4.0f));
  Put4(b, 0);
  if (withDescription) {
    const char text[] = "1.000000\t4.000000";
    b.insert(b.end(), text, text + sizeof text);
  }
  return b;
}

TEST(StoreImageFileFloat, SmallFilesByteForByte) {
  TempDir dir;
  const FloatImage im = Make(2, 2, {1, 2, 3, 4});
  const std::string path = dir / "s.tif";

  StoreImageFile_Float(path.c_str(), im, SIF_F_desc);
  EXPECT_EQ(ReadFile(path).size(), 216u);
  EXPECT_EQ(ReadFile(path), Expected2x2(true));
  EXPECT_STREQ(SIF_F_desc, "1.000000\t4.000000");
  EXPECT_EQ(SIF_F_min, 1.0f);
  EXPECT_EQ(SIF_F_max, 4.0f);

  // This overwrites the 216-byte file with one of 186 bytes, so the size check also shows that no
  // old tail remains.
  StoreImageFile_Float(path.c_str(), im, nullptr);
  EXPECT_EQ(ReadFile(path).size(), 186u);
  EXPECT_EQ(ReadFile(path), Expected2x2(false));

  // A three-character description lives inside its entry; nothing follows the next-IFD offset.
  StoreImageFile_Float(path.c_str(), im, "abc");
  Bytes b = ReadFile(path);
  // An assertion, because the iterators below would run past the end of a shorter file.
  ASSERT_EQ(b.size(), 8u + 16 + 2 + 14 * 12 + 4);
  // Five entries (256, 257, 258, 259, 262) precede the description's, which puts it at byte 86.
  const std::size_t e = 8 + 16 + 2 + 5 * 12;
  EXPECT_EQ(Bytes(b.begin() + e, b.begin() + e + 12),
            (Bytes{0x0E, 0x01, 2, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}));
  std::unique_ptr<char[]> text;
  ReadImageFile_Float(path.c_str(), nullptr, nullptr, nullptr, &text);
  EXPECT_STREQ(text.get(), "abc");
}

TEST(StoreImageFileFloat, MinimumAndMaximum) {
  TempDir dir;
  const std::string path = dir / "s.tif";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    float min, max;
  } cases[] = {
      {{5, 5, 5, 5}, 5, 5},
      {{3, -1, nan, 7}, -1, 7},  // NaN never wins a comparison
      {{2, 9, 1, 8}, 1, 9},
  };
  for (const Case& c : cases) {
    StoreImageFile_Float(path.c_str(), Make(2, 2, c.v), SIF_F_desc);
    EXPECT_EQ(SIF_F_min, c.min);
    EXPECT_EQ(SIF_F_max, c.max);
  }
  // A NaN first sample stays as both.
  StoreImageFile_Float(path.c_str(), Make(2, 1, {nan, 3}), nullptr);
  EXPECT_TRUE(std::isnan(SIF_F_min) && std::isnan(SIF_F_max));
}

// Every vector path of the range test takes the minimum and maximum the plain rule takes
// (sample by sample in order, the first of equal values staying: -0 and 0 keep their sign),
// bit for bit, on rows longer than its blocks whose range grows inside a block.
TEST(StoreImageFileFloat, MinimumAndMaximumOnEveryProcessorPath) {
  TempDir dir;
  const std::string path = dir / "s.tif";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // 203 is no multiple of 8 or 16, the floats in an AVX2 or AVX-512 register: 3 or 11 samples of a
  // row are left over.
  const std::size_t w = 203, h = 5;
  std::vector<std::vector<float>> images;
  for (int kind = 0; kind < 4; ++kind) {
    std::vector<float> v(w * h);
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Rising, falling, noisy and mixed with zeros of both signs, NaN and infinities.
      const float x = static_cast<float>(i);
      // The falling image begins with -0, which stays its maximum, so a path that returned +0
      // would be caught.
      v[i] = kind == 0 ? x : kind == 1 ? -x : kind == 2 ? unit(rng) : 0.0f;
      if (kind == 3) {
        const int pick = static_cast<int>(i % 11);
        v[i] = pick == 1 ? -0.0f : pick == 3 ? nan : pick == 5 ? unit(rng) : 0.0f;
        if (i == 400) v[i] = inf;
        if (i == 700) v[i] = -inf;
      }
    }
    images.push_back(v);
  }
  const CpuPath before = FloatRangePathInUse();
  for (const std::vector<float>& v : images) {
    float lo = v[0], hi = v[0];
    for (float x : v) {
      if (lo > x)
        lo = x;
      else if (x > hi)
        hi = x;
    }
    for (CpuPath p : {CpuPath::Plain, CpuPath::AVX2, CpuPath::AVX512}) {
      // A path that cannot be selected on this machine is passed over, not counted as a failure.
      if (!UseFloatRangePath(p)) continue;
      StoreImageFile_Float(path.c_str(), Make(w, h, v), nullptr);
      // Compared as bits because == takes -0 and 0 as equal and fails for NaN.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(SIF_F_min), std::bit_cast<std::uint32_t>(lo))
          << "path " << static_cast<int>(p);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(SIF_F_max), std::bit_cast<std::uint32_t>(hi))
          << "path " << static_cast<int>(p);
    }
  }
  UseFloatRangePath(before);
}

TEST(StoreImageFileFloat, RoundTripsBitForBitAndLibtiffAccepts) {
  TempDir dir;
  const std::string path = dir / "s.tif";
  FloatImage im;
  ASSERT_TRUE(im.Allocate(31, 17));
  // The half keeps every sample away from zero, and the exponents run from -30 to 29, so the
  // samples have both signs and widely spread magnitudes.
  for (std::size_t i = 0; i < 31 * 17; ++i)
    im.data()[i] = std::ldexp(static_cast<float>(i) - 200.5f, static_cast<int>(i % 60) - 30);
  im.data()[3] = -0.0f;
  im.data()[4] = std::numeric_limits<float>::infinity();
  // The casts give all four elements one type; without them the list's element type could not be
  // deduced.
  for (const char* desc : {static_cast<const char*>(SIF_F_desc), "a longer description", "",
                           static_cast<const char*>(nullptr)}) {
    StoreImageFile_Float(path.c_str(), im, desc);
    int w = 0, h = 0;
    FloatImage back;
    EXPECT_EQ(ReadImageFile_Float(path.c_str(), &w, &h, &back, nullptr), 0);
    EXPECT_EQ(w, 31);
    EXPECT_EQ(h, 17);
    EXPECT_EQ(0, std::memcmp(back.data(), im.data(), 31 * 17 * sizeof(float)));
    EXPECT_EQ(Shell("tiffinfo " + path + " >" + dir / "info" + " 2>&1"), 0);
    const Bytes info = ReadFile(dir / "info");
    const std::string text(info.begin(), info.end());
    // Leaving off the first letter matches both "Error" and "error"; the next check does the same
    // for warnings.
    EXPECT_EQ(text.find("rror"), std::string::npos) << text;
    EXPECT_EQ(text.find("arning"), std::string::npos) << text;
    EXPECT_NE(text.find("Image Width: 31 Image Length: 17"), std::string::npos) << text;
    EXPECT_EQ(Shell("tiffdump " + path + " >/dev/null 2>&1"), 0);
  }
}

TEST(StoreImageFileFloat, DashWritesTheStandardOutput) {
  const FloatImage im = Make(2, 2, {1, 2, 3, 4});
  testing::internal::CaptureStdout();
  StoreImageFile_Float("-", im, SIF_F_desc);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Bytes(out.begin(), out.end()), Expected2x2(true));
}

TEST(StoreImageFileFloat, UnwritableFilesAreNotStored) {
  TempDir dir;
  const FloatImage im = Make(2, 2, {1, 2, 3, 4});
  const std::string missing = dir / "no/such/dir.tif";
  // EXPECT_EXIT runs the call in a child process, so the writer's exit does not end the test
  // program.
  EXPECT_EXIT(StoreImageFile_Float(missing.c_str(), im, nullptr), testing::ExitedWithCode(1),
              Exact(missing + " : file not stored.\n"));
  // The device accepts the open but not the data: that must not pass as stored.
  FloatImage big;
  ASSERT_TRUE(big.Allocate(512, 512));
  std::fill(big.data(), big.data() + 512 * 512, 1.0f);
  EXPECT_EXIT(StoreImageFile_Float("/dev/full", big, SIF_F_desc), testing::ExitedWithCode(1),
              Exact("/dev/full : file not stored.\n"));
}

}  // namespace
