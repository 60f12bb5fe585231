// dravik_volume on this machine: whatever the ranges, the slices and lines of one dravik run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "rif_f.h"
#include "volume_fixture.h"

using namespace testutil;
using namespace volume;

namespace {

RunResult Dravik(const Words& args, const std::string& target) {
  mkdir(target.c_str(), 0755);
  RunResult r = testutil::Run(Bin("dravik"), With(args, target));
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

RunResult Volume(const Words& options, const Words& args, const std::string& target) {
  mkdir(target.c_str(), 0755);
  Words a = options;
  a.push_back("--");
  for (const std::string& s : With(args, target)) a.push_back(s);
  return testutil::Run(Bin("dravik_volume"), a);
}

struct Case {
  const char* name;
  Words scan;         // ctphantom options
  Words range;        // layer1 layer2, or none
  std::string slice;  // a slice of the most rows (clear of the top margin)
};

// One, two and many ranges give one dravik run's slices and lines, with and without a vertical
// displacement (either sign) and with and without a slice range on the command line.
TEST(Volume, AnyNumberOfRangesGivesTheSlicesOfOneDravikRun) {
  const Case cases[] = {{"plain", {}, {}, "7-7"},
                        {"dz-up", {"--dz", "2.5"}, {}, "8-8"},
                        {"dz-down", {"--dz", "-3.2"}, {}, "8-8"},
                        {"dz-range", {"--dz", "1.5"}, {"3", "15"}, "9-9"},
                        {"range", {}, {"0", "6"}, "5-5"}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir / c.name;
    const Words args = MakeScan(base, c.scan, c.range);
    const RunResult expected = Dravik(args, base + "-dravik");
    const unsigned long long whole = PlanBytes(args, base + "-v");
    const unsigned long long one = PlanBytes(args, base + "-v", c.slice);
    const std::pair<unsigned long long, int> budgets[] = {{whole, 1}, {whole - 1, 2}, {one, 0}};
    int k = 0;
    for (const auto& [memory, ranges] : budgets) {
      const std::string target = base + "-v" + std::to_string(k++);
      const int planned = PlanRanges(args, target, memory);
      if (ranges > 0)
        EXPECT_EQ(planned, ranges) << memory;
      else
        EXPECT_GE(planned, 5) << memory;
      const RunResult r = Volume({"--memory", std::to_string(memory)}, args, target);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, expected.out);
      ExpectSameSlices(base + "-dravik", target);
    }
  }
}

// Views compressed with LZW or PackBits, or in strips of a few rows (libtiff's tiffcp makes
// them), load to the same slices when each range reads only its rows.
TEST(Volume, CompressedAndMultiStripViewsGiveTheSameSlices) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {"--dz", "-1.5", "--noise"});
  const unsigned long long one = PlanBytes(args, dir / "x", "7-7");
  for (const char* layout :
       {"-c lzw", "-c packbits", "-r 3", "-c lzw -r 4", "-c packbits -r 2 -B"}) {
    SCOPED_TRACE(layout);
    const std::string copy = dir / "copy";
    ASSERT_EQ(Shell("rm -rf " + copy + " && mkdir " + copy + " && for f in " + dir / "proj" +
                    "/*; do tiffcp " + layout + " $f " + copy + "/$(basename $f) || exit 1; done"),
              0);
    Words converted = args;
    converted[0] = copy;
    const RunResult expected = Dravik(converted, dir / "dravik");
    const std::string target = dir / "volume";
    ASSERT_EQ(Shell("rm -rf " + target), 0);
    const RunResult r = Volume({"--memory", std::to_string(one + 100000)}, converted, target);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected.out);
    ExpectSameSlices(dir / "dravik", target);
  }
}

std::string SkippedLine(std::pair<int, int> r) {
  return "dravik_volume : slices " + std::to_string(r.first) + "-" + std::to_string(r.second) +
         " complete, skipped.\n";
}

