// The LZW TIFF writer: file layout, strip geometry, codes, and libtiff reading what it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rif.h"
#include "sif.h"
#include "tesselo_fixtures.h"
#include "test_util.h"

using namespace tesselo_test;
using testutil::Bytes;
using testutil::Exact;
using testutil::TempDir;

namespace {

unsigned Noise(int x, int y) {
  std::uint32_t v =
      static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA77u;
  v ^= v >> 15;
  v *= 0x2C1B3C6Du;
  return v ^ v >> 13;
}

struct GeometryCase {
  const char* name;
  int width, height, bits;
  bool noisy;
  std::uint32_t rowsPerStrip, strips;
};

// Row sizes below, at and above 8 KiB; packed depths with rows ending inside a byte; one strip
// and several; a width that needs a LONG; noise that fills the code table.
const GeometryCase kGeometry[] = {
    {"one pixel", 1, 1, 8, false, 8192, 1},
    {"8-bit, 81 rows per strip", 100, 200, 8, false, 81, 3},
    {"16-bit, 8 KiB rows", 4096, 3, 16, false, 1, 3},
    {"10000-wide rows", 10000, 3, 8, true, 1, 3},
    {"1-bit odd width", 77, 33, 1, false, 819, 1},
    {"2-bit several strips", 4003, 9, 2, true, 8, 2},
    {"4-bit odd width", 13, 5, 4, false, 1170, 1},
    {"4-bit several strips", 3001, 7, 4, false, 5, 2},
    {"16-bit several strips", 300, 100, 16, false, 13, 8},
    {"16-bit noise", 256, 64, 16, true, 16, 4},
    {"1-bit 70000 wide", 70000, 2, 1, true, 1, 2},
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class Geometry : public testing::TestWithParam<GeometryCase> {};

TEST_P(Geometry, LayoutAndSamplesAsLibtiffReadsThem) {
  const GeometryCase& c = GetParam();
  const unsigned mask = (1u << c.bits) - 1;
  const GrayImage image = MakeImage(c.width, c.height, [&](int x, int y) {
    return (c.noisy ? Noise(x, y) : static_cast<unsigned>(x * 7 + y * 13)) & mask;
  });
  TempDir dir;
  const std::string path = dir / "image.tif";
  StoreImageFile(path.c_str(), c.width, c.height, c.bits, image, nullptr);
  const Bytes file = testutil::ReadFile(path);
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(file[0], 'I');
  EXPECT_EQ(file[1], 'I');
  EXPECT_EQ(file[2] | file[3] << 8, 42);

  const Directory d = ParseDirectory(file);
  EXPECT_EQ(d.order, (std::vector<unsigned>{256, 257, 258, 259, 262, 273, 277, 278, 279, 284}));
  const auto at = [&](unsigned tag) { return d.entries.at(tag); };
  EXPECT_EQ(at(256).type, c.width <= 65535 ? 3u : 4u);
  EXPECT_EQ(at(256).value, static_cast<std::uint32_t>(c.width));
  EXPECT_EQ(at(257).value, static_cast<std::uint32_t>(c.height));
  EXPECT_EQ(at(258).value, static_cast<std::uint32_t>(c.bits));
  EXPECT_EQ(at(259).value, 5u);
  EXPECT_EQ(at(262).value, c.bits == 1 ? 0u : 1u);
  EXPECT_EQ(at(277).value, 1u);
  EXPECT_EQ(at(278).type, 4u);
  EXPECT_EQ(at(278).value, c.rowsPerStrip);
  EXPECT_EQ(at(284).value, 1u);
  EXPECT_EQ(d.next, 0u);
  EXPECT_EQ(file.size(), d.offset + 2 + 12 * 10 + 4u);

  // Strips follow the header one after another, each padded to an even length with a zero byte;
  // with several, the offset and byte-count arrays lie between the strips and the directory.
  ASSERT_EQ(at(273).count, c.strips);
  ASSERT_EQ(at(279).count, c.strips);
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t s = 0; s < c.strips; ++s) {
    offsets.push_back(c.strips == 1 ? at(273).value : Le4(file, at(273).value + 4 * s));
    counts.push_back(c.strips == 1 ? at(279).value : Le4(file, at(279).value + 4 * s));
  }
  std::uint32_t expected = 8;
  for (std::uint32_t s = 0; s < c.strips; ++s) {
    EXPECT_EQ(offsets[s], expected) << "strip " << s;
    EXPECT_EQ(file.at(offsets[s]), 0x80) << "a strip opens with the clear code";
    expected += counts[s];
    if (counts[s] % 2) {
      EXPECT_EQ(file.at(expected++), 0) << "pad byte of strip " << s;
    }
  }
  if (c.strips > 1) {
    EXPECT_EQ(at(273).value, expected);
    EXPECT_EQ(at(279).value, expected + 4 * c.strips);
    expected += 8 * c.strips;
  }
  EXPECT_EQ(d.offset, expected);

  EXPECT_TRUE(SameSamples(ReadThroughLibtiff(path, dir), image));
}

INSTANTIATE_TEST_SUITE_P(Sif, Geometry, testing::ValuesIn(kGeometry), ByName());

TEST(Sif, DescriptionInsideTheEntryOrAtOffsetEight) {
  struct Case {
    const char* text;
    std::uint32_t count, value, firstStrip;
  };
  const Case cases[] = {
      {"abc", 4, 'a' | 'b' << 8 | 'c' << 16, 8},  // held in the entry, zero-filled
      {"abcd", 5, 8, 14},                         // odd length: one pad byte
      {"abcde", 6, 8, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const std::string path = dir / "text.tif";
    const GrayImage image = MakeImage(3, 2, [](int x, int y) { return x + 3 * y; });
    StoreImageFile(path.c_str(), 3, 2, 4, image, c.text);
    const Bytes file = testutil::ReadFile(path);
    const Directory d = ParseDirectory(file);
    EXPECT_EQ(d.order,
              (std::vector<unsigned>{256, 257, 258, 259, 262, 270, 273, 277, 278, 279, 284}));
    EXPECT_EQ(d.entries.at(270).type, 2u);
    EXPECT_EQ(d.entries.at(270).count, c.count);
    EXPECT_EQ(d.entries.at(270).value, c.value);
    EXPECT_EQ(d.entries.at(273).value, c.firstStrip);
    if (c.count > 4) {
      EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 8 + c.count),
                std::string(c.text) + '\0');
      if (c.count % 2) {
        EXPECT_EQ(file.at(8 + c.count), 0) << "pad byte";
      }
    }

    std::unique_ptr<char[]> text;
    ReadImageFile(path.c_str(), nullptr, nullptr, nullptr, nullptr, &text);
    EXPECT_STREQ(text.get(), c.text);
    EXPECT_TRUE(SameSamples(ReadThroughLibtiff(path, dir), image));
  }
}

