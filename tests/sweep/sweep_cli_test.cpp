// dravik_sweep and dravik_phase on the command line: the checks in their order with their
// messages, the names with layer and centre, the output lines, the stored sinogram, and views
// whose row lies off the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "projset.h"
#include "rif_f.h"

using namespace testutil;

namespace {

// One command line that must be refused. The name goes into the failure trace, and err is the
// whole text expected on stderr, compared exactly.
struct Case {
  const char* name;
  std::vector<std::string> args;  // after RI/ NF
  std::string err;
};

// Runs the programs on the projection set proj, with out as the place for results. The cases below
// fit a set of 16 columns and 12 rows: the last centre 10 + 2 * 2.5 = 15 is refused as width - 1,
// and layer 12 as H.
class SweepCli : public testing::Test, protected DriverDirs {
 protected:
  // Out must be empty when this is called, since the check after the loop looks at the whole
  // directory and not at what one run added.
  void Check(const char* program, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The first two arguments are fixed here, so a case's list starts at the top margin: 9
      // entries make the 11 arguments of the first usage case.
      std::vector<std::string> args{proj, "-"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      RunResult r = testutil::Run(Bin(program), args);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
    }
    // A refused run must leave no file behind, neither the sinogram nor a slice.
    EXPECT_TRUE(FileNames(out).empty());
  }
};

// Several cases break two rules at once, and the message tells which check comes first. Reordering
// the checks in the program therefore fails here even if each check still works.
TEST_F(SweepCli, SweepChecksInOrder) {
  const std::string usage =
      "usage : dravik_sweep RI/ NF top left right layer Dr RC_base step count {Dz} RA0 STG/\n";
  const std::string range = "bad range of rotation center.\n";
  // The list without Dz has 12 arguments and the one with Dz has 13. In "top" the margin 12 equals
  // the height while 9 + 9 also exceeds the width, so the top margin must be tested first. In
  // "side" 9 + 7 = 16 leaves no column. "Range before Dz" pairs a last centre of 15 with Dz 99. A
  // displacement of 12 rows is too large in either direction, and layer 14 with Dz 2 still ends at
  // row 12, just off the image.
  Check(
      "dravik_sweep",
      {
          {"11 arguments", {"0", "0", "0", "3", "1", "7", "0.5", "2", "0"}, usage},
          {"15 arguments",
           {"0", "0", "0", "3", "1", "7", "0.5", "2", "0", "0", out, "x", "y"},
           usage},
          {"top", {"12", "9", "9", "3", "1", "7", "0.5", "2", "0", out}, "bad top margin.\n"},
          {"side", {"0", "9", "7", "3", "1", "7", "0.5", "2", "0", out}, "bad side margin.\n"},
          {"Dr",
           {"0", "0", "0", "3", "0", "0", "0.5", "2", "0", out},
           "bad horizontal interval of detectors on raw image.\n"},
          {"RC_base", {"0", "0", "0", "3", "1", "0", "0.5", "2", "0", out}, range},
          {"step", {"0", "0", "0", "3", "1", "7", "0", "2", "0", out}, range},
          {"count", {"0", "0", "0", "3", "1", "7", "0.5", "0", "0", out}, range},
          {"last centre = width - 1", {"0", "0", "0", "3", "1", "10", "2.5", "3", "0", out}, range},
          {"range before Dz", {"0", "0", "0", "3", "1", "10", "2.5", "3", "99", "0", out}, range},
          {"Dz",
           {"0", "0", "0", "3", "1", "7", "0.5", "2", "-12", "0", out},
           "too large vertical displacement.\n"},
          {"Dz before layer",
           {"0", "0", "0", "-1", "1", "7", "0.5", "2", "12", "0", out},
           "too large vertical displacement.\n"},
          {"layer < 0",
           {"0", "0", "0", "-1", "1", "7", "0.5", "2", "0", out},
           "bad slice position.\n"},
          {"layer = H",
           {"0", "0", "0", "12", "1", "7", "0.5", "2", "0", out},
           "bad slice position.\n"},
          {"layer = H with Dz",
           {"0", "0", "0", "14", "1", "7", "0.5", "2", "2", "0", out},
           "bad slice position.\n"},
      });
}

// SDD and Dp take the place of Dr, so these lists are one longer than those of dravik_sweep: 13
// arguments, or 14 with Dz.
TEST_F(SweepCli, PhaseChecksInOrder) {
  const std::string usage =
      "usage :\ndravik_phase RR/ NF top left right layer SDD {-}Dp RC_base step count {Dz} RA0 "
      "STG/\n";
  const std::string pitch = "bad interval of detectors on refraction profile.\n";
  // Dp may be negative, so its size is what counts: 5e-10 is refused with either sign. "SDD before
  // Dp" sets both to 0 to fix their order.
  Check("dravik_phase",
        {
            {"12 arguments", {"0", "0", "0", "3", "1", "1", "7", "0.5", "2", "0"}, usage},
            {"16 arguments",
             {"0", "0", "0", "3", "1", "1", "7", "0.5", "2", "0", "0", out, "x", "y"},
             usage},
            {"SDD before Dp",
             {"0", "0", "0", "3", "0", "0", "7", "0.5", "2", "0", out},
             "bad sample-detector distance.\n"},
            {"Dp 0", {"0", "0", "0", "3", "1", "0", "7", "0.5", "2", "0", out}, pitch},
            {"Dp 5e-10", {"0", "0", "0", "3", "1", "5e-10", "7", "0.5", "2", "0", out}, pitch},
            {"Dp -5e-10", {"0", "0", "0", "3", "1", "-5e-10", "7", "0.5", "2", "0", out}, pitch},
            {"RC_base",
             {"0", "0", "0", "3", "1", "1", "-7", "0.5", "2", "0", out},
             "bad range of rotation center.\n"},
            {"layer",
             {"0", "0", "0", "12", "1", "1", "7", "0.5", "2", "0", out},
             "bad slice position.\n"},
        });
  // The smallest pitch tested as valid, in both signs. These runs store files in out, so they have
  // to follow Check, which expects it empty.
  for (const char* dp : {"1e-9", "-1e-9"}) {
    RunResult r = testutil::Run(
        Bin("dravik_phase"), {proj, "-", "0", "2", "2", "3", "1", dp, "7", "0.5", "1", "0", out});
    EXPECT_EQ(r.status, 0) << dp << r.err;
  }
}

TEST_F(SweepCli, NamesLinesAndTheStoredSinogram) {
  // Distinct rows per view: with no margins the sinogram holds the loaded rows unchanged.
  const std::string set = dir / "rows";
  // Columns stay below 100 and rows below 10, so a value names its view, row and column: 2304 is
  // view 2, row 3, column 4.
  MakeSet(set, 5, 11, 8, [](int v, int row, int k) {
    return static_cast<std::uint32_t>(1000 * v + 100 * row + k);
  });
  RunResult r = testutil::Run(Bin("dravik_sweep"),
                              {set, "-", "0", "0", "0", "3", "1", "4.5", "0.5", "3", "0", out});
  ASSERT_EQ(r.status, 0) << r.err;
  // Three centres from 4.5 in steps of 0.5 give three slices beside the sinogram. The centre is
  // written with one decimal even when it is whole, as in 5.0.
  EXPECT_EQ(FileNames(out),
            (std::vector<std::string>{"3.tif", "3_4.5.tif", "3_5.0.tif", "3_5.5.tif"}));
  FloatImage sino;
  int w = 0, h = 0;
  ReadImageFile_Float((out + "/3.tif").c_str(), &w, &h, &sino, nullptr);
  // The size has to be right before the loops index the image, hence assertions here.
  ASSERT_EQ(w, 11);
  ASSERT_EQ(h, 5);
  for (int v = 0; v < 5; ++v)
    for (int k = 0; k < 11; ++k)
      EXPECT_EQ(sino[static_cast<std::size_t>(v)][k], 1000 * v + 300 + k);
  // One line per stored image: the sinogram first, then layer, centre and the value range.
  std::vector<std::string> lines;
  // Text after the last newline would not be collected, so a line counts only when it is
  // terminated.
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u);
  // Row 3 runs from 300 in view 0, column 0 to 4000 + 300 + 10 = 4310 in view 4, column 10.
  EXPECT_EQ(lines[0], "3\t300.000000\t4310.000000");
  // Finding the text at position 0 means the line starts with it. The value range of a slice comes
  // from the reconstruction and is left open.
  EXPECT_EQ(lines[1].rfind("3\t4.500000\t", 0), 0u) << lines[1];
  EXPECT_EQ(lines[3].rfind("3\t5.500000\t", 0), 0u) << lines[3];
}

