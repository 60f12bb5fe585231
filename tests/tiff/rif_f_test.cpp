// The float TIFF reader: header and tag refusals with their exact messages, every sample layout,
// and what a size-only or description-only call reads.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rif_f.h"
#include "tiff_build.h"

using namespace testutil;

namespace {

// Holds everything one call can return. The result starts at -1, which is neither a bit depth nor
// the 0 that stands for float samples.
struct Loaded {
  int result = -1, width = 0, height = 0;
  FloatImage image;
  std::unique_ptr<char[]> description;
};

// Asks for size, image and description at once, so the checks of all three parts run. A refusal
// does not return from here but ends the process.
Loaded Load(const std::string& path) {
  Loaded l;
  l.result = ReadImageFile_Float(path.c_str(), &l.width, &l.height, &l.image, &l.description);
  return l;
}

// Makes a copy in row order, so the result stays valid after a temporary Loaded is gone.
std::vector<float> Samples(const FloatImage& im) {
  return std::vector<float>(im.data(), im.data() + im.nx() * im.ny());
}

// A valid 2 x 2 8-bit image; tests add or replace entries around it.
TiffBuilder Base() { return GreyImage(2, 2, 8, {1, 2, 3, 4}); }

// Builds just the 8 header bytes: two letters, the version and the offset of the directory.
// Nothing follows, so an offset of 8 already points at the end of the file.
Bytes Header(const char* magic, unsigned version, std::uint32_t ifd) {
  Bytes b{static_cast<std::uint8_t>(magic[0]), static_cast<std::uint8_t>(magic[1])};
  Put2(b, version);
  Put4(b, ifd);
  return b;
}

// The message is only the part after the path and the colon; the test puts the rest around it.
struct Refusal {
  const char* name;
  Bytes file;
  const char* message;
};

TEST(ReadImageFileFloat, RefusesWithTheExactMessage) {
  // Adds entries to the valid image, each given as tag, type, count and value bytes. Type 3 is
  // SHORT, 4 is LONG and 5 is RATIONAL, so {277, 3, 1, {2}} is a SamplesPerPixel of 2.
  auto with = [](std::initializer_list<TiffEntry> extra) {
    TiffBuilder t = Base();
    for (const TiffEntry& e : extra) t.Add(e);
    return t.Build();
  };
  TiffBuilder noWidth;
  noWidth.Long(257, 2).Short(258, 8).Short(262, 1).Strip({1, 2, 3, 4});
  TiffBuilder noPhotometric;
  noPhotometric.Long(256, 2).Long(257, 2).Short(258, 8).Strip({1, 2, 3, 4});
  // Also has three samples per pixel, yet the expected message is the one about photometric
  // interpretation: that check comes before the check of the sample count.
  TiffBuilder rgb;
  rgb.Long(256, 1).Long(257, 1).Shorts(258, {8, 8, 8}).Short(262, 2).Short(277, 3).Strip({1, 2, 3});
  // Switching off the automatic strip tags leaves the byte count as the only strip entry, so the
  // offsets are missing.
  TiffBuilder noOffsets = Base();
  noOffsets.NoAutoStrips().Long(279, 4);
  // One offset against two byte counts; the two tables must have the same length.
  TiffBuilder wrongCount = Base();
  wrongCount.NoAutoStrips().Long(273, wrongCount.StripOffset(0)).Longs(279, {2, 2});
  // A byte count of type RATIONAL is not accepted and is reported as missing, not as malformed.
  TiffBuilder countsAsRational = Base();
  countsAsRational.NoAutoStrips().Long(273, 8).Add({279, 5, 1, {4, 0, 0, 0, 0, 0, 0, 0}});
  // Three bytes for four 8-bit samples: the tags are all valid, and the failure comes only when
  // the strip is decoded.
  TiffBuilder shortStrip;
  shortStrip.Long(256, 2).Long(257, 2).Short(258, 8).Short(262, 1).Strip({1, 2, 3});

  const std::vector<Refusal> cases = {
      {"empty file", {}, "unexpected end of file."},
      {"one byte", {'I'}, "unexpected end of file."},
      {"IM", Header("IM", 42, 8), "bad magic number."},
      {"MI", Header("MI", 42, 8), "bad magic number."},
      {"not tiff", Header("GI", 42, 8), "bad magic number."},
      {"version 43", Header("II", 43, 8), "bad magic number."},
      {"no ifd", Header("II", 42, 0), "no image file directory."},
      {"ifd beyond end", Header("II", 42, 1000), "unexpected end of file."},
      {"signed samples", with({{339, 3, 1, {2}}}), "unknown sample format."},
      {"33 bits", GreyImage(1, 1, 33, {0}).Build(), "bad bits per sample."},
      {"0 bits", GreyImage(1, 1, 0, {}).Build(), "bad bits per sample."},
      {"8-bit float", with({{339, 3, 1, {3}}}), "bad bits per sample."},
      {"no width", noWidth.Build(), "missing image size."},
      {"compression 7", with({{259, 3, 1, {7}}}), "unknown image compression method."},
      {"no photometric", noPhotometric.Build(), "bad photometric interpretation."},
      {"rgb", rgb.Build(), "bad photometric interpretation."},
      {"fill order 3", with({{266, 3, 1, {3}}}), "unknown fill order."},
      {"two samples", with({{277, 3, 1, {2}}}), "bad samples per pixel."},
      {"rows per strip 0", with({{278, 4, 1, {0}}}), "bad rows per strip."},
      {"planar 2", with({{284, 3, 1, {2}}}), "bad planar configuration."},
      {"predictor 3", with({{317, 3, 1, {3}}}), "unknown differencing predictor."},
      {"no offsets", noOffsets.Build(), "missing strip offset."},
      {"two counts", wrongCount.Build(), "bad number of strip bytes count."},
      {"counts rational", countsAsRational.Build(), "missing strip bytes count."},
      {"short strip", shortStrip.Build(), "too few codes."},
  };
  TempDir dir;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "x.tif";
    WriteFile(path, c.file);
    // Each refusal exits in a child process of its own, so the loop goes on to the next case. The
    // message is compared as a whole, with path and line end.
    EXPECT_EXIT(Load(path), testing::ExitedWithCode(1), Exact(path + " : " + c.message + "\n"));
  }
  EXPECT_EXIT(Load(dir / "absent.tif"), testing::ExitedWithCode(1),
              Exact(dir / "absent.tif" + " : file not found.\n"));
}