// A run again after a slice was deleted and another cut short (as a killed run would leave it)
// makes the ranges that lack them again, skips the others, and ends with the same bytes.
TEST(Volume, ResumesAfterADeletedAndATruncatedSlice) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {"--dz", "2"});
  const RunResult expected = Dravik(args, dir / "dravik");
  const std::string target = dir / "volume";
  const unsigned long long memory = PlanBytes(args, target, "6-9");  // ranges of about 4 slices
  const Words options = {"--memory", std::to_string(memory)};
  ASSERT_EQ(Volume(options, args, target).status, 0);
  const std::vector<std::pair<int, int>> plan = PlanList(args, target, memory);
  ASSERT_EQ(plan.size(), 4u);  // of the 16 slice positions
  // One slice deleted in the second range, one cut short in the fourth.
  auto name = [&](int i) { return target + (i < 10 ? "/0" : "/") + std::to_string(i) + ".tif"; };
  ASSERT_EQ(unlink(name(plan[1].first + 1).c_str()), 0);
  ASSERT_EQ(truncate(name(plan[3].second).c_str(), 3000), 0);
  const RunResult r = Volume(options, args, target);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, SkippedLine(plan[0]) + SkippedLine(plan[2]));
  EXPECT_EQ(r.out, expected.out);
  ExpectSameSlices(dir / "dravik", target);
  // A file of the right size whose samples disagree with its tags is not complete either.
  Bytes bytes = ReadFile(name(plan[0].first));
  bytes[100] ^= 0x40;
  WriteFile(name(plan[0].first), bytes);
  const RunResult again = Volume(options, args, target);
  EXPECT_EQ(again.err, SkippedLine(plan[1]) + SkippedLine(plan[2]) + SkippedLine(plan[3]));
  EXPECT_EQ(again.out, expected.out);
  ExpectSameSlices(dir / "dravik", target);
}

// The I0 profiles of the top margin are made once per run (TG/.dravik_volume.i0) and applied by
// every range: whatever the margin (within the first range or far past it, with both, one or no
// side margins), many ranges and ranges run one by one with --range give dravik's bytes. Profiles
// damaged after the run are made again, not used.
TEST(Volume, TopMarginProfilesAreMadeOnceAndGiveDraviksSlices) {
  struct Margin {
    const char *top, *left, *right;
  };
  const Margin margins[] = {{"1", "3", "3"}, {"9", "3", "3"}, {"13", "0", "0"}, {"6", "0", "4"},
                            {"5", "2", "0"}};
  TempDir dir;
  const Words scan = MakeScan(dir / "proj", {"--dz", "-1.5", "--noise"});
  for (const Margin& m : margins) {
    SCOPED_TRACE(std::string(m.top) + " " + m.left + " " + m.right);
    Words args = scan;
    args[2] = m.top;
    args[3] = m.left;
    args[4] = m.right;
    ASSERT_EQ(Shell("rm -rf " + dir / "dravik" + " " + dir / "volume" + " " + dir / "ranged"), 0);
    const RunResult expected = Dravik(args, dir / "dravik");
    const std::string target = dir / "volume";
    const unsigned long long memory = PlanBytes(args, target, "7-8");
    const RunResult r = Volume({"--memory", std::to_string(memory)}, args, target);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected.out);
    ExpectSameSlices(dir / "dravik", target);
    const std::string profiles = target + "/.dravik_volume.i0";
    ASSERT_TRUE(std::filesystem::exists(profiles));

    // Ranges by hand, the last first: the first to run makes the profiles, the others read them.
    const std::vector<std::pair<int, int>> plan = PlanList(args, target, memory);
    ASSERT_GE(plan.size(), 5u);
    std::string out;
    for (auto k = plan.size(); k-- > 0;) {
      const std::string range = std::to_string(plan[k].first) + "-" + std::to_string(plan[k].second);
      const RunResult part = Volume({"--range=" + range}, args, dir / "ranged");
      EXPECT_EQ(part.status, 0) << part.err;
      out = part.out + out;
    }
    EXPECT_EQ(out, expected.out);
    ExpectSameSlices(dir / "dravik", dir / "ranged");

    // A damaged profile and a lost slice: the profiles are made again for the slice.
    Bytes bytes = ReadFile(profiles);
    ASSERT_GT(bytes.size(), 200u);
    bytes[bytes.size() / 2] ^= 0x10;
    WriteFile(profiles, bytes);
    auto name = [&](int i) { return target + (i < 10 ? "/0" : "/") + std::to_string(i) + ".tif"; };
    ASSERT_EQ(unlink(name(plan[0].first).c_str()), 0);
    const RunResult again = Volume({"--memory", std::to_string(memory)}, args, target);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, expected.out);
    ExpectSameSlices(dir / "dravik", target);
    EXPECT_NE(ReadFile(profiles), bytes);
  }
}