// The codes of one strip, read at the widths a decoder uses: 9 bits after a clear code, one bit
// more once the decoder's next free code reaches 511, 1023 and 2047.
std::vector<unsigned> StripCodes(const Bytes& file, std::uint32_t offset, std::uint32_t count) {
  std::vector<unsigned> codes;
  std::uint64_t acc = 0;
  int have = 0;
  std::size_t pos = offset;
  unsigned width = 9, next = 258;
  bool afterClear = true;
  for (;;) {
    while (have < static_cast<int>(width)) {
      if (pos == offset + count) {
        ADD_FAILURE() << "strip ends without an end-of-information code";
        return codes;
      }
      acc = acc << 8 | file.at(pos++);
      have += 8;
    }
    have -= static_cast<int>(width);
    const unsigned code = static_cast<unsigned>(acc >> have) & ((1u << width) - 1);
    codes.push_back(code);
    if (code == 257) break;
    EXPECT_LE(code, afterClear ? 256u : next) << "code " << codes.size();
    if (code == 256) {
      width = 9, next = 258, afterClear = true;
    } else if (afterClear) {
      afterClear = false;
    } else if (++next == (1u << width) - 1 && width < 12) {
      ++width;
    }
  }
  EXPECT_EQ(pos, offset + count) << "bytes after the end-of-information code";
  EXPECT_EQ(acc & ((std::uint64_t{1} << have) - 1), 0u) << "the last byte is zero-filled below";
  return codes;
}