TEST(ReadImageFileFloat, TooLargeSizeAndFloatPredictor) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  // Width 2^31 with a valid depth reaches the size check.
  TiffBuilder big;
  // 0x80000000 is 2147483648, one more than a signed 32-bit int can hold.
  big.Long(256, 0x80000000u).Long(257, 1).Short(258, 8).Short(262, 1).Strip({0});
  WriteFile(path, big.Build());
  EXPECT_EXIT(Load(path), testing::ExitedWithCode(1), Exact(path + " : too large image size.\n"));

  // Predictor 2 is valid for integer samples, but here SampleFormat 3 makes the samples floats, so
  // the refusal is about the combination and not about an unknown predictor.
  TiffBuilder fp;
  fp.Long(256, 1).Long(257, 1).Short(258, 32).Short(262, 1).Short(317, 2).Short(339, 3).Strip(
      {0, 0, 0, 0});
  WriteFile(path, fp.Build());
  EXPECT_EXIT(Load(path), testing::ExitedWithCode(1),
              Exact(path + " : unapplicable differencing predictor.\n"));
}

TEST(ReadImageFileFloat, SizeAndDescriptionCallsReadOnlyWhatTheyNeed) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  // RGB: BitsPerSample of count 3 reads as 1, and the size call does not look at Photometric.
  TiffBuilder rgb;
  // The file has no strip data at all, and its photometric value would be refused in a full load.
  // The calls below succeed because they stop before either matters.
  rgb.Long(256, 3).Long(257, 5).Shorts(258, {8, 8, 8}).Short(262, 2).Short(277, 3);
  WriteFile(path, rgb.Build());
  int w = 0, h = 0;
  EXPECT_EQ(ReadImageFile_Float(path.c_str(), &w, &h, nullptr, nullptr), 1);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 5);
  // Nothing requested: only the header, SampleFormat and BitsPerSample are read.
  EXPECT_EQ(ReadImageFile_Float(path.c_str(), nullptr, nullptr, nullptr, nullptr), 1);

  // Description only: no size tags needed.
  TiffBuilder d;
  // The string holds four characters, the last one a NUL. The samples are declared as 64-bit
  // floats, which is why the call returns 0.
  d.Text(270, std::string("abc\0", 4)).Short(339, 3).Short(258, 64);
  WriteFile(path, d.Build());
  std::unique_ptr<char[]> text;
  EXPECT_EQ(ReadImageFile_Float(path.c_str(), nullptr, nullptr, nullptr, &text), 0);
  // Must stop the test when it fails, because the next checks read through the pointer.
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "abc");
  EXPECT_EQ(text[4], '\0');  // the stored NUL and the appended one
}