// The plan: a summary, then per range its slices, its estimate and the command that runs it.
TEST(Volume, PlanPrintsRangesEstimatesAndCommands) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {}, {"2", "9"});
  const std::string target = dir / "out";
  const unsigned long long memory = PlanBytes(args, target, "5-7");
  const RunResult r = Volume({"--plan", "--memory", std::to_string(memory)}, args, target);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string tail;
  for (const std::string& s : With(args, target)) tail += " " + s;
  const std::string self = Bin("dravik_volume");
  std::istringstream in(r.out);
  std::string line;
  std::getline(in, line);
  const std::vector<std::pair<int, int>> plan = PlanList(args, target, memory);
  ASSERT_GE(plan.size(), 3u);
  char budget[32];
  std::snprintf(budget, sizeof budget, "%.1fM", static_cast<double>(memory) / (1 << 20));
  EXPECT_EQ(line, std::to_string(plan.size()) + " ranges of slices 2-9 in " + budget +
                      " each, 2 workers");
  unsigned long long largest = 0;
  int next = 2;
  for (const auto& [first, last] : plan) {
    ASSERT_TRUE(std::getline(in, line));
    const std::string range = std::to_string(first) + "-" + std::to_string(last);
    EXPECT_EQ(first, next);
    next = last + 1;
    const std::size_t tab = line.find('\t', range.size() + 1);
    const unsigned long long bytes = std::stoull(line.substr(range.size() + 1, tab));
    EXPECT_LE(bytes, memory);
    largest = std::max(largest, bytes);
    EXPECT_EQ(line.substr(tab + 1), self + " --range=" + range + " --" + tail);
  }
  EXPECT_EQ(next, 10);
  EXPECT_FALSE(std::getline(in, line));
  // Nothing ran.
  EXPECT_EQ(Shell("test -z \"$(ls -A " + target + ")\""), 0);
  // A plan for SLURM adds the sbatch command, with the workers and the memory of the largest
  // range (a tenth more, in MiB) and each --sbatch-option.
  const RunResult s = Volume({"--plan", "--slurm", "--memory", std::to_string(memory),
                              "--sbatch-option=--partition=short", "--sbatch-option", "--time=10"},
                             args, target);
  EXPECT_EQ(s.status, 0) << s.err;
  const std::string last = s.out.substr(s.out.rfind('\n', s.out.size() - 2) + 1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::string work = target + "/.dravik_volume.HOST-PID";
  const unsigned long long mib = (largest + largest / 10 + (1 << 20) - 1) >> 20;
  EXPECT_EQ(last, "sbatch --parsable --wait --job-name=dravik_volume --array=0-" +
                      std::to_string(plan.size() - 1) + " --mem=" + std::to_string(mib) +
                      "M --cpus-per-task=2 --export=ALL,CBP_THREADS=2 --chdir=" + cwd +
                      " --output=" + work + "/%a.out --error=" + work +
                      "/%a.err --partition=short --time=10 " + work + "/job.sh\n");
}

// A range that fails ends the run with status 1 after the other ranges, naming its slices and
// showing its error output; the other slices are there.
TEST(Volume, AFailingRangeIsReportedAfterTheOthers) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  const RunResult expected = Dravik(args, dir / "dravik");
  const std::string target = dir / "volume";
  const unsigned long long memory = PlanBytes(args, target, "5-8");
  std::pair<int, int> failing;
  for (const auto& r : PlanList(args, target, memory))
    if (r.first <= 6 && 6 <= r.second) failing = r;
  ASSERT_GT(failing.first, 0);
  ASSERT_LT(failing.second, 13);
  mkdir(target.c_str(), 0755);
  mkdir((target + "/06.tif").c_str(), 0755);  // slice 6 cannot be stored
  const RunResult r = Volume({"--memory", std::to_string(memory)}, args, target);
  EXPECT_EQ(r.status, 1);
  const std::string message = target + "/06.tif : file not stored.\n";
  EXPECT_EQ(r.err, message + "dravik_volume : slices " + std::to_string(failing.first) + "-" +
                       std::to_string(failing.second) + " failed (status 1).\n  " + message);
  // Lines of every slice but 6 .. the end of its range, in order.
  auto at = [&](int i) {
    std::string line = "\n";
    line.append(std::to_string(i)).append("\t");
    return expected.out.find(line) + 1;
  };
  EXPECT_EQ(r.out, expected.out.substr(0, at(6)) + expected.out.substr(at(failing.second + 1)));
  for (int i : {0, failing.first, 5, failing.second + 1, 13}) {
    const std::string name = (i < 10 ? "/0" : "/") + std::to_string(i) + ".tif";
    EXPECT_TRUE(ReadFile(target + name) == ReadFile(dir / "dravik" + name)) << name;
  }
}

