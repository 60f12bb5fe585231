// The tesselo program: arguments and messages, mosaics as libtiff reads them, depth choice,
// children written by libtiff in every form it offers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sif.h"
#include "tesselo_fixtures.h"
#include "test_util.h"

using namespace tesselo_test;
using testutil::Bytes;
using testutil::TempDir;

namespace {

// A child image to generate. The same values later give the samples expected in the parent, so no
// pixel data has to be stored in the tables.
struct Child {
  int width, height, bits;
  unsigned base;  // samples are base + a small pattern, within bits
};

// The different weights of x and y make swapped axes show up. Values wrap at the depth: with base
// 0 and 4 bits, the sample at (3, 2) is 9 + 10 + 6 = 25, kept as 9.
unsigned ChildSample(const Child& c, int x, int y) {
  const unsigned mask = (1u << c.bits) - 1;
  return (c.base + static_cast<unsigned>(x * 3 + y * 5 + (x * y) % 7)) & mask;
}

// Stores the child as an uncompressed little-endian file written by libtiff.
std::string MakeChild(const TempDir& dir, const std::string& name, const Child& c) {
  // Both files stay in dir, so the names given for children of one test must differ.
  const std::string lzw = dir / (name + ".ours.tif"), plain = dir / name;
  StoreImageFile(lzw.c_str(), c.width, c.height, c.bits,
                 MakeImage(c.width, c.height, [&](int x, int y) { return ChildSample(c, x, y); }),
                 nullptr);
  Tiffcp("-c none", lzw, plain);
  return plain;
}

testutil::RunResult Tesselo(const std::vector<std::string>& args) {
  return testutil::Run(testutil::Bin("tesselo"), args);
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The sample 5 would fit in 4 bits, but the fill value 200 needs 8. It counts towards the depth
// even though this parent has no pixel to fill.
TEST(Tesselo, OnePixelParentByteForByte) {
  TempDir dir;
  const std::string child = MakeChild(dir, "five.tif", {1, 1, 8, 5});
  const std::string parent = dir / "parent.tif";
  const auto r = Tesselo({"1", "1", "0", "0", "200", parent, child});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");

  Bytes expected{'I', 'I'};
  testutil::Put2(expected, 42);
  // The directory offset: 8 header bytes plus the 4 bytes of the strip.
  testutil::Put4(expected, 12);
  // Codes 256, 5 and 257 give the bits 100000000 000000101 100000001. These 27 bits are filled up
  // with five zeros to four bytes.
  for (int b : {0x80, 0x01, 0x60, 0x20})
    expected.push_back(static_cast<std::uint8_t>(b));  // clear, 5, end: 9 bits each
  testutil::Put2(expected, 10);
  // Each row is tag, type, count and value, with type 3 for SHORT and 4 for LONG. The strip offset
  // is 8 and its byte count 4, matching the bytes above.
  const std::uint32_t entries[10][4] = {
      {256, 3, 1, 1}, {257, 3, 1, 1}, {258, 3, 1, 8},    {259, 3, 1, 5}, {262, 3, 1, 1},
      {273, 4, 1, 8}, {277, 3, 1, 1}, {278, 4, 1, 8192}, {279, 4, 1, 4}, {284, 3, 1, 1}};
  for (const auto& e : entries) {
    testutil::Put2(expected, e[0]);
    testutil::Put2(expected, e[1]);
    testutil::Put4(expected, e[2]);
    testutil::Put4(expected, e[3]);
  }
  // A next-directory offset of zero ends the file's chain of directories.
  testutil::Put4(expected, 0);
  // 8 header, 4 strip, 2 count, 120 entry and 4 end bytes. This catches a slip in the expected
  // bytes before they are compared with the file.
  ASSERT_EQ(expected.size(), 138u);
  EXPECT_EQ(testutil::ReadFile(parent), expected);
}

struct Placed {
  const char* arg;  // "-" for an empty cell, "" for a path that must never be read
  Child child;
  int left, top;  // where it must land; -1 when it must not appear
};

// One run of the program: its five leading arguments, the children in argument order, and the
// parent's expected size, depth and warning.
struct MosaicCase {
  const char* name;
  std::vector<std::string> grid;  // Nx Ny Sx Sy PV
  std::vector<Placed> children;
  int W, H, bits;
  bool warning;
};

// A positive spacing also surrounds the mosaic, a negative one lies only between cells: 10 + 100 +
// 10 + 100 + 10 = 230 across, 50 + 5 + 50 = 105 down. Positive Nx fills column by column, negative
// Nx row by row, and with negative Ny the first row is the bottom one. A column is as wide as its
// widest child and smaller ones are centred, rounding down: 97 in 100 starts at 1. Missing
// children leave fill value.
const MosaicCase kMosaics[] = {
    {"margins across, gaps only down",
     {"2", "2", "10", "-5", "0"},
     {{"a", {100, 50, 8, 1}, 10, 0},
      {"b", {100, 50, 8, 60}, 10, 55},
      {"c", {100, 50, 8, 120}, 120, 0},
      {"d", {100, 50, 8, 180}, 120, 55}},
     230,
     105,
     8,
     false},
    {"narrower child centred",
     {"1", "2", "0", "0", "7"},
     {{"a", {100, 10, 8, 20}, 0, 0}, {"b", {97, 10, 8, 90}, 1, 10}},
     100,
     20,
     8,
     false},
    {"row by row from the bottom, empty cell, -0 gaps",
     {"-2", "-2", "-0", "-0", "3"},
     {{"a", {4, 3, 4, 0}, 0, 3},
      {"-", {}, -1, -1},
      {"c", {5, 2, 12, 1000}, 0, 0},
      {"d", {3, 3, 1, 0}, 5, 0}},
     8,
     6,
     16,
     false},
    {"row by row from the top",
     {"-2", "1", "1", "1", "2"},
     {{"a", {3, 2, 2, 0}, 1, 1}, {"b", {2, 2, 2, 1}, 5, 1}},
     8,
     4,
     2,
     false},
    {"three children for four cells",
     {"2", "2", "0", "0", "9"},
     {{"a", {3, 3, 8, 30}, 0, 0}, {"b", {3, 3, 8, 60}, 0, 3}, {"c", {2, 3, 8, 90}, 3, 0}},
     5,
     6,
     8,
     true},
    // The fifth argument is never read: it names no file.
    {"five children for four cells",
     {"2", "2", "0", "0", "9"},
     {{"a", {3, 3, 8, 30}, 0, 0},
      {"b", {3, 3, 8, 60}, 0, 3},
      {"c", {2, 3, 8, 90}, 3, 0},
      {"d", {2, 3, 8, 120}, 3, 3},
      {"", {}, -1, -1}},
     5,
     6,
     8,
     true},
};

// gtest finds this overload by argument type and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const MosaicCase& c, std::ostream* os) { *os << c.name; }
class Mosaic : public testing::TestWithParam<MosaicCase> {};

TEST_P(Mosaic, AsLibtiffReadsIt) {
  const MosaicCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args = c.grid;
  const std::string parent = dir / "parent.tif";
  args.push_back(parent);
  for (const Placed& p : c.children) {
    const std::string arg = p.arg;
    // The path for an empty arg belongs to a file that is never created, so it marks a child the
    // program must not try to open.
    args.push_back(arg == "-"    ? arg
                   : arg.empty() ? dir / "never-read.tif"
                                 : MakeChild(dir, arg + ".tif", p.child));
  }
  const auto r = Tesselo(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // A wrong number of children is reported but does not stop the run: the status is still 0 and
  // the parent is stored.
  EXPECT_EQ(r.err, c.warning ? "number of images not match (warning).\n" : "");
  EXPECT_EQ(r.out, "");

  const unsigned pv = static_cast<unsigned>(std::stoi(c.grid[4]));
  // The parent starts as all fill value and the children are laid over it, so margins, gaps and
  // empty cells are compared as well.
  GrayImage expected = MakeImage(c.W, c.H, [&](int, int) { return pv; });
  for (const Placed& p : c.children) {
    // Empty cells and surplus arguments have no place in the parent.
    if (p.left < 0) continue;
    for (int y = 0; y < p.child.height; ++y)
      for (int x = 0; x < p.child.width; ++x)
        expected[static_cast<std::size_t>(p.top + y)][p.left + x] =
            static_cast<std::uint16_t>(ChildSample(p.child, x, y));
  }
  int bits = 0;
  // The uncompressed copy keeps the parent's depth, so bits can be checked on it.
  EXPECT_TRUE(SameSamples(ReadThroughLibtiff(parent, dir, &bits), expected));
  EXPECT_EQ(bits, c.bits);
}

INSTANTIATE_TEST_SUITE_P(Tesselo, Mosaic, testing::ValuesIn(kMosaics), ByName());

// The depth must hold both the largest sample and the fill value: 200 with PV 300 needs 16 bits.
// The results are 1, 2, 4, 8 or 16, so 256 goes straight from 8 to 16.
TEST(Tesselo, SmallestSufficientDepth) {
  struct Case {
    unsigned largest, pv;
    int bits;
  };
  const Case cases[] = {{200, 0, 8}, {200, 300, 16}, {1, 0, 1},  {1, 1, 1},   {0, 65535, 16},
                        {3, 0, 2},   {15, 2, 4},     {16, 0, 8}, {255, 0, 8}, {256, 0, 16}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "largest " << c.largest << " PV " << c.pv);
    const std::string child = dir / "child.tif", parent = dir / "parent.tif";
    // The child is always stored with 16 bits, so the parent's depth has to follow from the sample
    // values and not from the child's file.
    StoreImageFile(child.c_str(), 2, 1, 16,
                   MakeImage(2, 1, [&](int x, int) { return x ? c.largest : 0; }), nullptr);
    const auto r = Tesselo({"1", "1", "1", "0", std::to_string(c.pv), parent, child});
    ASSERT_EQ(r.status, 0) << r.err;
    int bits = 0;
    const GrayImage image = ReadTiff(parent, &bits);
    EXPECT_EQ(bits, c.bits);
    // Sx = 1 puts a fill column on either side of the two samples, so the row is PV, 0, largest,
    // PV and the largest sample sits at index 2.
    EXPECT_EQ(image[0][2], c.largest);
  }
}

TEST(Tesselo, ChildrenInEveryFormLibtiffWrites) {
  // Four children of 4, 8, 12 and 16 bits; the parent from their uncompressed originals is the
  // reference for every other form. Differencing applies to 8 and 16 bits only.
  TempDir dir;
  const Child children[] = {
      {13, 9, 4, 3}, {21, 17, 8, 100}, {11, 12, 12, 3000}, {19, 23, 16, 40000}};
  std::vector<std::string> originals;
  for (int i = 0; i < 4; ++i)
    originals.push_back(MakeChild(dir, "child" + std::to_string(i) + ".tif", children[i]));
  // Grid, spacing and fill value are the same for all calls, so two parents can differ only
  // through the files given as children.
  const auto run = [&](const std::vector<std::string>& paths, const std::string& parent) {
    std::vector<std::string> args{"2", "2", "3", "-2", "17", parent};
    args.insert(args.end(), paths.begin(), paths.end());
    const auto r = Tesselo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  };
  const std::string reference = dir / "reference.tif";
  run(originals, reference);

  struct Form {
    const char* options;
    bool packedToo;  // also for the 4- and 12-bit children
  };
  // The options vary compression, byte order (-B), rows per strip (-r) and bit order within bytes
  // (-f). The suffix :2 selects horizontal differencing.
  const Form forms[] = {
      {"-c lzw", true},         {"-c packbits", true},  {"-c lzw:2", false},
      {"-c none -B", true},     {"-c lzw -B", true},    {"-c lzw:2 -B", false},
      {"-c packbits -B", true}, {"-c none -r 2", true}, {"-c lzw -f lsb2msb", true}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.options);
    std::vector<std::string> variants;
    for (int i = 0; i < 4; ++i) {
      // A child of 4 or 12 bits goes in as its original here. The mosaic then still has four
      // children and can be compared with the same reference.
      if (!f.packedToo && children[i].bits % 8) {
        variants.push_back(originals[i]);
        continue;
      }
      variants.push_back(dir / ("variant" + std::to_string(i) + ".tif"));
      Tiffcp(f.options, originals[i], variants.back());
    }
    const std::string parent = dir / "parent.tif";
    run(variants, parent);
    // Whole files are compared, not just samples: the way a child is stored must leave no trace in
    // the parent.
    EXPECT_EQ(testutil::ReadFile(parent), testutil::ReadFile(reference));
  }
}

TEST(Tesselo, Messages) {
  TempDir dir;
  const std::string child = MakeChild(dir, "child.tif", {2, 2, 8, 1});
  const std::string parent = dir / "parent.tif", missing = dir / "missing.tif";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = "usage : tesselo Nx Ny Sx Sy PV parent children\n";
  const std::string warning = "number of images not match (warning).\n";
  // Cases with two faults fix the order: the argument count comes before a bad Nx, and the warning
  // before the bad fill value. A word such as "two" is refused like 0. With one row, Sy = -4 has
  // no gap to fill, so the mosaic of empty cells has no size. The missing second child is reported
  // by its own path.
  const Case cases[] = {
      {{"1", "1", "0", "0", "0", parent}, usage},
      {{"0", "1", "0", "0", "0", parent}, usage},
      {{"0", "1", "0", "0", "0", parent, child}, "bad number of images.\n"},
      {{"-0", "1", "0", "0", "0", parent, child}, "bad number of images.\n"},
      {{"two", "1", "0", "0", "0", parent, child}, "bad number of images.\n"},
      {{"1", "0", "0", "0", "0", parent, child}, "bad number of images.\n"},
      {{"1", "1", "0", "0", "70000", parent, child}, "bad pixel value for space filling.\n"},
      {{"1", "1", "0", "0", "-1", parent, child}, "bad pixel value for space filling.\n"},
      {{"1", "1", "0", "0", "-1", parent, child, child},
       warning + "bad pixel value for space filling.\n"},
      {{"1", "2", "0", "0", "0", parent, child, missing}, missing + " : file not found.\n"},
      // Every cell empty and no spacing: there is no parent to store.
      {{"2", "1", "-0", "-4", "0", parent, "-", "-"}, "empty parent image.\n"},
      {{"1", "1", "0", "0", "0", parent, "-"}, "empty parent image.\n"},
      {{"1", "1", "0", "0", "0", "/dev/full", child}, "/dev/full : file not stored.\n"},
      {{"1", "1", "0", "0", "0", dir / "no-such-dir/parent.tif", child},
       dir / "no-such-dir/parent.tif : file not stored.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tesselo(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // A refused run must not leave a parent. The successful run below creates this file, so it has
    // to come after the loop.
    EXPECT_FALSE(Exists(parent));
  }
  // Empty cells with spacing still make a parent, all fill value.
  const auto r = Tesselo({"2", "1", "1", "2", "5", parent, "-", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The cells have no size of their own: three margins of 1 give the width 3 and two of 2 the
  // height 4.
  EXPECT_TRUE(
      SameSamples(ReadThroughLibtiff(parent, dir), MakeImage(3, 4, [](int, int) { return 5; })));
}

}  // namespace