TEST(ReadImageFileFloat, Descriptions) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  // The texts are stored without a closing NUL, so the string comparison also relies on the reader
  // adding one. Four bytes fit in the value field of the entry; nine do not and are stored at an
  // offset.
  struct Case {
    TiffEntry entry;
    const char* expected;  // null: no description
  } cases[] = {
      {{270, 2, 4, {'a', 'b', 'c', 'd'}}, "abcd"},  // in the entry itself
      {{270, 2, 9, {'o', 'f', 'f', 's', 'e', 't', ' ', '1', '2'}}, "offset 12"},
      {{270, 7, 5, {'a', 'b', 'c', 'd', 'e'}}, nullptr},  // UNDEFINED is not a description
  };
  for (const Case& c : cases) {
    TiffBuilder t = Base();
    t.Add(c.entry);
    WriteFile(path, t.Build());
    Loaded l = Load(path);
    if (c.expected)
      EXPECT_STREQ(l.description.get(), c.expected);
    else
      EXPECT_FALSE(l.description);
  }
  TiffBuilder none = Base();
  WriteFile(path, none.Build());
  EXPECT_FALSE(Load(path).description);

  // A description whose offset lies past the end of the file.
  TiffBuilder cut = Base();
  cut.Add({270, 2, 5, {'a', 'b', 'c', 'd', 'e'}});
  Bytes bytes = cut.Build();
  // Point the text at the last byte of the file: only one of five bytes is there.
  for (std::size_t i = 8; i + 12 <= bytes.size(); ++i)
    if (bytes[i] == 0x0E && bytes[i + 1] == 0x01 && bytes[i + 2] == 2 && bytes[i + 3] == 0) {
      // The bytes 0E 01 02 00 are tag 270 and type 2 in little-endian order, the start of the
      // description entry. Its offset field begins 8 bytes further on, after tag, type and count,
      // and is overwritten with the position of the last byte.
      const std::uint32_t at = static_cast<std::uint32_t>(bytes.size() - 1);
      Bytes le;
      Put4(le, at);
      std::copy(le.begin(), le.end(), bytes.begin() + static_cast<long>(i) + 8);
    }
  WriteFile(path, bytes);
  EXPECT_EXIT(Load(path), testing::ExitedWithCode(1),
              Exact(path + " : missing image description.\n"));
}

// The samples are in row order, and the height is their number divided by the width: 18 one-bit
// samples of width 9 make 2 rows.
struct Depth {
  int bits;
  std::size_t width;
  std::vector<std::uint32_t> samples;
};

