// The programs under hostile command lines: every case checks the exact standard output, error
// stream and exit status, and that nothing was stored where nothing should be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "projset.h"

using namespace testutil;

namespace {

// Runs a program under timeout(1), so that a program blocked on a FIFO fails the test (status
// 124) instead of hanging it.
RunResult Bounded(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{"20", Bin(program)};
  all.insert(all.end(), args.begin(), args.end());
  return testutil::Run("/usr/bin/timeout", all);
}

void Expect(const RunResult& r, const std::string& out, const std::string& err, int status) {
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.status, status);
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    MakeSet(proj, 4, 16, 12);
    mkdir(out.c_str(), 0755);
  }
  TempDir dir;
  std::string proj = dir / "proj", out = dir / "out";
};

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;  // after RI/ NF; "@" stands for the target directory
  std::string err;
};

// Infinite values (1e999), values whose radians overflow, centres no decimals tell apart, huge
// integers and an empty target: each refused before anything is loaded or stored.
TEST_F(Hostile, ReconstructionArguments) {
  const std::string pitch = "bad horizontal interval of detectors on raw image.\n";
  const std::string angle = "bad start angle.\n";
  const std::string empty = "empty target directory name.\n";
  const std::string range = "bad range of rotation center.\n";
  const std::string sdd = "bad sample-detector distance.\n";
  const std::string dp = "bad interval of detectors on refraction profile.\n";
  const Case cases[] = {
      {"dravik Dr inf", "dravik", {"0", "0", "0", "1e999", "7", "0", "@"}, pitch},
      {"dravik RA0 inf", "dravik", {"0", "0", "0", "1", "7", "1e999", "@"}, angle},
      {"dravik RA0 -inf", "dravik", {"0", "0", "0", "1", "7", "-1e999", "@"}, angle},
      {"dravik RA0 radians overflow", "dravik", {"0", "0", "0", "1", "7", "1e308", "@"}, angle},
      {"dravik RC inf",
       "dravik",
       {"0", "0", "0", "1", "1e999", "0", "@"},
       "bad rotation center (used as origin of detector array).\n"},
      {"dravik Dz inf",
       "dravik",
       {"0", "0", "0", "1", "7", "1e999", "0", "@"},
       "too large vertical displacement.\n"},
      {"dravik huge layer",
       "dravik",
       {"0", "0", "0", "0", "99999999999999999999", "1", "7", "0", "@"},
       "bad slice range.\n"},
      {"dravik empty target", "dravik", {"0", "0", "0", "1", "7", "0", ""}, empty},
      {"sweep Dr inf",
       "dravik_sweep",
       {"0", "0", "0", "3", "1e999", "4.5", "1", "2", "0", "@"},
       pitch},
      {"sweep base inf",
       "dravik_sweep",
       {"0", "0", "0", "3", "1", "1e999", "1", "1", "0", "@"},
       range},
      {"sweep step inf, one centre",
       "dravik_sweep",
       {"0", "0", "0", "3", "1", "4.5", "1e999", "1", "0", "@"},
       range},
      {"sweep centres that coincide",
       "dravik_sweep",
       {"0", "0", "0", "3", "1", "4.5", "1e-300", "3", "0", "@"},
       range},
      {"sweep huge count",
       "dravik_sweep",
       {"0", "0", "0", "3", "1", "4.5", "1", "99999999999", "0", "@"},
       range},
      {"sweep RA0 inf",
       "dravik_sweep",
       {"0", "0", "0", "3", "1", "4.5", "1", "2", "1e999", "@"},
       angle},
      {"sweep empty target",
       "dravik_sweep",
       {"0", "0", "0", "3", "1", "4.5", "1", "2", "0", ""},
       empty},
      {"phase SDD inf",
       "dravik_phase",
       {"0", "0", "0", "3", "1e999", "1", "4.5", "1", "2", "0", "@"},
       sdd},
      {"phase Dp inf",
       "dravik_phase",
       {"0", "0", "0", "3", "1", "1e999", "4.5", "1", "2", "0", "@"},
       dp},
      {"phase Dp -inf",
       "dravik_phase",
       {"0", "0", "0", "3", "1", "-1e999", "4.5", "1", "2", "0", "@"},
       dp},
      {"phase SDD / Dp overflows",
       "dravik_phase",
       {"0", "0", "0", "3", "1e300", "1e-9", "4.5", "1", "2", "0", "@"},
       dp},
      {"phase RA0 inf",
       "dravik_phase",
       {"0", "0", "0", "3", "1", "1", "4.5", "1", "2", "-1e999", "@"},
       angle},
      {"phase empty target",
       "dravik_phase",
       {"0", "0", "0", "3", "1", "1", "4.5", "1", "2", "0", ""},
       empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{proj, "-"};
    for (const std::string& a : c.args) args.push_back(a == "@" ? out : a);
    Expect(testutil::Run(Bin(c.program), args), "", c.err, 1);
  }
  EXPECT_TRUE(FileNames(out).empty());
}

// A target directory that holds the projections, under names a slice would take: refused by the
// slice's path as the program would write it, and every projection kept byte for byte.
TEST_F(Hostile, TargetHoldingTheProjections) {
  const std::string set = dir / "set";
  MakeSet(set, 4, 16, 12);
  for (int v = 0; v <= 4; ++v)  // 00.tif .. 04.tif: the names of slices 0 to 4 (H = 12)
    std::filesystem::rename(set + "/v00" + std::to_string(v) + ".tif",
                            set + "/0" + std::to_string(v) + ".tif");
  const Bytes before = ReadFile(set + "/03.tif");
  const std::string refused = " : target file is a projection.\n";
  Expect(testutil::Run(Bin("dravik"), {set, "-", "0", "0", "0", "1", "7", "0", set}), "",
         set + "/00.tif" + refused, 1);
  // Any spelling of the directory; the last listed file (never a view) counts too.
  Expect(
      testutil::Run(Bin("dravik"), {set, "-", "0", "0", "0", "4", "6", "1", "7", "0", set + "/./"}),
      "", set + "/.//04.tif" + refused, 1);
  Expect(testutil::Run(Bin("dravik_sweep"),
                       {set, "-", "0", "0", "0", "3", "1", "4.5", "1", "2", "0", set}),
         "", set + "/03.tif" + refused, 1);
  Expect(testutil::Run(Bin("dravik_phase"),
                       {set, "-", "0", "0", "0", "2", "1", "1", "4.5", "1", "2", "0", set}),
         "", set + "/02.tif" + refused, 1);
  EXPECT_EQ(FileNames(set),
            (std::vector<std::string>{"00.tif", "01.tif", "02.tif", "03.tif", "04.tif"}));
  EXPECT_EQ(ReadFile(set + "/03.tif"), before);
  // Slices whose names no projection has are stored beside them.
  const RunResult r =
      testutil::Run(Bin("dravik"), {set, "-", "0", "0", "0", "5", "5", "1", "7", "0", set});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FileNames(set).size(), 6u);
}