// The arguments are dravik's, checked by the same code with the same messages; the options have
// their own.
TEST(Volume, ArgumentsAndOptions) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  struct Bad {
    Words options, args;
    std::string err;
  } bad[] = {
      {{}, {"a", "b"}, "usage : dravik RI/ NF top left right {layer1 layer2} Dr RC {Dz} RA0 TG/\n"},
      {{},
       {dir / "none", "-", "0", "0", "0", "1", "2", "0", "t"},
       dir / "none" + " : directory not open.\n"},
      {{}, {args[0], "-", "14", "0", "0", "1", "20", "0", "t"}, "bad top margin.\n"},
      {{}, {args[0], "-", "0", "0", "0", "3", "20", "1", "20", "0", "t"}, "bad slice range.\n"},
      {{"--memory", "12Q"}, args, "dravik_volume : bad memory size 12Q.\n"},
      {{"--memory", "100K"}, args, ""},  // message checked below
      {{"--range=9-3"}, args, "dravik_volume : bad slice range 9-3.\n"},
      {{"--range=3-20"}, args, "dravik_volume : range outside the slices of the run.\n"},
      {{"--engine", "fast"}, args, "dravik_volume : bad engine fast (exact or fourier).\n"},
  };
  for (const Bad& b : bad) {
    Words a = b.options;
    a.push_back("--");
    a.insert(a.end(), b.args.begin(), b.args.end());
    if (b.args == args) a.push_back(dir / "t");
    const RunResult r = testutil::Run(Bin("dravik_volume"), a);
    EXPECT_EQ(r.status, 1) << a[0];
    EXPECT_EQ(r.out, "");
    if (!b.err.empty())
      EXPECT_EQ(r.err, b.err);
    else
      EXPECT_TRUE(r.err.starts_with("dravik_volume : a range of one slice needs ") &&
                  r.err.ends_with("M, more than the memory 0.1M.\n"))
          << r.err;
  }
  const RunResult engine =
      testutil::Run(Bin("dravik_volume"), With(args, dir / "t"), "", {"CBP_THREADS=0"});
  EXPECT_EQ(engine.status, 1);
  EXPECT_EQ(engine.err, "bad number of CBP_THREADS.\n");
  const RunResult help = testutil::Run(Bin("dravik_volume"), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, help.out.find('\n')),
            "Usage: dravik_volume [options] -- RI/ NF top left right {layer1 layer2} Dr RC {Dz} "
            "RA0 TG/");
  EXPECT_EQ(help.out.substr(help.out.rfind('\n', help.out.size() - 2) + 1),
            "The manual: man dravik_volume\n");
  const RunResult version = testutil::Run(Bin("dravik_volume"), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.find("dravik_volume "), 0u);
  const RunResult unknown = testutil::Run(Bin("dravik_volume"), {"--frobnicate"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Try 'dravik_volume --help'.\n"), std::string::npos);
}

#ifdef CT_HAVE_FOURIER
// The slices of one range, as floats by name.
std::vector<std::pair<std::string, FloatImage>> Slices(const std::string& directory) {
  std::vector<std::pair<std::string, FloatImage>> slices;
  std::istringstream names(testutil::Run("/bin/ls", {directory}).out);
  for (std::string name; std::getline(names, name);) {
    FloatImage image;
    int w = 0, h = 0;
    EXPECT_EQ(ReadImageFile_Float((directory + "/" + name).c_str(), &w, &h, &image, nullptr), 0)
        << name;
    slices.emplace_back(name, std::move(image));
  }
  return slices;
}

// The memory estimate of the whole run with the Fourier engine, from its plan, whose task
// commands carry the engine.
unsigned long long FourierPlanBytes(const Words& args, const std::string& target) {
  const RunResult plan = Volume({"--plan", "--memory", "64G", "--engine", "fourier"}, args, target);
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find(" --engine=fourier -- "), std::string::npos) << plan.out;
  std::istringstream in(plan.out);
  std::string header, range;
  unsigned long long bytes = 0;
  std::getline(in, header);
  in >> range >> bytes;
  return bytes;
}