TEST(ReadImageFileFloat, IntegerDepthsInBothByteOrders) {
  // Rows of 9 one-bit samples, or of 3 samples at 4 or 12 bits, end inside a byte, so the next row
  // must start at a fresh byte. The big values at 24, 31 and 32 bits would show a lost top bit or
  // a wrong sign.
  const std::vector<Depth> depths = {
      {1, 9, {1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0}},
      {4, 3, {15, 0, 7, 8, 9, 1}},
      {8, 2, {0, 255, 17, 128}},
      {12, 3, {4095, 1, 2048, 7, 0, 4094}},
      {16, 2, {65535, 0, 258, 513}},
      {24, 3, {0xFFFFFF, 0x123456, 1, 2, 0x800000, 0xABCDEF}},
      {31, 2, {0x7FFFFFFF, 1, 0x40000001, 5}},
      {32, 2, {0xFFFFFFFF, 0x01000001, 16777216, 3}},
  };
  TempDir dir;
  for (const Depth& d : depths) {
    for (bool big : {false, true}) {
      SCOPED_TRACE(std::to_string(d.bits) + (big ? " MM" : " II"));
      const std::string path = dir / "x.tif";
      WriteFile(path,
                GreyImage(d.width, d.samples.size() / d.width, d.bits, d.samples, big).Build());
      Loaded l = Load(path);
      EXPECT_EQ(l.result, d.bits);
      EXPECT_EQ(l.width, static_cast<int>(d.width));
      std::vector<float> expected;
      // A float has 24 bits of precision, so larger samples are rounded in the same way on both
      // sides: 0x01000001 is 16777217 and becomes 16777216.
      for (std::uint32_t s : d.samples) expected.push_back(static_cast<float>(s));
      EXPECT_EQ(Samples(l.image), expected);
    }
  }
}

TEST(ReadImageFileFloat, UncompressedStripsFromTheFileEnd) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  // A strip whose bytes run past the end of the file: the read stops there.
  TiffBuilder cut;
  cut.Long(256, 4).Long(257, 1).Short(258, 8).Short(262, 1).NoAutoStrips();
  // This first build only serves to learn the file size. The second one has the same entries with
  // a different offset, so its size is the same.
  Bytes file = cut.Long(273, 0).Long(279, 4).Build();
  // The strip starts two bytes before the end of the file but claims four, so the read gets only
  // half of it.
  const std::uint32_t last = static_cast<std::uint32_t>(file.size() - 2);
  TiffBuilder cut2;
  cut2.Long(256, 4).Long(257, 1).Short(258, 8).Short(262, 1).NoAutoStrips().Long(273, last).Long(
      279, 4);
  WriteFile(path, cut2.Build());
  EXPECT_EXIT(Load(path), testing::ExitedWithCode(1),
              Exact(path + " : unexpected end of file.\n"));
  // FillOrder 2 reverses the bits of every stored byte.
  TiffBuilder reversed;
  // 0x80 turns into 1, 0x01 into 128 and 0x60 into 6.
  reversed.Long(256, 3).Long(257, 1).Short(258, 8).Short(262, 1).Short(266, 2).Strip(
      {0x80, 0x01, 0x60});
  WriteFile(path, reversed.Build());
  EXPECT_EQ(Samples(Load(path).image), (std::vector<float>{1, 128, 6}));
}

TEST(ReadImageFileFloat, TwelveBitRowsSkipTheirLastHalfByte) {
  // Width 3 at 12 bits: 36 bits in 5 bytes; the last 4 bits of each row are not samples.
  TempDir dir;
  const std::string path = dir / "x.tif";
  // The spare half byte is F in both rows. A reader that did not skip it would start the second
  // row with F00 instead of 001.
  Bytes strip = {0xAB, 0xC1, 0x23, 0x45, 0x6F, 0x00, 0x10, 0x02, 0x00, 0x3F};
  TiffBuilder t;
  t.Long(256, 3).Long(257, 2).Short(258, 12).Short(262, 1).Strip(strip);
  WriteFile(path, t.Build());
  Loaded l = Load(path);
  EXPECT_EQ(Samples(l.image), (std::vector<float>{0xABC, 0x123, 0x456, 0x001, 0x002, 0x003}));
}