// Centre steps below 0.1: as many decimals as make every name of the run distinct.
TEST_F(Hostile, CentreNamesStayDistinct) {
  const struct {
    int width;
    const char *base, *step, *count;
    std::vector<std::string> names;  // besides the sinogram 0.tif
  } cases[] = {
      {11, "4.5", "0.01", "3", {"0_4.50.tif", "0_4.51.tif", "0_4.52.tif"}},
      {11, "4.5", "0.05", "3", {"0_4.50.tif", "0_4.55.tif", "0_4.60.tif"}},
      {11, "4.5", "0.001", "2", {"0_4.500.tif", "0_4.501.tif"}},
      {11, "4.5", "0.1", "2", {"0_4.5.tif", "0_4.6.tif"}},            // one decimal as ever
      {1002, "99.5", "0.25", "2", {"0_0099.5.tif", "0_0099.8.tif"}},  // distinct with one
      {1002, "99.5", "0.04", "2", {"0_0099.50.tif", "0_0099.54.tif"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names[0]);
    std::string set = dir / "w", target = dir / "t";
    set += std::to_string(c.width);
    target += std::to_string(n++);
    if (!std::filesystem::exists(set)) MakeSet(set, 2, c.width, 1);
    mkdir(target.c_str(), 0755);
    const RunResult r = testutil::Run(Bin("dravik_sweep"), {set, "-", "0", "0", "0", "0", "1",
                                                            c.base, c.step, c.count, "0", target});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want{"0.tif"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(FileNames(target), want);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(c.names.size()) + 1);
  }
  // The issue's case: ten centres 0.01 apart are ten files.
  const RunResult r = testutil::Run(Bin("dravik_sweep"), {dir / "w11", "-", "0", "0", "0", "0", "1",
                                                          "4.5", "0.01", "10", "0", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FileNames(out).size(), 11u);
}

// Results that cannot be written to the standard output end with a message and status 1.
TEST_F(Hostile, StandardOutputThatFails) {
  const std::string err = dir / "err";
  auto full = [&](const std::string& program, const std::vector<std::string>& args) {
    std::string command = Bin(program);
    for (const std::string& a : args) command.append(" ").append(Quote(a));
    const int status = Shell(command + " >/dev/full 2>" + Quote(err));
    const Bytes e = ReadFile(err);
    return std::make_pair(status, std::string(e.begin(), e.end()));
  };
  const std::string lost = "standard output not written.\n";
  EXPECT_EQ(full("dravik", {proj, "-", "0", "0", "0", "1", "7", "0", out}),
            std::make_pair(1, lost));
  EXPECT_EQ(full("dravik_sweep", {proj, "-", "0", "0", "0", "3", "1", "4.5", "1", "2", "0", out}),
            std::make_pair(1, lost));
  EXPECT_EQ(
      full("dravik_phase", {proj, "-", "0", "0", "0", "3", "1", "1", "4.5", "1", "2", "0", out}),
      std::make_pair(1, lost));

  const std::string his = dir / "a.his";
  ASSERT_EQ(testutil::Run(Bin("his_make"), {his, "w=2,h=1,type=2,pixels=7,comment=3"}).status, 0);
  const struct {
    const char* program;
    std::string summary;
  } listers[] = {{"orlith", "71\n"},
                 {"orlith_avg", "1\t71\n"},
                 {"orlith_clock", "1\t71\n"},
                 {"orlith_remarks", "1\t71\n"},
                 {"orlith_glare", "1\t71\n"}};
  for (const auto& l : listers) {
    SCOPED_TRACE(l.program);
    EXPECT_EQ(full(l.program, {his}), std::make_pair(1, l.summary + lost));
    // A closed standard output, as a pipe whose reader has gone.
    const int status = Shell(Bin(l.program) + " " + Quote(his) + " >&- 2>" + Quote(err));
    EXPECT_EQ(status, 1);
    const Bytes e = ReadFile(err);
    EXPECT_EQ(std::string(e.begin(), e.end()), l.summary + lost);
  }
}

// Lines leave one by one: a lister reading a pipe shows each frame's line before the next frame
// has arrived.
TEST_F(Hostile, ListerLinesArriveOneByOne) {
  const std::string fifo = dir / "frames", lines = dir / "lines";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string frame = dir / "f.his";
  ASSERT_EQ(testutil::Run(Bin("his_make"), {frame, "w=1,h=1,type=1,count=0"}).status, 0);
  // The writer sends one frame, waits until its line is there, then closes.
  const std::string script = "(cat " + Quote(frame) + "; i=0; while [ ! -s " + Quote(lines) +
                             " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done) > " +
                             Quote(fifo) + " & " + Bin("orlith") + " " + Quote(fifo) + " > " +
                             Quote(lines) + " 2>/dev/null; wait";
  EXPECT_EQ(Shell(script), 0);
  const Bytes got = ReadFile(lines);
  EXPECT_EQ(std::string(got.begin(), got.end()), "1\t1\t1\n");
}

// A writer killed while storing (here by the file size limit, SIGXFSZ) leaves nothing under the
// final name: a file that was there keeps its bytes, a new one does not appear.
TEST_F(Hostile, KilledWriterLeavesNoPartialFile) {
  const std::string set = dir / "wide";
  MakeSet(set, 4, 128, 2);  // slices of 64 KiB
  WriteFile(out + "/0.tif", std::string("earlier result"));
  const int status = Shell("ulimit -f 16; exec " + Bin("dravik") + " " + Quote(set) +
                           " - 0 0 0 1 63 0 " + Quote(out) + " >/dev/null 2>&1");
  EXPECT_EQ(status, 128 + SIGXFSZ);
  const Bytes kept = ReadFile(out + "/0.tif");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier result");
  for (const std::string& name : FileNames(out))
    EXPECT_TRUE(name == "0.tif" || name[0] == '.') << name;  // at most a hidden temporary file

  // tesselo's mosaic, and his_make's file, the same way.
  const std::string child = dir / "child.tif";
  WriteFile(child, GreyImage(100, 100, 16, std::vector<std::uint32_t>(100 * 100, 0)).Build());
  const std::string mosaic = dir / "mosaic.tif";
  EXPECT_EQ(Shell("ulimit -f 8; exec " + Bin("tesselo") + " 1 1 0 0 65535 " + Quote(mosaic) + " " +
                  Quote(child) + " >/dev/null 2>&1"),
            0);  // a constant image compresses below the limit
  EXPECT_TRUE(std::filesystem::exists(mosaic));
  std::vector<std::uint32_t> noise(300 * 300);
  for (std::size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<std::uint32_t>((i * 2654435761u) >> 16);
  WriteFile(child, GreyImage(300, 300, 16, noise).Build());
  const std::string second = dir / "second.tif";
  EXPECT_EQ(Shell("ulimit -f 8; exec " + Bin("tesselo") + " 1 1 0 0 0 " + Quote(second) + " " +
                  Quote(child) + " >/dev/null 2>&1"),
            128 + SIGXFSZ);
  EXPECT_FALSE(std::filesystem::exists(second));
  const std::string his = dir / "killed.his";
  EXPECT_EQ(Shell("ulimit -f 8; exec " + Bin("his_make") + " " + Quote(his) +
                  " w=1000,h=1000,type=2,pixels=1:2 >/dev/null 2>&1"),
            128 + SIGXFSZ);
  EXPECT_FALSE(std::filesystem::exists(his));
}

// FIFOs, devices and directories where a projection, a child image or a name file is expected:
// refused at once as files that are not there.
TEST_F(Hostile, InputsThatAreNoFiles) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((proj + "/v900.tif").c_str(), 0600), 0);
  mkdir((proj + "/sub").c_str(), 0755);
  const std::vector<std::string> tail{"0", "0", "0", "1", "7", "0", out};
  auto dravik = [&](const std::string& names) {
    std::vector<std::string> args{proj, names};
    args.insert(args.end(), tail.begin(), tail.end());
    return Bounded("dravik", args);
  };
  Expect(dravik("-v000.tif v900.tif v001.tif"), "", proj + "/v900.tif : file not found.\n", 1);
  Expect(dravik("-v000.tif sub v001.tif"), "", proj + "/sub : file not found.\n", 1);
  Expect(dravik(fifo), "", fifo + " : name file not open.\n", 1);
  Expect(dravik("/dev/zero"), "", "/dev/zero : name file not open.\n", 1);
  Expect(dravik(dir.path()), "", dir.path() + " : name file not open.\n", 1);
  Expect(Bounded("dravik_sweep", {proj, "-v900.tif v000.tif v001.tif", "0", "0", "0", "0", "1",
                                  "4.5", "1", "1", "0", out}),
         "", proj + "/v900.tif : file not found.\n", 1);
  Expect(Bounded("tesselo", {"1", "1", "0", "0", "0", dir / "m.tif", fifo}), "",
         fifo + " : file not found.\n", 1);
  Expect(Bounded("tesselo", {"1", "1", "0", "0", "0", dir / "m.tif", "/dev/zero"}), "",
         "/dev/zero : file not found.\n", 1);
  EXPECT_TRUE(FileNames(out).empty());
}

// A grid of 10^8 (or 2^31 - 1) columns with one child costs the child's memory, not the grid's.
TEST_F(Hostile, TypoGridWithOneChild) {
  const std::string child = dir / "c.tif", parent = dir / "p.tif";
  WriteFile(child, GreyImage(3, 2, 8, {1, 2, 3, 4, 5, 6}).Build());
  for (const char* nx : {"100000000", "2147483647", "-2147483647"}) {
    SCOPED_TRACE(nx);
    // 256 MiB of address space is far below what a table of the grid's cells would take (the
    // sanitizers reserve more than that for themselves, so there the limit is left out).
#ifdef __SANITIZE_ADDRESS__
    const std::string limit = "";
#else
    const std::string limit = "ulimit -v 262144; ";
#endif
    const int status =
        Shell(limit + "exec " + Bin("tesselo") + " " + nx + " 1 0 0 0 " + Quote(parent) + " " +
              Quote(child) + " >/dev/null 2>" + Quote(dir / "err"));
    EXPECT_EQ(status, 0);
    const Bytes e = ReadFile(dir / "err");
    EXPECT_EQ(std::string(e.begin(), e.end()), "number of images not match (warning).\n");
    const RunResult same =
        testutil::Run(Bin("tesselo"), {"1", "1", "0", "0", "0", dir / "q.tif", child});
    ASSERT_EQ(same.status, 0);
    EXPECT_EQ(ReadFile(parent), ReadFile(dir / "q.tif"));
  }
  // With a gap the parent is 2^31 columns wide: refused quickly, as no image can be that wide.
  Expect(testutil::Run(Bin("tesselo"), {"2147483647", "1", "1", "0", "0", parent, child}), "",
         "number of images not match (warning).\nimage memory allocation error.\n", 1);
}

TEST(HisMake, OptionsAreNoFileNames) {
  TempDir dir;
  const std::string usage = "usage : his_make OUT_FILE [FRAME ...]\n";
  const RunResult help = testutil::Run(
      "/bin/sh", {"-c", "cd " + Quote(dir.path()) + " && exec " + Bin("his_make") + " --help"});
  Expect(help, usage + "\nThe manual: man his_make\n", "", 0);
  const RunResult version = testutil::Run(
      "/bin/sh", {"-c", "cd " + Quote(dir.path()) + " && exec " + Bin("his_make") + " --version"});
  EXPECT_EQ(version.out.rfind("his_make ", 0), 0u);
  EXPECT_EQ(version.status, 0);
  Expect(testutil::Run("/bin/sh", {"-c", "cd " + Quote(dir.path()) + " && exec " + Bin("his_make") +
                                             " --hlep w=1"}),
         "", usage, 1);
  EXPECT_TRUE(FileNames(dir.path()).empty());
  // A file that begins with "--" can still be named.
  const RunResult dashed = testutil::Run(Bin("his_make"), {dir / "--odd.his", "w=1"});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_EQ(FileNames(dir.path()), std::vector<std::string>{"--odd.his"});
}

// orlith_avg keeps the line of a frame cut short, says which frame it was, and ends with 1; the
// listers whose lines stay right (orlith_glare counts what is there) are unchanged.
TEST(OrlithAvg, FrameCutShort) {
  TempDir dir;
  const std::string his = dir / "cut.his";
  ASSERT_EQ(testutil::Run(Bin("his_make"), {his, "w=2,h=1,type=2,pixels=7,count=0",
                                            "w=4,h=1,type=2,pixels=65535,bytes=5"})
                .status,
            0);
  const Bytes bytes = ReadFile(his);
  const std::string text(bytes.begin(), bytes.end());
  for (bool viaStdin : {false, true}) {
    SCOPED_TRACE(viaStdin);
    Expect(viaStdin ? testutil::Run(Bin("orlith_avg"), {"-"}, text)
                    : testutil::Run(Bin("orlith_avg"), {his}),
           "0\t2\t1\t2\t7.000000\n1\t4\t1\t2\t32767.500000\n", "frame 1 cut short.\n2\t140\n", 1);
  }
  // Cut inside the first of three frames: the walk ends there.
  const std::string first = dir / "first.his";
  ASSERT_EQ(testutil::Run(Bin("his_make"), {first, "w=4,h=4,type=1,pixels=2,bytes=3"}).status, 0);
  Expect(testutil::Run(Bin("orlith_avg"), {first}), "0\t4\t4\t1\t0.375000\n",
         "frame 0 cut short.\n1\t80\n", 1);
}

}  // namespace
