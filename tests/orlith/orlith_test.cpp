// The five HIS listers, run as programs on files made by his_make (and a few made by hand):
// exact standard output, error stream and exit status, by path and through the standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using testutil::Bin;
using testutil::Bytes;
using testutil::RunResult;

const char* const kListers[] = {"orlith", "orlith_avg", "orlith_clock", "orlith_remarks",
                                "orlith_glare"};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class HisFiles : public ::testing::Test {
 protected:
  // Writes a HIS file from his_make frame descriptions and returns its path.
  std::string Make(const std::string& name, const std::vector<std::string>& frames) {
    std::vector<std::string> args{dir_ / name};
    args.insert(args.end(), frames.begin(), frames.end());
    const RunResult r = testutil::Run(Bin("his_make"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return dir_ / name;
  }

  static RunResult ByPath(const std::string& program, const std::string& path) {
    return testutil::Run(Bin(program), {path});
  }
  static RunResult ByStdin(const std::string& program, const std::string& path,
                           const std::string& arg = "-") {
    return testutil::Run(Bin(program), {arg}, Text(testutil::ReadFile(path)));
  }

  testutil::TempDir dir_;
};

void ExpectRun(const RunResult& r, const std::string& out, const std::string& err, int status) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, status);
}

// ---------------------------------------------------------------------------------------------
// his_make writes the header fields at their byte offsets, little-endian, unread bytes zero.

TEST_F(HisFiles, HisMakeWritesThePackedLittleEndianHeader) {
  Bytes want;
  auto header = [&](unsigned comment, unsigned w, unsigned h, unsigned type, std::uint32_t count,
                    unsigned next, std::uint64_t stamp) {
    testutil::Put2(want, 'I' | ('M' << 8));
    testutil::Put2(want, comment);
    testutil::Put2(want, w);
    testutil::Put2(want, h);
    testutil::Put4(want, 0);
    testutil::Put2(want, type);
    testutil::Put4(want, count);  // offset 14, not naturally aligned
    testutil::Put2(want, next);
    testutil::Put2(want, 0);
    testutil::Put4(want, static_cast<std::uint32_t>(stamp));  // offset 22
    testutil::Put4(want, static_cast<std::uint32_t>(stamp >> 32));
    want.resize(want.size() + 34, 0);
  };
  header(3, 2, 1, 2, 2, 0, 0x3FF8000000000000ull);  // 1.5
  for (char c : std::string("fra")) want.push_back(static_cast<std::uint8_t>(c));
  testutil::Put2(want, 0x1234);
  testutil::Put2(want, 0xFFFF);
  header(0, 1, 1, 3, 0, 7, 0xC002000000000000ull);  // -2.25
  testutil::Put4(want, 0x89ABCDEF);

  const std::string path =
      Make("layout.his", {"w=2,h=1,type=2,comment=3,time=1.5,pixels=4660:65535",
                          "w=1,h=1,type=3,next=7,time=-2.25,pixels=2309737967"});
  EXPECT_EQ(testutil::ReadFile(path), want);

  // The reader takes the same fields from the same offsets, whatever the bytes it does not read.
  for (std::size_t frame : {std::size_t{0}, std::size_t{71}}) {
    for (std::size_t at : {8, 9, 10, 11, 20, 21}) want[frame + at] = 0xA5;
    for (std::size_t at = 30; at < 64; ++at) want[frame + at] = 0x5A;
  }
  testutil::WriteFile(path, want);
  ExpectRun(ByPath("orlith_clock", path), "0\t1.500000\t2\t1\t2\n1\t-2.250000\t1\t1\t3\n",
            "2\t139\n", 0);
}