// Each stored value after the first in a row is added to the sample before it, and the sum is kept
// to the bit depth. At 8 bits, 10, 5, 250 gives 10, 15 and 265 - 256 = 9; at 12 bits, 4000 + 100
// wraps to 4, and 4 + 4095 to 3.
TEST(ReadImageFileFloat, PredictorSumsModuloTheDepth) {
  struct Case {
    int bits;
    std::vector<std::uint32_t> stored, expected;
  } cases[] = {
      {8, {10, 5, 250}, {10, 15, 9}},
      {4, {15, 1, 2}, {15, 0, 2}},
      {12, {4000, 100, 4095}, {4000, 4, 3}},
      {16, {65535, 2, 1}, {65535, 1, 2}},
      {32, {0xFFFFFFFF, 2, 0}, {0xFFFFFFFF, 1, 1}},
  };
  TempDir dir;
  const std::string path = dir / "x.tif";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    TiffBuilder t = GreyImage(3, 1, c.bits, c.stored);
    // The values are packed as they stand, and this tag alone turns them into differences.
    t.Short(317, 2);
    WriteFile(path, t.Build());
    std::vector<float> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(Samples(Load(path).image), expected);
  }
  // Width 1 is left as it is.
  TiffBuilder one = GreyImage(1, 2, 8, {200, 100});
  one.Short(317, 2);
  WriteFile(path, one.Build());
  EXPECT_EQ(Samples(Load(path).image), (std::vector<float>{200, 100}));
}

TEST(ReadImageFileFloat, FloatSamplesInBothByteOrders) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  const float inf = std::numeric_limits<float>::infinity();
  for (bool big : {false, true}) {
    TiffBuilder s(big);
    Bytes data;
    for (float v : {1.5f, -0.0f, 3.0e38f, -7.25f}) Put4(data, std::bit_cast<std::uint32_t>(v), big);
    s.Long(256, 2).Long(257, 2).Short(258, 32).Short(262, 1).Short(339, 3).Strip(data);
    WriteFile(path, s.Build());
    Loaded l = Load(path);
    EXPECT_EQ(l.result, 0);
    EXPECT_EQ(Samples(l.image), (std::vector<float>{1.5f, -0.0f, 3.0e38f, -7.25f}));
    // The vector comparison above takes -0.0 and 0.0 as equal, so the sign of the second sample is
    // checked separately.
    EXPECT_TRUE(std::signbit(l.image[0][1]));

    TiffBuilder d(big);
    data.clear();
    for (double v : {0.1, 1e300, -1e300, 2.5}) {
      std::uint64_t u = std::bit_cast<std::uint64_t>(v);
      // Put4 writes 32 bits at a time, so a double goes out in two halves: the high half first in
      // a big-endian file, the low half first otherwise.
      if (big) {
        Put4(data, static_cast<std::uint32_t>(u >> 32), true);
        Put4(data, static_cast<std::uint32_t>(u), true);
      } else {
        Put4(data, static_cast<std::uint32_t>(u));
        Put4(data, static_cast<std::uint32_t>(u >> 32));
      }
    }
    d.Long(256, 4).Long(257, 1).Short(258, 64).Short(262, 1).Short(339, 3).Strip(data);
    WriteFile(path, d.Build());
    // Doubles are narrowed to float: 0.1 is rounded to 0.1f, and 1e300 is beyond the float range
    // and becomes infinity with its sign kept.
    EXPECT_EQ(Samples(Load(path).image), (std::vector<float>{0.1f, inf, -inf, 2.5f}));
  }
}