// --engine fourier: dravik's slice files and lines (index, minimum, maximum), each slice within
// the Fourier engine's accuracy of dravik's, in one range or several; the plan estimates the
// Fourier engine's memory.
TEST(Volume, FourierEngineGivesDraviksSlicesToItsAccuracy) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {"--dz", "1.5"});
  const RunResult expected = Dravik(args, dir / "dravik");
  const std::vector<std::pair<std::string, FloatImage>> exact = Slices(dir / "dravik");
  const unsigned long long whole = FourierPlanBytes(args, dir / "v");
  EXPECT_NE(whole, PlanBytes(args, dir / "v"));
  int run = 0;
  std::vector<std::pair<std::string, FloatImage>> first;
  for (const unsigned long long memory : {whole, whole - 1}) {
    const std::string target = dir / (run++ == 0 ? "one-range" : "ranges");
    const RunResult r =
        Volume({"--engine", "fourier", "--memory", std::to_string(memory)}, args, target);
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream got(r.out), want(expected.out);
    std::string a, b;
    while (std::getline(want, a)) {
      ASSERT_TRUE(std::getline(got, b));
      EXPECT_EQ(b.substr(0, b.find('\t')), a.substr(0, a.find('\t')));
      const double maxA = std::stod(a.substr(a.rfind('\t') + 1));
      const double maxB = std::stod(b.substr(b.rfind('\t') + 1));
      EXPECT_NEAR(maxB, maxA, 0.02 * std::fabs(maxA) + 1e-6) << a << " / " << b;  // one pixel each
    }
    EXPECT_FALSE(std::getline(got, b));
    std::vector<std::pair<std::string, FloatImage>> fourier = Slices(target);
    ASSERT_EQ(fourier.size(), exact.size());
    for (std::size_t k = 0; k < exact.size(); ++k) {
      SCOPED_TRACE(exact[k].first);
      EXPECT_EQ(fourier[k].first, exact[k].first);
      const FloatImage &e = exact[k].second, &f = fourier[k].second;
      ASSERT_EQ(e.nx() * e.ny(), f.nx() * f.ny());
      double d2 = 0, e2 = 0;
      for (std::size_t c = 0; c < e.nx() * e.ny(); ++c) {
        const double d = static_cast<double>(f.data()[c]) - e.data()[c];
        d2 += d * d;
        e2 += static_cast<double>(e.data()[c]) * e.data()[c];
      }
      if (e2 == 0)
        EXPECT_EQ(d2, 0);  // slices above the scan are 0 in both
      else
        EXPECT_LT(std::sqrt(d2 / e2), 0.01);
    }
    // A slice's bytes do not depend on the range it was reconstructed in.
    if (first.empty()) {
      first = std::move(fourier);
    } else {
      for (std::size_t k = 0; k < first.size(); ++k)
        EXPECT_TRUE(std::equal(first[k].second.data(),
                               first[k].second.data() + first[k].second.nx() * first[k].second.ny(),
                               fourier[k].second.data()))
            << first[k].first;
    }
  }
}
#endif

}  // namespace