TEST(Sif, FullTableIsClearedAt4094) {
  // One strip of 8 KiB of noise: far more new strings than the table holds.
  const GrayImage image = MakeImage(256, 16, [](int x, int y) { return Noise(x, y) & 0xFFFF; });
  TempDir dir;
  const std::string path = dir / "noise.tif";
  StoreImageFile(path.c_str(), 256, 16, 16, image, nullptr);
  const Bytes file = testutil::ReadFile(path);
  const Directory d = ParseDirectory(file);
  ASSERT_EQ(d.entries.at(273).count, 1u);
  const std::vector<unsigned> codes =
      StripCodes(file, d.entries.at(273).value, d.entries.at(279).value);

  // After a clear, codes 258 to 4093 are assigned by the next 3836 codes; the 3837th new string
  // finds the table full: its prefix code goes out, then the clear code, in 12 bits.
  std::vector<std::size_t> clears;
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i] == 256) clears.push_back(i);
  ASSERT_GE(clears.size(), 2u);
  EXPECT_EQ(clears[0], 0u);
  for (std::size_t k = 1; k < clears.size(); ++k) EXPECT_EQ(clears[k] - clears[k - 1] - 1, 3837u);
  EXPECT_TRUE(SameSamples(ReadThroughLibtiff(path, dir), image));
  EXPECT_TRUE(SameSamples(ReadTiff(path), image));
}

TEST(Sif, LastCodeWidensTheEndOfInformation) {
  // 254 distinct pairs: the strip's last string assigns code 511, so the end-of-information code
  // goes out in 10 bits, as a decoder that has just added that entry reads it.
  const GrayImage image = MakeImage(254, 1, [](int x, int) { return x; });
  TempDir dir;
  const std::string path = dir / "ramp.tif";
  StoreImageFile(path.c_str(), 254, 1, 8, image, nullptr);
  const Bytes file = testutil::ReadFile(path);
  const Directory d = ParseDirectory(file);
  std::vector<unsigned> expected{256};
  for (unsigned v = 0; v < 254; ++v) expected.push_back(v);
  expected.push_back(257);
  EXPECT_EQ(StripCodes(file, d.entries.at(273).value, d.entries.at(279).value), expected);
}

TEST(Sif, IncompleteFileIsNotReportedAsStored) {
  const GrayImage image = MakeImage(64, 64, [](int x, int y) { return Noise(x, y) & 0xFF; });
  EXPECT_EXIT(StoreImageFile("/dev/full", 64, 64, 8, image, nullptr), testing::ExitedWithCode(1),
              Exact("/dev/full : file not stored.\n"));
  TempDir dir;
  const std::string missing = dir / "no-such-dir/out.tif";
  EXPECT_EXIT(StoreImageFile(missing.c_str(), 64, 64, 8, image, nullptr),
              testing::ExitedWithCode(1), Exact(missing + " : file not stored.\n"));
}

TEST(Sif, EmptyImageIsRefusedBeforeTheFileIsCreated) {
  TempDir dir;
  const std::string path = dir / "empty.tif";
  const GrayImage image = MakeImage(1, 1, [](int, int) { return 0; });
  EXPECT_EXIT(StoreImageFile(path.c_str(), 0, 1, 8, image, nullptr), testing::ExitedWithCode(1),
              Exact(path + " : file not stored.\n"));
  EXPECT_EXIT(StoreImageFile(path.c_str(), 1, 0, 8, image, nullptr), testing::ExitedWithCode(1),
              Exact(path + " : file not stored.\n"));
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

}  // namespace