TEST(ReadImageFileFloat, TagsOfTheWrongTypeOrCountReadAsDefaults) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  // FillOrder and Compression as LONG read as their defaults; a second BitsPerSample entry is
  // ignored because the first one decides.
  TiffBuilder t = Base();
  // Any of these entries would change the result if it were used. FillOrder 2, for example, would
  // turn the stored 1 into 128.
  t.Add({266, 4, 1, {2}}).Add({259, 4, 1, {5}}).Add({258, 3, 1, {16}});
  WriteFile(path, t.Build());
  EXPECT_EQ(Samples(Load(path).image), (std::vector<float>{1, 2, 3, 4}));

  // BitsPerSample as LONG reads as 1 bit.
  TiffBuilder b;
  // 0xA5 is 10100101, so the eight columns come out as its single bits and the row takes one byte
  // instead of eight.
  b.Long(256, 8).Long(257, 1).Long(258, 8).Short(262, 1).Strip({0xA5});
  WriteFile(path, b.Build());
  Loaded l = Load(path);
  EXPECT_EQ(l.result, 1);
  EXPECT_EQ(Samples(l.image), (std::vector<float>{1, 0, 1, 0, 0, 1, 0, 1}));
}

TEST(ReadImageFileFloat, StripTablesAndRowsPerStrip) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  const std::vector<std::uint32_t> samples = {1, 2, 3, 4, 5, 6};
  // Strip tables as SHORT: two strips in the entry itself, three at an offset.
  for (std::uint32_t rows : {2u, 1u}) {
    TiffBuilder t;
    t.Long(256, 2).Long(257, 3).Short(258, 8).Short(262, 1).Long(278, rows).NoAutoStrips();
    std::vector<std::uint32_t> off, cnt;
    for (std::uint32_t r = 0; r < 3; r += rows) {
      // The last strip may be shorter: with 2 rows per strip and 3 rows in all, the second one
      // holds a single row, so the byte counts are 4 and 2.
      const std::uint32_t n = std::min(rows, 3 - r);
      Bytes strip(samples.begin() + 2 * r, samples.begin() + 2 * (r + n));
      // At this point off.size() is the index of the strip about to be added, so offsets and
      // counts are listed in the order of the strips.
      off.push_back(t.StripOffset(off.size()));
      cnt.push_back(static_cast<std::uint32_t>(strip.size()));
      t.Strip(strip);
    }
    // Two SHORT values fill the 4-byte field of the entry, while three need 6 bytes and go to an
    // offset. The two passes thus cover both ways of reading a table.
    t.Shorts(273, off).Shorts(279, cnt);
    WriteFile(path, t.Build());
    EXPECT_EQ(Samples(Load(path).image), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  }
  // RowsPerStrip 4294967295 means one strip.
  TiffBuilder all = GreyImage(2, 3, 8, samples);
  // Far above the 3 rows of the image. Rounding up to a number of strips in 32 bits would overflow
  // with this value.
  all.Long(278, 0xFFFFFFFF);
  WriteFile(path, all.Build());
  EXPECT_EQ(Samples(Load(path).image), (std::vector<float>{1, 2, 3, 4, 5, 6}));
}

TEST(ReadImageFileFloat, SpareStripBytesWarnAndStillGiveTheImage) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  TiffBuilder t;
  t.Long(256, 2).Long(257, 2).Short(258, 8).Short(262, 1).Long(278, 1);
  // Each row is a strip of its own. The 99 is one byte more than the first row needs; it is
  // dropped with a warning, and the second row still starts at 3.
  t.Strip({1, 2, 99}).Strip({3, 4});
  WriteFile(path, t.Build());
  testing::internal::CaptureStderr();
  Loaded l = Load(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), path + " : too many codes (warning).\n");
  EXPECT_EQ(Samples(l.image), (std::vector<float>{1, 2, 3, 4}));

  // WhiteIsZero and palette values come back as stored.
  for (unsigned photometric : {0u, 3u, 4u}) {
    // Photometric 0 means that white is zero, but the values are not inverted: 250 stays 250 and
    // does not become 5.
    TiffBuilder p;
    p.Long(256, 2).Long(257, 1).Short(258, 8).Short(262, photometric).Strip({7, 250});
    WriteFile(path, p.Build());
    EXPECT_EQ(Samples(Load(path).image), (std::vector<float>{7, 250}));
  }
}

}  // namespace