namespace {

// A target keeps the slices of one run: a rerun with another rotation centre, detector pitch,
// projection set or worker count is refused before anything is made, and with --overwrite it
// starts over and ends with the bytes of a fresh run. A slice damaged with its values still
// inside its own bounds is made again.
TEST(Volume, ATargetHoldsTheSlicesOfOneRun) {
  // The slices and views: the names that do not begin with '.'.
  auto FileNames = [](const std::string& d) {
    std::vector<std::string> names;
    for (const std::string& n : testutil::FileNames(d))
      if (n[0] != '.') names.push_back(n);
    return names;
  };
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  const std::string target = dir / "volume";
  const Words one = {"--memory", "64G"};
  ASSERT_EQ(Volume(one, args, target).status, 0);
  const Words threads = {"CBP_THREADS=1"};
  struct Other {
    const char* name;
    Words args, env;
  };
  Words rc = args, dr = args;
  rc[6] = std::to_string(std::stod(args[6]) + 0.5);
  dr[5] = "1.5";
  // Another projection set: the same names, one view written again with other bytes.
  const std::string copy = dir / "copy";
  ASSERT_EQ(Shell("cp -r '" + args[0] + "' '" + copy + "'"), 0);
  Words set = args;
  set[0] = copy;
  const Other others[] = {{"RC", rc, threads},
                          {"Dr", dr, threads},
                          {"view set", set, threads},
                          {"CBP_THREADS", args, {"CBP_THREADS=2"}}};
  // The copy's first view gets new bytes (and so a new time) after the copy was made.
  {
    Bytes b = ReadFile(copy + "/" + FileNames(copy)[0]);
    b[b.size() - 1] ^= 1;
    WriteFile(copy + "/" + FileNames(copy)[0], b);
  }
  for (const Other& o : others) {
    SCOPED_TRACE(o.name);
    // The run each other one differs from in one thing only.
    Words base = {"--overwrite", "--"};
    for (const std::string& w : With(args, target)) base.push_back(w);
    ASSERT_EQ(testutil::Run(Bin("dravik_volume"), base, "", threads).status, 0);
    Words a = {"--"};
    for (const std::string& w : With(o.args, target)) a.push_back(w);
    const std::map<std::string, Bytes> before = [&] {
      std::map<std::string, Bytes> m;
      for (const std::string& n : FileNames(target)) m[n] = ReadFile(target + "/" + n);
      return m;
    }();
    const RunResult refused = testutil::Run(Bin("dravik_volume"), a, "", o.env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "dravik_volume : " + target +
                               " holds slices of another run; give --overwrite or another "
                               "target.\n");
    for (const auto& [n, b] : before) EXPECT_TRUE(ReadFile(target + "/" + n) == b) << n;
    // Started over: the bytes and lines of a fresh run with these arguments.
    const std::string fresh = dir / (std::string("fresh-") + o.name);
    mkdir(fresh.c_str(), 0755);
    Words f = {"--"};
    for (const std::string& w : With(o.args, fresh)) f.push_back(w);
    const RunResult expected = testutil::Run(Bin("dravik_volume"), f, "", o.env);
    ASSERT_EQ(expected.status, 0) << expected.err;
    a.insert(a.begin(), "--overwrite");
    const RunResult over = testutil::Run(Bin("dravik_volume"), a, "", o.env);
    EXPECT_EQ(over.status, 0) << over.err;
    EXPECT_EQ(over.err, "");
    EXPECT_EQ(over.out, expected.out);
    ExpectSameSlices(fresh, target);
    // The same run again resumes: every slice is complete.
    a.erase(a.begin());
    const RunResult again = testutil::Run(Bin("dravik_volume"), a, "", o.env);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, expected.out);
    EXPECT_NE(again.err.find("complete, skipped."), std::string::npos);
  }
  // Two samples of a slice swapped: the layout, the bounds and the description still agree, the
  // recorded checksum does not, so the slice is made again with its old bytes.
  const std::string slice = target + "/" + FileNames(target)[3];
  const Bytes whole = ReadFile(slice);
  Bytes swapped = whole;
  // The first sample that differs from sample 0 trades places with it.
  std::size_t other = 12;
  while (other + 4 < whole.size() && std::equal(&whole[8], &whole[12], &whole[other])) other += 4;
  for (std::size_t k = 0; k < 4; ++k) std::swap(swapped[8 + k], swapped[other + k]);
  ASSERT_FALSE(swapped == whole);
  WriteFile(slice, swapped);
  Words a = {"--"};
  for (const std::string& w : With(args, target)) a.push_back(w);
  const RunResult remade = testutil::Run(Bin("dravik_volume"), a, "", {"CBP_THREADS=2"});
  EXPECT_EQ(remade.status, 0) << remade.err;
  EXPECT_TRUE(ReadFile(slice) == whole);
}

}  // namespace

namespace {

// What a killed range leaves (the writer's hidden temporary file of a slice it was storing) is
// named and removed when the next run makes that slice; the output then ends as a whole run's.
TEST(Volume, TemporariesOfAKilledRunAreRemoved) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  const RunResult expected = Dravik(args, dir / "dravik");
  const std::string target = dir / "volume";
  ASSERT_EQ(Volume({}, args, target).status, 0);
  const std::vector<std::string> names = FileNames(dir / "dravik");
  const std::string slice = target + "/" + names[2];
  const std::string temporary = target + "/." + names[2] + ".Xq3ZbT";
  ASSERT_EQ(unlink(slice.c_str()), 0);
  WriteFile(temporary, std::string("part of a slice"));
  const RunResult r = Volume({}, args, target);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "dravik_volume : " + temporary + " : temporary file of an ended run removed.\n");
  EXPECT_EQ(r.out, expected.out);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  ExpectSameSlices(dir / "dravik", target);
}

}  // namespace

