// dravik's command line: the argument forms, the checks in their order with their messages, the
// slice names and the output lines, CBP_THREADS, and a target directory with a per-cent sign.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "projset.h"
#include "rif_f.h"

using namespace testutil;

namespace {

RunResult Dravik(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return Run(Bin("dravik"), args, "", env);
}

// The tests take the projection set from proj and store into out. The cases below fit a set of 16
// columns and 12 rows.
class DravikCli : public testing::Test, protected DriverDirs {};

TEST_F(DravikCli, ChecksInOrderWithTheirMessages) {
  const std::string usage =
      "usage : dravik RI/ NF top left right {layer1 layer2} Dr RC {Dz} RA0 TG/\n";
  struct Case {
    const char* name;
    // Seven words are the shortest form; {Dz} adds one and {layer1 layer2} two, so the number of
    // words decides what each one means. With 10 words both are present.
    std::vector<std::string> args;  // after RI/ NF
    std::string err;
  } cases[] = {
      {"6 after", {"0", "0", "0", "1", "7", "0"}, usage},
      {"12 after", {"0", "0", "0", "0", "1", "1", "7", "0", "0", "x", "y", "z"}, usage},
      {"top = height", {"12", "0", "0", "1", "7", "0", out}, "bad top margin.\n"},
      {"top before side", {"12", "8", "8", "1", "7", "0", out}, "bad top margin.\n"},
      {"side = width", {"0", "8", "8", "1", "7", "0", out}, "bad side margin.\n"},
      {"Dr 0",
       {"0", "0", "0", "0", "7", "0", out},
       "bad horizontal interval of detectors on raw image.\n"},
      {"Dr text",
       {"0", "0", "0", "abc", "7", "0", out},
       "bad horizontal interval of detectors on raw image.\n"},
      {"Dr before RC",
       {"0", "0", "0", "1e-10", "0", "0", out},
       "bad horizontal interval of detectors on raw image.\n"},
      {"RC 0",
       {"0", "0", "0", "1", "0", "0", out},
       "bad rotation center (used as origin of detector array).\n"},
      {"RC width-1",
       {"0", "0", "0", "1", "15", "0", out},
       "bad rotation center (used as origin of detector array).\n"},
      {"Dz = height",
       {"0", "0", "0", "1", "7", "12", "0", out},
       "too large vertical displacement.\n"},
      {"Dz = -11.5",
       {"0", "0", "0", "1", "7", "-11.5", "0", out},
       "too large vertical displacement.\n"},
      {"layer1 < 0", {"0", "0", "0", "-1", "3", "1", "7", "0", out}, "bad slice range.\n"},
      {"layer2 < layer1", {"0", "0", "0", "4", "3", "1", "7", "0", out}, "bad slice range.\n"},
      {"layer2 = H", {"0", "0", "0", "0", "12", "1", "7", "0", out}, "bad slice range.\n"},
      {"layer2 = H with Dz",
       {"0", "0", "0", "0", "14", "1", "7", "2", "0", out},
       "bad slice range.\n"},
      {"Dz before range",
       {"0", "0", "0", "0", "99", "1", "7", "12", "0", out},
       "too large vertical displacement.\n"},
  };
  // Some cases hold two errors at once, and the message shows which check comes first: "Dr before
  // RC" has a bad Dr and RC 0 and must name Dr. In "layer2 = H with Dz" the displacement of 2
  // makes 12 + 2 = 14 slice positions, 0 to 13, so 14 is the first index refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{proj, "-"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Dravik(args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  // All the cases share this target, so one look after the loop shows that no refused command
  // stored anything.
  EXPECT_TRUE(FileNames(out).empty());
  // Fewer than 9 arguments after the program: the usage, before the directory is looked at.
  RunResult r = Dravik({"/no/such/dir", "-", "0", "0", "0", "1", "7", "0"});
  EXPECT_EQ(r.err, usage);
  EXPECT_EQ(r.status, 1);
}

TEST_F(DravikCli, ViewCountsAndThreads) {
  // One view with the default two workers, and CBP_THREADS that the engine refuses.
  const std::string two = dir / "two";
  // The set has a single view and is otherwise like proj, so the refusal comes from the number of
  // views against the workers.
  MakeSet(two, 1, 16, 12);
  const std::string bad = "bad number of CBP_THREADS.\n";
  EXPECT_EQ(Dravik({two, "-", "0", "0", "0", "1", "7", "0", out}).err, bad);
  // Zero, text and too large a number get the same message. For this set 5 is too many, while 4 is
  // accepted below.
  for (const char* k : {"0", "abc", "5"}) {
    SCOPED_TRACE(k);
    RunResult r = Dravik({proj, "-", "0", "0", "0", "0", "0", "1", "7", "0", out},
                         {std::string("CBP_THREADS=") + k});
    EXPECT_EQ(r.err, bad);
    EXPECT_EQ(r.status, 1);
  }
  for (const char* k : {"CBP_THREADS", "CBP_THREADS=1", "CBP_THREADS=4"}) {
    SCOPED_TRACE(k);
    // Layers 0 to 0 ask for one slice, so one output line is expected whatever the number of
    // workers.
    RunResult r = Dravik({proj, "-", "0", "2", "2", "0", "0", "1", "7", "0", out}, {k});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0\t0.000000\t0.000000\n");  // air only: every value is 0
  }
}

TEST_F(DravikCli, ViewOfAnotherSizeIsRefusedBeforeAnySlice) {
  // Replaces one view of the set by an image of the same width with 13 rows instead of 12, so only
  // the height differs.
  WriteFile(proj + "/v002.tif",
            GreyImage(16, 13, 16, std::vector<std::uint32_t>(16 * 13, 1000)).Build());
  RunResult r = Dravik({proj, "-", "0", "0", "0", "1", "7", "0", out});
  EXPECT_EQ(r.err, "image size not match.\n");
  EXPECT_EQ(r.status, 1);
  // An empty target shows that the sizes are compared before the first slice is stored, not while
  // slices are being made.
  EXPECT_TRUE(FileNames(out).empty());
}

TEST_F(DravikCli, SliceNamesAndOutputLines) {
  // Lines: index, tab, minimum, tab, maximum of the stored slice, in slice order.
  RunResult r = Dravik({proj, "-", "0", "2", "2", "1", "7", "0", out});
  // Stops here on failure, since the checks below read a slice that the run must have stored.
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += std::to_string(i) + "\t0.000000\t0.000000\n";
  EXPECT_EQ(r.out, expected);
  // No layers were given, so all 12 positions are stored. The largest index, 11, has two digits,
  // and smaller ones are padded to match.
  EXPECT_EQ(FileNames(out),
            (std::vector<std::string>{"00.tif", "01.tif", "02.tif", "03.tif", "04.tif", "05.tif",
                                      "06.tif", "07.tif", "08.tif", "09.tif", "10.tif", "11.tif"}));
  int w = 0, h = 0;
  std::unique_ptr<char[]> desc;
  FloatImage slice;
  EXPECT_EQ(ReadImageFile_Float((out + "/07.tif").c_str(), &w, &h, &slice, &desc), 0);
  EXPECT_EQ(w, 16);
  EXPECT_EQ(h, 16);
  // The description stored in the image holds the same minimum and maximum, in the same format, as
  // the slice's output line after the index.
  EXPECT_STREQ(desc.get(), "0.000000\t0.000000");

  // The width of the name follows the largest index, H - 1, and a fractional Dz adds a whole
  // position. Height 10 gives indices up to 9 and "9.tif"; with Dz 0.3 H is 11, so layer 10 exists
  // and takes two digits. Likewise 1000 positions give "007.tif" and 1001 give "0007.tif".
  struct Width {
    int height;
    const char* dz;
    const char* layer;
    const char* name;
  } widths[] = {
      {10, "0", "9", "9.tif"},
      {10, "0.3", "10", "10.tif"},  // H = 10 and 11
      {1000, "0", "7", "007.tif"},
      {1000, "0.2", "7", "0007.tif"},  // H = 1000 and 1001
  };
  for (const Width& c : widths) {
    SCOPED_TRACE(c.name);
    // Height and Dz both go into the directory's name, so every case has a target of its own; a
    // file left by another case would break the comparison with a single name.
    std::string leaf = "h";
    leaf += std::to_string(c.height);
    leaf += c.dz;
    const std::string set = dir / leaf, target = set + "-out";
    // Two views are enough for the default two workers, and 4 columns keep the set with 1000 rows
    // small. RC 1.5 below is the middle of those columns.
    if (!std::filesystem::exists(set)) MakeSet(set, 2, 4, c.height);
    mkdir(target.c_str(), 0755);
    RunResult rr =
        Dravik({set, "-", "0", "0", "0", c.layer, c.layer, "1", "1.5", c.dz, "0", target});
    EXPECT_EQ(rr.status, 0) << rr.err;
    EXPECT_EQ(FileNames(target), std::vector<std::string>{c.name});
  }
}

TEST_F(DravikCli, PercentSignInTargetIsPartOfThePath) {
  // If the path were used as a printf format, %d and %s would be replaced by stray arguments and
  // %n would write to memory. The slices must appear in the directory with exactly this name.
  const std::string odd = dir / "out%d%s%n";
  mkdir(odd.c_str(), 0755);
  RunResult r = Dravik({proj, "-", "0", "0", "0", "3", "4", "1", "7", "0", odd});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FileNames(odd), (std::vector<std::string>{"03.tif", "04.tif"}));
  // A missing target directory: the writer's message, status 1.
  RunResult m = Dravik({proj, "-", "0", "0", "0", "3", "3", "1", "7", "0", dir / "none"});
  // The directory "none" is not created. The message has to carry the full path, including the
  // padded slice name, so the user can see which file failed.
  EXPECT_EQ(m.err, dir / "none/03.tif" + " : file not stored.\n");
  EXPECT_EQ(m.status, 1);
}

}  // namespace