TEST_F(HisFiles, HisMakeRefusesBadSettingsAndStoresToTheStandardOutput) {
  ExpectRun(testutil::Run(Bin("his_make"), {}), "", "usage : his_make OUT_FILE [FRAME ...]\n", 1);
  ExpectRun(testutil::Run(Bin("his_make"), {dir_ / "x.his", "w=2,zz=1"}), "",
            "his_make : bad setting \"zz=1\".\n", 1);
  ExpectRun(testutil::Run(Bin("his_make"), {dir_ / "x.his", "w=70000"}), "",
            "his_make : bad setting \"w=70000\".\n", 1);
  ExpectRun(testutil::Run(Bin("his_make"), {dir_ / "no/such/dir.his", "w=1"}), "",
            dir_ / "no/such/dir.his : file not stored.\n", 1);
  // A write that fails (a full device) is reported, not taken for a stored file.
  ExpectRun(testutil::Run(Bin("his_make"), {"/dev/full", "w=300,h=300"}), "",
            "/dev/full : file not stored.\n", 1);
  const RunResult r = testutil::Run(Bin("his_make"), {"-", "w=1,h=1,type=1,pixels=9"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.size(), 65u);
  EXPECT_EQ(r.out.substr(0, 2), "IM");
  EXPECT_EQ(r.out[64], '\x09');
}

// ---------------------------------------------------------------------------------------------
// orlith: the walk over a table of files, by path and through the standard input.

struct WalkCase {
  const char* name;
  std::vector<std::string> frames;
  std::string out, err;
  int status;
};

// Small frames of type 2 and height 2 with distinct widths tell the lines apart: a frame of
// width w takes 64 + 4w bytes.
const WalkCase kWalkCases[] = {
    {"example_2048x2048x3",
     {"w=2048,h=2048,type=2,repeat=3"},
     "2048\t2048\t2\n2048\t2048\t2\n2048\t2048\t2\n",
     "25166016\n",
     0},
    {"example_with_comment",
     {"w=2048,h=2048,type=2,count=3", "w=2048,h=2048,type=2,comment=100", "w=2048,h=2048,type=2"},
     "2048\t2048\t2\n2048\t2048\t2\n2048\t2048\t2\n",
     "25166116\n",
     0},
    {"count_2_of_three",
     {"w=1,h=2,count=2", "w=2,h=2", "w=3,h=2"},
     "1\t2\t2\n2\t2\t2\n",
     "140\n",
     0},
    {"count_4_of_three",
     {"w=1,h=2,count=4", "w=2,h=2", "w=3,h=2"},
     "1\t2\t2\n2\t2\t2\n3\t2\t2\n",
     "header read error.\n",
     1},
    {"count_0_runs_to_the_end",
     {"w=1,h=2,count=0", "w=2,h=2", "w=3,h=2"},
     "1\t2\t2\n2\t2\t2\n3\t2\t2\n",
     "header read error.\n",
     1},
    {"runs_chained_by_next_run",
     {"w=1,h=2,count=2,next=1", "w=2,h=2", "w=3,h=2,count=2,next=1", "w=4,h=2",
      "w=5,h=2,count=1,next=0", "w=6,h=2"},
     "1\t2\t2\n2\t2\t2\n3\t2\t2\n4\t2\t2\n5\t2\t2\n",
     "380\n",
     0},
    {"later_run_of_count_0",
     {"w=1,h=2,count=1,next=1", "w=2,h=2,count=0", "w=3,h=2"},
     "1\t2\t2\n2\t2\t2\n3\t2\t2\n",
     "header read error.\n",
     1},
    {"next_run_promised_but_absent",
     {"w=1,h=2,count=1,next=1"},
     "1\t2\t2\n",
     "header read error.\n",
     1},
    {"width_or_height_0",
     {"w=0,h=2", "w=3,h=0,type=1", "w=2,h=2"},
     "0\t2\t2\n3\t0\t1\n2\t2\t2\n",
     "200\n",
     0},
    {"every_known_type",
     {"w=3,h=3,type=1", "w=3,h=3,type=2", "w=3,h=3,type=3", "w=3,h=3,type=6", "w=3,h=3,type=11",
      "w=3,h=3,type=12", "w=3,h=3,type=13", "w=3,h=3,type=14"},
     "3\t3\t1\n3\t3\t2\n3\t3\t3\n3\t3\t6\n3\t3\t11\n3\t3\t12\n3\t3\t13\n3\t3\t14\n",
     // 8 headers + 9 + 18 + 36 + 14 + 27 + 54 + 108 + 41 data bytes
     "819\n",
     0},
    {"empty_file", {}, "", "header read error.\n", 1},
    {"id_IX", {"w=1,h=2,id=IX"}, "", "header read error.\n", 1},
    {"id_IX_in_second_frame",
     {"w=1,h=2,count=2", "w=2,h=2,id=IX"},
     "1\t2\t2\n",
     "header read error.\n",
     1},
    // Negative sizes would walk backwards: refused as a bad header, before the frame's line.
    {"negative_comment_length",
     {"w=1,h=2,count=2", "w=2,h=2,comment=-1"},
     "1\t2\t2\n",
     "header read error.\n",
     1},
    {"negative_width", {"w=-2,h=2"}, "", "header read error.\n", 1},
    {"negative_height", {"w=2,h=-32768"}, "", "header read error.\n", 1},
    // The count stops the walk at a last frame cut short: nothing to complain about.
    {"last_frame_cut_short",
     {"w=1,h=2", "w=4,h=2,comment=5,bytes=3"},
     "1\t2\t2\n4\t2\t2\n",
     "153\n",
     0},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

class WalkTable : public HisFiles, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(WalkTable, ByPathAndThroughTheStandardInput) {
  const WalkCase& c = GetParam();
  const std::string path = Make("walk.his", c.frames);
  SCOPED_TRACE(c.name);
  ExpectRun(ByPath("orlith", path), c.out, c.err, c.status);
  ExpectRun(ByStdin("orlith", path), c.out, c.err, c.status);
}

INSTANTIATE_TEST_SUITE_P(Orlith, WalkTable, ::testing::ValuesIn(kWalkCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(HisFiles, UnknownTypeStopsAfterItsLine) {
  for (const char* type : {"0", "4", "5", "7", "8", "9", "10", "15", "16", "300", "-1", "-32768"}) {
    SCOPED_TRACE(type);
    const std::string path = Make("unknown.his", {"w=1,h=2", std::string("w=2,h=2,type=") + type});
    ExpectRun(ByPath("orlith", path), std::string("1\t2\t2\n2\t2\t") + type + "\n",
              "unkonown file type.\n", 1);
  }
}

TEST_F(HisFiles, FilesTooShortForAHeader) {
  const std::string path = dir_ / "short.his";
  for (const std::string& bytes :
       {std::string("IM\x01\x00\x02\x00", 6), std::string("IM") + std::string(61, '\0')}) {
    testutil::WriteFile(path, bytes);
    ExpectRun(ByPath("orlith", path), "", "header read error.\n", 1);
    ExpectRun(ByStdin("orlith", path), "", "header read error.\n", 1);
  }
}

// On a file the seek past the end goes unnoticed until the next header; on the standard input
// the short frame flags the end of input and the walk ends there, with its summary.
TEST_F(HisFiles, FrameCutShortWithCountZero) {
  const std::string path = Make("cut.his", {"w=1,h=2,count=0", "w=4,h=2,bytes=3"});
  ExpectRun(ByPath("orlith", path), "1\t2\t2\n4\t2\t2\n", "header read error.\n", 1);
  ExpectRun(ByStdin("orlith", path), "1\t2\t2\n4\t2\t2\n", "148\n", 0);
  ExpectRun(ByStdin("orlith_clock", path), "0\t0.000000\t1\t2\t2\n1\t0.000000\t4\t2\t2\n",
            "2\t148\n", 0);
}

TEST_F(HisFiles, AnyArgumentBeginningWithAMinusReadsTheStandardInput) {
  const std::string path = Make("in.his", {"w=3,h=2,type=1", "w=5,h=1,type=2"});
  for (const char* arg : {"-", "-x", "--his"}) {
    ExpectRun(ByStdin("orlith", path, arg), "3\t2\t1\n5\t1\t2\n", "144\n", 0);
  }
}

TEST_F(HisFiles, UsageAndMissingFile) {
  for (const char* program : kListers) {
    SCOPED_TRACE(program);
    const std::string usage = std::string("usage : ") + program + " HIS_file\n";
    ExpectRun(testutil::Run(Bin(program), {}), "", usage, 1);
    ExpectRun(testutil::Run(Bin(program), {"a.his", "b.his"}), "", usage, 1);
    ExpectRun(testutil::Run(Bin(program), {dir_ / "absent.his"}), "", "file not found.\n", 1);
  }
}

// Frames of 2 GiB and more (sparse files, so no disk is used): the walk must land on the next
// header after each. The second frame is over 4 GiB, beyond any 32-bit size.
TEST_F(HisFiles, FramesOfSeveralGibibytesAreWalked) {
  const std::string path =
      Make("huge.his", {"w=32767,h=32767,type=3,sparse=1", "w=32767,h=32767,type=12,sparse=1",
                        "w=2,h=2,type=2,pixels=9"});
  ASSERT_EQ(std::filesystem::file_size(path), 10736763090u);
  ExpectRun(ByPath("orlith", path), "32767\t32767\t3\n32767\t32767\t12\n2\t2\t2\n", "10736763090\n",
            0);
  ExpectRun(ByPath("orlith_remarks", path), "", "0\t10736763090\n", 0);
  // orlith_avg skips a frame of type 12 by seeking and averages the frame behind it.
  const std::string tail =
      Make("tail.his", {"w=32767,h=32767,type=12,sparse=1", "w=2,h=2,type=2,pixels=9"});
  ExpectRun(ByPath("orlith_avg", tail), "0\t32767\t32767\t12\n1\t2\t2\t2\t9.000000\n",
            "2\t6442057870\n", 0);
}

// A path that names a pipe cannot seek: comment and data are read through instead.
TEST_F(HisFiles, APathNamingAPipeIsReadThrough) {
  const std::string path =
      Make("src.his", {"w=3,h=2,type=1,comment=7,pixels=9", "w=5,h=1,type=2,pixels=4"});
  const std::string fifo = dir_ / "pipe.his";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // a lister that stops early must not end the test
  auto through_pipe = [&](const std::string& program) {
    std::thread writer([&] { testutil::WriteFile(fifo, testutil::ReadFile(path)); });
    const RunResult r = ByPath(program, fifo);
    writer.join();
    return r;
  };
  ExpectRun(through_pipe("orlith"), "3\t2\t1\n5\t1\t2\n", "151\n", 0);
  ExpectRun(through_pipe("orlith_avg"), "0\t3\t2\t1\t9.000000\n1\t5\t1\t2\t4.000000\n", "2\t151\n",
            0);
}

// ---------------------------------------------------------------------------------------------
// The variants.

TEST_F(HisFiles, ClockListsTimeStamps) {
  const std::string path =
      Make("clock.his",
           {"w=1,h=2,time=1.5", "w=2,h=2,type=1,time=-2.25,comment=4", "w=3,h=1,type=3,time=1e6"});
  const std::string out =
      "0\t1.500000\t1\t2\t2\n1\t-2.250000\t2\t2\t1\n2\t1000000.000000\t3\t1\t3\n";
  ExpectRun(ByPath("orlith_clock", path), out, "3\t216\n", 0);
  ExpectRun(ByStdin("orlith_clock", path), out, "3\t216\n", 0);
}

TEST_F(HisFiles, RemarksCountOnlyCommentedFrames) {
  const std::string five = Make(
      "five.his", {"w=1,h=2", "w=2,h=2,comment=10", "w=3,h=2", "w=4,h=2", "w=5,h=2,comment=20"});
  ExpectRun(ByPath("orlith_remarks", five), "0\t10\t2\t2\t2\n1\t20\t5\t2\t2\n", "2\t410\n", 0);
  ExpectRun(ByStdin("orlith_remarks", five), "0\t10\t2\t2\t2\n1\t20\t5\t2\t2\n", "2\t410\n", 0);
  const std::string none =
      Make("none.his", {"w=1,h=2", "w=2,h=2", "w=3,h=2", "w=4,h=2", "w=5,h=2"});
  ExpectRun(ByPath("orlith_remarks", none), "", "0\t380\n", 0);
}

// One file of many frames; each row gives the frame, its header columns, and how the line of
// orlith_avg and of orlith_glare ends.
struct PixelCase {
  const char* frame;
  const char* columns;
  const char* mean;
  const char* saturated;
};

const PixelCase kPixelCases[] = {
    {"w=2,h=2,type=2,pixels=1:2:3:65535", "2\t2\t2", "\t16385.250000\n", "\t1\n"},
    {"w=4,h=4,type=1,pixels=255", "4\t4\t1", "\t255.000000\n", "\t16\n"},
    {"w=3,h=1,type=2,pixels=65535:65534:255", "3\t1\t2", "\t43774.666667\n", "\t1\n"},
    {"w=3,h=1,type=3,pixels=65535:65534:255", "3\t1\t3", "\t43774.666667\n", "\t0\n"},
    {"w=2,h=1,type=3,pixels=4294967295:1,comment=7", "2\t1\t3", "\t2147483648.000000\n", "\t1\n"},
    {"w=2,h=2,type=1,pixels=0", "2\t2\t1", "\t0.000000\n", "\t0\n"},
    {"w=0,h=3,type=1", "0\t3\t1", "\n", "\t0\n"},
    {"w=5,h=0,type=3", "5\t0\t3", "\n", "\t0\n"},
    // Types that are never read: the line ends bare and the next frame is still found.
    {"w=3,h=3,type=6,pixels=255,comment=5", "3\t3\t6", "\n", "\n"},
    {"w=3,h=3,type=11,pixels=255", "3\t3\t11", "\n", "\n"},
    {"w=3,h=3,type=12,pixels=255", "3\t3\t12", "\n", "\n"},
    {"w=3,h=3,type=13,pixels=255", "3\t3\t13", "\n", "\n"},
    {"w=3,h=3,type=14,pixels=255", "3\t3\t14", "\n", "\n"},
    // Frames larger than the read buffer, with the largest values of their type.
    {"w=400,h=300,type=2,pixels=65535", "400\t300\t2", "\t65535.000000\n", "\t120000\n"},
    {"w=300,h=300,type=3,pixels=4294967295", "300\t300\t3", "\t4294967295.000000\n", "\t90000\n"},
    {"w=300,h=7,type=1,pixels=255", "300\t7\t1", "\t255.000000\n", "\t2100\n"},
    {"w=257,h=255,type=1,pixels=255:0:7", "257\t255\t1", "\t87.333333\n", "\t21845\n"},
    {"w=2,h=2,type=2,pixels=65280:255:65535:0", "2\t2\t2", "\t32767.500000\n", "\t1\n"},
};

TEST_F(HisFiles, AvgAndGlareValues) {
  std::vector<std::string> frames;
  std::string avg, glare;
  for (std::size_t i = 0; i < std::size(kPixelCases); ++i) {
    const PixelCase& c = kPixelCases[i];
    frames.push_back(c.frame);
    const std::string head = std::to_string(i) + "\t" + c.columns;
    avg += head + c.mean;
    glare += head + c.saturated;
  }
  const std::string path = Make("pixels.his", frames);
  const RunResult listed = ByPath("orlith", path);
  ASSERT_EQ(listed.status, 0);
  // Both summaries agree with orlith's byte total.
  const std::string summary = std::to_string(std::size(kPixelCases)) + "\t" + listed.err;
  ExpectRun(ByPath("orlith_avg", path), avg, summary, 0);
  ExpectRun(ByStdin("orlith_avg", path), avg, summary, 0);
  ExpectRun(ByPath("orlith_glare", path), glare, summary, 0);
  ExpectRun(ByStdin("orlith_glare", path), glare, summary, 0);
}

// A frame of unknown type as the third frame: the header listers print its line first, the
// pixel listers print nothing of it.
TEST_F(HisFiles, UnknownTypeInTheThirdFrameForEveryLister) {
  const std::string path =
      Make("third.his", {"w=1,h=2", "w=2,h=2,comment=3", "w=3,h=2,type=5", "w=4,h=2"});
  const std::string err = "unkonown file type.\n";
  ExpectRun(ByPath("orlith", path), "1\t2\t2\n2\t2\t2\n3\t2\t5\n", err, 1);
  ExpectRun(ByPath("orlith_clock", path),
            "0\t0.000000\t1\t2\t2\n1\t0.000000\t2\t2\t2\n2\t0.000000\t3\t2\t5\n", err, 1);
  ExpectRun(ByPath("orlith_remarks", path), "0\t3\t2\t2\t2\n", err, 1);
  ExpectRun(ByPath("orlith_avg", path), "0\t1\t2\t2\t0.000000\n1\t2\t2\t2\t0.000000\n", err, 1);
  ExpectRun(ByPath("orlith_glare", path), "0\t1\t2\t2\t0\n1\t2\t2\t2\t0\n", err, 1);
}

TEST_F(HisFiles, SummariesAgreeWithOrlith) {
  const std::string path = Make(
      "mixed.his", {"w=7,h=3,type=1,comment=9,count=5", "w=3,h=3,type=14",
                    "w=4,h=4,type=3,comment=1", "w=0,h=9,type=13,comment=2", "w=5,h=5,type=6"});
  ExpectRun(ByPath("orlith", path), "7\t3\t1\n3\t3\t14\n4\t4\t3\n0\t9\t13\n5\t5\t6\n", "496\n", 0);
  for (const char* program : {"orlith_avg", "orlith_clock", "orlith_glare"}) {
    const RunResult r = ByPath(program, path);
    EXPECT_EQ(r.err, "5\t496\n") << program;
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(ByPath("orlith_remarks", path).err, "3\t496\n");
}

// Pixel data cut short by the end of input: the pixels that are missing, a partial one
// included, add nothing; the walk ends after that frame with its summary. orlith_avg's mean is
// then wrong: it names the frame and ends with status 1.
TEST_F(HisFiles, PixelDataCutShort) {
  const std::string path = Make(
      "cutpix.his", {"w=2,h=1,type=2,pixels=7,count=0", "w=4,h=1,type=2,pixels=65535,bytes=5"});
  for (bool viaStdin : {false, true}) {
    SCOPED_TRACE(viaStdin);
    ExpectRun(viaStdin ? ByStdin("orlith_avg", path) : ByPath("orlith_avg", path),
              "0\t2\t1\t2\t7.000000\n1\t4\t1\t2\t32767.500000\n", "frame 1 cut short.\n2\t140\n",
              1);
    ExpectRun(viaStdin ? ByStdin("orlith_glare", path) : ByPath("orlith_glare", path),
              "0\t2\t1\t2\t0\n1\t4\t1\t2\t2\n", "2\t140\n", 0);
  }
}

}  // namespace