namespace {

// Options after the dravik arguments, a failing standard output, and the plan of one range.
TEST(Volume, OptionsAfterArgumentsAndAFailingOutput) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {"--dz", "-2"});
  const RunResult expected = Dravik(args, dir / "dravik");
  const std::string target = dir / "after";
  mkdir(target.c_str(), 0755);
  // No "--": this program's long options may follow; "-" and the negative Dz stay arguments.
  Words a = With(args, target);
  a.insert(a.end(), {"--memory", "64G", "--report"});
  const RunResult r = testutil::Run(Bin("dravik_volume"), a);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected.out);
  EXPECT_NE(r.err.find("dravik_volume : 1 range: "), std::string::npos) << r.err;
  ExpectSameSlices(dir / "dravik", target);
  a.push_back("--plan");
  const RunResult plan = testutil::Run(Bin("dravik_volume"), a);
  EXPECT_EQ(plan.out.rfind("1 range of slices ", 0), 0u) << plan.out;
  // A standard output that fails ends the run in its first range, with the message and status 1.
  const std::string full = dir / "full";
  mkdir(full.c_str(), 0755);
  const unsigned long long memory = PlanBytes(args, full, "4-7");
  std::string command = "'" + Bin("dravik_volume") + "' --memory " + std::to_string(memory) + " --";
  for (const std::string& w : With(args, full)) command += " '" + w + "'";
  const int status = Shell(command + " >/dev/full 2>'" + dir / "err" + "'");
  EXPECT_EQ(status, 1);
  const Bytes err = ReadFile(dir / "err");
  EXPECT_EQ(std::string(err.begin(), err.end()), "standard output not written.\n");
  std::size_t made = 0;
  for (const std::string& n : FileNames(full)) made += n[0] == '.' ? 0 : 1;
  EXPECT_LT(made, FileNames(dir / "dravik").size());
}

}  // namespace

namespace {

// This host as it appears in the names of a run's work directory.
std::string Host() {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string h = host;
  for (char& c : h)
    if (c == '/' || c == '-') c = '_';
  return h;
}

// The hidden entries of a target, which after a run, whatever its end, are the manifest, the
// slice records and the I0 profiles only: no work directory, no temporary file.
std::vector<std::string> Hidden(const std::string& target) {
  std::vector<std::string> hidden;
  for (const std::string& n : FileNames(target))
    if (n[0] == '.' && n != ".dravik_volume.run" && n != ".dravik_volume.sums" &&
        n != ".dravik_volume.i0")
      hidden.push_back(n);
  return hidden;
}

// The target is checked before anything is loaded: it must be a directory, and no other live run
// may hold it (its work directory TG/.dravik_volume.HOST-PID is there; one on another host is
// taken as live). A work directory of an ended run on this host is named and removed.
TEST(Volume, TargetIsCheckedBeforeLoading) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  const RunResult expected = Dravik(args, dir / "dravik");
  const std::string target = dir / "volume";
  const std::string live = ".dravik_volume." + Host() + "-" + std::to_string(getpid());
  const struct {
    const char* name;
    std::string make;  // a file of that name ("f"), a directory ("d") or nothing
    std::string entry;  // a directory made in the target first
    std::string why;
  } cases[] = {
      {"missing", "", "", "no such directory"},
      {"a file", "f", "", "not a directory"},
      {"held here", "d", live,
       "in use by another run (process " + std::to_string(getpid()) + " on " + Host() + ")"},
      {"held elsewhere", "d", ".dravik_volume.elsewhere-42",
       "in use by another run (process 42 on elsewhere)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(target);
    if (c.make == "f") WriteFile(target, std::string("x"));
    if (c.make == "d") mkdir(target.c_str(), 0755);
    if (!c.entry.empty()) mkdir((target + "/" + c.entry).c_str(), 0755);
    Words a = {"--"};
    for (const std::string& w : With(args, target)) a.push_back(w);
    const RunResult r = testutil::Run(Bin("dravik_volume"), a);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dravik_volume : " + target + " : " + c.why + ".\n");
    if (c.make == "d") {
      EXPECT_EQ(FileNames(target), Words{c.entry});  // no manifest, no slice
    }
  }
  // An ended run's work directory is named and taken away; the run goes on.
  std::filesystem::remove_all(target);
  mkdir(target.c_str(), 0755);
  const std::string ended = target + "/.dravik_volume." + Host() + "-999999999";
  mkdir(ended.c_str(), 0755);
  WriteFile(ended + "/0.out", std::string("00\t1\t2\n"));
  const RunResult r = Volume({}, args, target);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "dravik_volume : " + ended +
                       " : work directory of an ended run (process 999999999) removed.\n");
  EXPECT_EQ(r.out, expected.out);
  EXPECT_EQ(Hidden(target), Words{});
  ExpectSameSlices(dir / "dravik", target);
}

