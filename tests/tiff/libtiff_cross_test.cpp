// Independent cross-checks: libtiff's tiffcp recompresses images the test writes (LZW with and
// without differencing, PackBits, big-endian, several strips, FillOrder 2), and every variant must
// load to exactly the floats of the uncompressed original. The other way round, libtiff must
// decode LZW strips of the test encoder to the same samples as our reader.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "lzw_writer.h"
#include "rif_f.h"
#include "sif_f_fast.h"
#include "tiff_build.h"

using namespace testutil;

namespace {

// Each load also checks that the reader printed nothing, so a variant that decodes correctly but
// with a warning still fails its test.
std::vector<float> LoadSamples(const std::string& path, int* result = nullptr) {
  FloatImage im;
  testing::internal::CaptureStderr();
  int r = ReadImageFile_Float(path.c_str(), nullptr, nullptr, &im, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << path;
  if (result) *result = r;
  // The samples are copied out because the image is destroyed on return.
  return std::vector<float>(im.data(), im.data() + im.nx() * im.ny());
}

// Smooth ramps, flat runs and noise: long LZW strings and a table that fills and clears.
std::vector<std::uint32_t> Scene(std::size_t w, std::size_t h, int bits, unsigned seed) {
  std::mt19937 rng(seed);
  // Shifting a 32-bit 1 by 32 is undefined, so the mask for 32 bits is written out.
  const std::uint32_t max = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  std::vector<std::uint32_t> s(w * h);
  for (std::size_t j = 0; j < h; ++j)
    for (std::size_t k = 0; k < w; ++k) {
      // Rows take turns as ramp, flat and noise. The ramp wraps modulo max + 1, computed in 64
      // bits because at 32 bits per sample that sum would become 0 and the division would fail.
      std::uint32_t v;
      if (j % 3 == 0)
        v = static_cast<std::uint32_t>((k * 97 + j * 13) % (std::uint64_t{max} + 1));
      else if (j % 3 == 1)
        v = max / 3;
      else
        v = static_cast<std::uint32_t>(rng() & max);
      s[j * w + k] = v;
    }
  return s;
}

// These go to tiffcp as they stand: -c picks the compression, -r the rows per strip, -B big-endian
// output and -f lsb2msb FillOrder 2.
const char* const kVariants[] = {"-c lzw",
                                 "-c packbits",
                                 "-B",
                                 "-r 3",
                                 "-c lzw -r 5 -B",
                                 "-c packbits -r 7 -B",
                                 "-c lzw -f lsb2msb",
                                 "-c packbits -f lsb2msb"};

TEST(LibtiffCross, IntegerImagesLoadIdenticallyInEveryLayout) {
  TempDir dir;
  // Several widths do not end on a byte: 67 one-bit samples take 8 bytes and 3 bits, and 45
  // samples of 12 bits take 67 and a half bytes. The padding at the end of each row is therefore
  // part of what the variants must agree on.
  struct Img {
    int bits;
    std::size_t w, h;
  } images[] = {{8, 301, 197}, {16, 129, 61}, {1, 67, 9}, {4, 33, 10}, {12, 45, 11}, {32, 17, 5}};
  for (const Img& img : images) {
    SCOPED_TRACE(img.bits);
    const std::string orig = dir / "orig.tif";
    WriteFile(orig, GreyImage(img.w, img.h, img.bits, Scene(img.w, img.h, img.bits, 3)).Build());
    // The reference is what our reader makes of the uncompressed file, so this test shows that the
    // layouts agree with each other, not that the values match Scene.
    const std::vector<float> expected = LoadSamples(orig);
    std::vector<std::string> variants(std::begin(kVariants), std::end(kVariants));
    // The suffix 2 asks for horizontal differencing; these variants run for the 8-bit and 16-bit
    // images only.
    if (img.bits == 8 || img.bits == 16) {
      variants.push_back("-c lzw:2");
      variants.push_back("-c lzw:2 -B -r 4");
    }
    for (const std::string& v : variants) {
      SCOPED_TRACE(v);
      const std::string copy = dir / "copy.tif";
      // This must stop the test. The name copy.tif is used again for each variant, so after a
      // failed conversion the file of the previous variant could be loaded and pass.
      ASSERT_EQ(Shell("tiffcp " + v + " " + orig + " " + copy + " 2>/dev/null"), 0);
      int result = -1;
      EXPECT_EQ(LoadSamples(copy, &result), expected);
      // For integer samples the reader returns the bits per sample; for float samples it returns
      // 0.
      EXPECT_EQ(result, img.bits);
    }
  }
}

TEST(LibtiffCross, FloatImagesLoadIdenticallyInEveryLayout) {
  TempDir dir;
  FloatImage im;
  ASSERT_TRUE(im.Allocate(53, 21));
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 100.0f);
  // Every fifth sample is a negative zero, which equals 0.0 under ==. The comparison below is
  // therefore made on the raw bytes.
  for (std::size_t i = 0; i < 53 * 21; ++i) im.data()[i] = i % 5 ? noise(rng) : -0.0f;
  const std::string orig = dir / "orig.tif";
  StoreImageFile_Float(orig.c_str(), im, nullptr);
  // The expected values come from memory and not from a reload, so the writer is checked together
  // with the reader.
  const std::vector<float> expected(im.data(), im.data() + 53 * 21);
  for (const char* v : {"-c lzw", "-c packbits", "-B", "-r 2", "-c lzw -B -r 3"}) {
    SCOPED_TRACE(v);
    const std::string copy = dir / "copy.tif";
    ASSERT_EQ(Shell(std::string("tiffcp ") + v + " " + orig + " " + copy + " 2>/dev/null"), 0);
    int result = -1;
    const std::vector<float> got = LoadSamples(copy, &result);
    EXPECT_EQ(result, 0);
    // Has to hold before memcmp, which would otherwise read past the shorter buffer.
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(0, std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)));
  }
}