// Centres must stay below width - 1. With 11 columns that is below 10, so one integer digit is
// enough; with 1002 columns 1000 is allowed, so 99.5 is padded to four digits.
TEST_F(SweepCli, CentreFieldWidthAndCountOne) {
  struct Width {
    int width;
    const char* rc;
    const char* name;
  } widths[] = {{11, "5", "0_5.0.tif"}, {1002, "99.5", "0_0099.5.tif"}};
  for (const Width& c : widths) {
    SCOPED_TRACE(c.name);
    std::string leaf = "w";
    leaf += std::to_string(c.width);
    // A separate output directory per width keeps the file list below to the two files of that
    // run.
    const std::string set = dir / leaf, target = set + "-out";
    MakeSet(set, 2, c.width, 1);
    mkdir(target.c_str(), 0755);
    RunResult r = testutil::Run(Bin("dravik_sweep"),
                                {set, "-", "0", "0", "0", "0", "1", c.rc, "1", "1", "0", target});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(FileNames(target), (std::vector<std::string>{"0.tif", c.name}));
  }
}

TEST_F(SweepCli, LayerBelowTheImageReadsOnlyTheViewsThatReachIt) {
  // Dz = 4 over 8 views, layer 13 of a 12-row image: views 0-3 would use rows 13, 13, 12, 12
  // (off the image, zero lines, files not opened), views 4-7 rows 11, 11, 10, 10.
  const std::string set = dir / "dz";
  MakeSet(set, 8, 6, 12, [](int v, int row, int k) {
    return static_cast<std::uint32_t>(1000 * v + 100 * row + k);
  });
  // A 5 x 5 image of ones does not fit the 6 x 12 set. View 0 lies off the image, so the run must
  // still succeed and its line must stay zero.
  WriteFile(set + "/v000.tif", GreyImage(5, 5, 16, std::vector<std::uint32_t>(25, 1)).Build());
  // Layer 13 is accepted although the image has 12 rows, because Dz = 4 brings the later views
  // back onto it.
  RunResult r = testutil::Run(Bin("dravik_sweep"),
                              {set, "-", "0", "0", "0", "13", "1", "2.5", "1", "1", "4", "0", out});
  ASSERT_EQ(r.status, 0) << r.err;
  FloatImage sino;
  ReadImageFile_Float((out + "/13.tif").c_str(), nullptr, nullptr, &sino, nullptr);
  // The row used by each view, -1 for a line of zeros. View 4 uses row 11, so its samples are 4000
  // + 1100 + k.
  const int rows[8] = {-1, -1, -1, -1, 11, 11, 10, 10};
  for (int v = 0; v < 8; ++v)
    for (int k = 0; k < 6; ++k)
      EXPECT_EQ(sino[static_cast<std::size_t>(v)][k],
                rows[v] < 0 ? 0.0f : static_cast<float>(1000 * v + 100 * rows[v] + k))
          << v;
}

}  // namespace