// The SLURM work directory goes with the run: when sbatch refuses the job, and when the run is
// ended by a signal while it waits for the job (which is then cancelled). sbatch and scancel are
// stand-ins on PATH here; the tests with a real SLURM are in slurm_test.cpp.
TEST(Volume, SlurmWorkDirectoryGoesWithTheRun) {
  TempDir dir;
  const Words args = MakeScan(dir / "proj", {});
  const std::string bin = dir / "bin", target = dir / "volume";
  mkdir(bin.c_str(), 0755);
  const std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH")};
  Words a = {"--slurm", "--"};
  for (const std::string& w : With(args, target)) a.push_back(w);
  mkdir(target.c_str(), 0755);
  const std::string refusal = "sbatch: error: Batch job submission failed: Invalid partition";
  WriteFile(bin + "/sbatch", "#!/bin/sh\necho '" + refusal + "' >&2\nexit 1\n");
  chmod((bin + "/sbatch").c_str(), 0755);
  const RunResult refused = testutil::Run(Bin("dravik_volume"), a, "", env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, refusal + "\ndravik_volume : job not submitted (sbatch status 1).\n");
  EXPECT_EQ(Hidden(target), Words{});
  // Taken: --parsable prints the job's id, --wait waits for it.
  WriteFile(bin + "/sbatch", "#!/bin/sh\necho 4242\nexec sleep 60\n");
  WriteFile(bin + "/scancel", "#!/bin/sh\necho \"$@\" >> '" + dir / "cancelled" + "'\n");
  chmod((bin + "/scancel").c_str(), 0755);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    unlink((dir / "cancelled").c_str());
    const RunResult r = RunAndSignal(
        Bin("dravik_volume"), a,
        [&] {
          for (const std::string& n : Hidden(target)) {
            std::ifstream in(target + "/" + n + "/sbatch.out");
            std::string id;
            if (std::getline(in, id) && in.good()) return true;  // a whole line
          }
          return false;
        },
        sig, env);
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(Hidden(target), Words{});
    const Bytes cancelled = ReadFile(dir / "cancelled");
    EXPECT_EQ(std::string(cancelled.begin(), cancelled.end()), "--quiet 4242\n");
  }
}

// A run ended by SIGTERM or SIGINT while it stores slices leaves its finished slices and nothing
// else; the next run completes the volume with the bytes and lines of one dravik run.
TEST(Volume, AKilledRunLeavesNothingAndTheNextCompletesIt) {
  TempDir dir;
  const Words args =
      MakeScan(dir / "proj", {"--width", "384", "--height", "24", "--views", "480"});
  const RunResult expected = Dravik(args, dir / "dravik");
  const std::string memory = std::to_string(PlanBytes(args, dir / "plan", "5-6"));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string target = dir / ("volume" + std::to_string(sig));
    mkdir(target.c_str(), 0755);
    Words a = {"--memory", memory, "--"};
    for (const std::string& w : With(args, target)) a.push_back(w);
    const RunResult killed = RunAndSignal(
        Bin("dravik_volume"), a,
        [&] {
          for (const std::string& n : FileNames(target))
            if (n[0] != '.') return true;
          return false;
        },
        sig);
    ASSERT_EQ(killed.status, 128 + sig) << "the run ended before the signal\n" << killed.err;
    EXPECT_EQ(Hidden(target), Words{});
    std::size_t slices = 0;
    for (const std::string& n : FileNames(target)) slices += n[0] == '.' ? 0 : 1;
    EXPECT_LT(slices, FileNames(dir / "dravik").size());  // ended in the middle
    const RunResult r = testutil::Run(Bin("dravik_volume"), a);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(Hidden(target), Words{});
    ExpectSameSlices(dir / "dravik", target);
  }
}

}  // namespace