TEST(LibtiffCross, LibtiffDecodesOurLzwStripsToTheSameSamples) {
  TempDir dir;
  std::mt19937 rng(9);
  // 64 * 1024 bytes are exactly the 256 x 256 samples of the image, stored in one strip.
  Bytes data(64 * 1024);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] =
        (i / 3000) % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i % 251);
  // With -1 the end code is written one bit narrower, and both libtiff and our reader must take
  // that form as well.
  for (int delta : {0, -1}) {
    TiffBuilder t;
    t.Long(256, 256).Long(257, 256).Short(258, 8).Short(259, 5).Short(262, 1).Strip(
        LzwEncode(data, {true, true, delta}));
    const std::string lzw = dir / "lzw.tif", plain = dir / "plain.tif";
    WriteFile(lzw, t.Build());
    // Asking for no compression makes libtiff decode the strip. Both files are then compared with
    // the source bytes, so an error shared by the two decoders would still show.
    ASSERT_EQ(Shell("tiffcp -c none " + lzw + " " + plain + " 2>/dev/null"), 0);
    const std::vector<float> expected(data.begin(), data.end());
    EXPECT_EQ(LoadSamples(plain), expected);
    EXPECT_EQ(LoadSamples(lzw), expected);
  }
}

// A partial read decodes exactly the wanted rows of a whole read, in every layout, and reads
// nothing after the strip of the last wanted row: a file cut off there still loads them silently.
TEST(LibtiffCross, PartialReadsGiveTheWantedRowsOfAWholeRead) {
  TempDir dir;
  const std::size_t w = 37, h = 40;
  const std::string orig = dir / "orig.tif";
  WriteFile(orig, GreyImage(w, h, 16, Scene(w, h, 16, 7)).Build());
  const std::vector<float> expected = LoadSamples(orig);
  // Each entry gives top, first and last, in the order of the trace below. The final one has its
  // first row, 8, above its last row, 7.
  const RowSelection selections[] = {{0, 0, h - 1}, {3, 17, 22}, {0, 0, 0},
                                     {0, 39, 39},   {5, 2, 9},   {0, 8, 7}};
  for (const char* v : {"", "-c lzw", "-c packbits", "-r 3", "-c lzw -r 4 -B", "-c lzw:2 -r 6",
                        "-c packbits -r 5"}) {
    SCOPED_TRACE(v);
    const std::string copy = dir / "copy.tif";
    ASSERT_EQ(Shell(std::string("tiffcp ") + v + " " + orig + " " + copy + " 2>/dev/null"), 0);
    for (const RowSelection& want : selections) {
      SCOPED_TRACE(testing::Message() << want.top << " " << want.first << ".." << want.last);
      FloatImage im;
      int width = 0, height = 0;
      testing::internal::CaptureStderr();
      // The result and the reported size describe the whole file, 16 bits and 37 x 40, whichever
      // rows are wanted.
      EXPECT_EQ(ReadImageRows_Float(copy.c_str(), &width, &height, &im, nullptr, want), 16);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      ASSERT_EQ(width, 37);
      ASSERT_EQ(height, 40);
      for (std::size_t j = 0; j < h; ++j) {
        // Rows keep their number from the whole image, so row j is found at im[j]. Rows that were
        // not wanted are not looked at.
        if (want.Wants(static_cast<std::int64_t>(j))) {
          EXPECT_EQ(0, std::memcmp(im[j], &expected[j * w], w * sizeof(float))) << "row " << j;
        }
      }
    }
  }
  // One strip whose byte count covers rows 0 .. 10 only: a whole read runs out of codes, a read
  // that wants nothing past row 10 never gets there.
  const std::string cut = dir / "cut.tif";
  TiffBuilder t;
  t.NoAutoStrips().Long(256, w).Long(257, h).Short(258, 16).Short(262, 1);
  // The strip data starts at 8, right after the header, and is complete at 2960 bytes. Only the
  // byte count is short: 11 rows of 37 two-byte samples are 814 bytes.
  t.Strip(PackRows(Scene(w, h, 16, 7), w, 16)).Long(273, 8).Long(279, 11 * w * 2);
  WriteFile(cut, t.Build());
  auto read = [&](RowSelection want) {
    FloatImage im;
    int width = 0, height = 0;
    testing::internal::CaptureStderr();
    ReadImageRows_Float(cut.c_str(), &width, &height, &im, nullptr, want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (std::size_t j = 0; j < h; ++j) {
      if (want.Wants(static_cast<std::int64_t>(j))) {
        EXPECT_EQ(0, std::memcmp(im[j], &expected[j * w], w * sizeof(float))) << "row " << j;
      }
    }
  };
  // Row 10 is the last one the byte count covers, so these two reads must succeed without a
  // message.
  read({0, 4, 10});
  read({2, 9, 10});
  // Checks nothing itself, because the reader is expected to exit inside the child process of
  // EXPECT_EXIT.
  auto fails = [&](RowSelection want) {
    FloatImage im;
    int width = 0, height = 0;
    ReadImageRows_Float(cut.c_str(), &width, &height, &im, nullptr, want);
  };
  // Row 11 is the first one without bytes, and wanting it is enough to make the read fatal. The
  // default selection runs into the same end.
  EXPECT_EXIT(fails({0, 4, 11}), testing::ExitedWithCode(1), Exact(cut + " : too few codes.\n"));
  EXPECT_EXIT(fails({}), testing::ExitedWithCode(1), Exact(cut + " : too few codes.\n"));
}

}  // namespace
