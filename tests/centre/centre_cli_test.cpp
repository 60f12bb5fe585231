// dravik_centre and dravik_phase_centre on the command line: the checks they share with the sweeps
// (same messages), their own options, the output lines, the pictures, and estimates on scans made
// by ctphantom whose axis is known.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "projset.h"
#include "test_util.h"

using namespace testutil;

namespace {

using Words = std::vector<std::string>;

Words Split(const std::string& line) {
  std::istringstream in(line);
  Words w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// A scan by ctphantom with its axis at rc, and the centre finder's layer arguments for it (from
// the sweep line ctphantom prints, without the centre series and the target).
struct Scan {
  std::string program;
  Words layer;
};

// What becomes of the last file (the view at 180 degrees).
// kDrop removes it, so the file before it (one view short of 180 degrees) is taken for it;
// kOpenBeam puts air of the same size in its place; kSmall an image of another size, which the
// finders leave aside.
enum class Last { kKeep, kDrop, kOpenBeam, kSmall };

Scan MakeScan(const std::string& dir, double rc, const Words& options, Last last = Last::kKeep,
              int width = 256, int views = 120) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", rc);
  const std::string viewCount = std::to_string(views);
  Words args = {"--width", std::to_string(width), "--height", "12", "--views", viewCount, "--rc",
                text};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(dir);
  const RunResult gen = testutil::Run(Bin("ctphantom"), args);
  EXPECT_EQ(gen.status, 0) << gen.err;
  std::istringstream lines(gen.out);
  std::string line;
  std::getline(lines, line);
  if (line.find("_centre --360 ") != std::string::npos) {
    // A 360-degree scan: ctphantom prints the centre finder's own line.
    Words w = Split(line);
    Scan s;
    s.program = w[0];
    s.layer.assign(w.begin() + 1, w.end());
    return s;
  }
  const bool phase = line.rfind("dravik_phase", 0) == 0;
  if (!phase) std::getline(lines, line);
  const Words w = Split(line);
  const std::ptrdiff_t scale = phase ? 2 : 1;
  Scan s;
  s.program = phase ? "dravik_phase_centre" : "dravik_centre";
  s.layer.assign(w.begin() + 1, w.begin() + 7 + scale);
  s.layer.insert(s.layer.end(), w.begin() + 10 + scale, w.end() - 1);
  char lastName[32];
  std::snprintf(lastName, sizeof lastName, "/p%04d.tif", views);
  if (last == Last::kDrop) std::filesystem::remove(dir + lastName);
  if (last == Last::kOpenBeam || last == Last::kSmall) {
    // An open-beam image in its place: nothing that mirrors view 0.
    const std::string airWidth = std::to_string(last == Last::kSmall ? width / 2 : width);
    const RunResult air = testutil::Run(
        Bin("ctphantom"),
        {"--width", airWidth, "--height", "12", "--views", "2", "--phantom", "none", dir + "-air"});
    EXPECT_EQ(air.status, 0) << air.err;
    std::filesystem::copy_file(dir + "-air/p0000.tif", dir + lastName,
                               std::filesystem::copy_options::overwrite_existing);
  }
  return s;
}

// The candidate lines, the line of the estimates with their agreement (just before the last) and
// the estimate; fails the test when a line has another form.
double Estimate(const std::string& out, int* candidates = nullptr, double* lo = nullptr,
                double* hi = nullptr, double* agreement = nullptr) {
  std::istringstream in(out);
  std::string line, last, before;
  int n = 0;
  while (std::getline(in, line)) {
    before = last;
    last = line;
    double c = 0, s = 0;
    char tail = 0;
    if (line.rfind("centre\t", 0) == 0 || line.rfind("estimates\t", 0) == 0) continue;
    EXPECT_EQ(std::sscanf(line.c_str(), "%lf\t%lf%c", &c, &s, &tail), 2) << line;
    char centre[32];
    std::snprintf(centre, sizeof centre, "%.2f\t", c);
    EXPECT_EQ(line.rfind(centre, 0), 0u) << line;
    if (lo && (n == 0 || c < *lo)) *lo = c;
    if (hi && (n == 0 || c > *hi)) *hi = c;
    ++n;
  }
  if (candidates) *candidates = n;
  // "estimates<TAB>focus F mirror M sinogram S<TAB>agreement A"
  const std::size_t tab = before.rfind("\tagreement ");
  EXPECT_EQ(before.rfind("estimates\tfocus ", 0), 0u) << before;
  EXPECT_NE(tab, std::string::npos) << before;
  double a = NAN;
  if (tab != std::string::npos) a = std::atof(before.c_str() + tab + 11);
  EXPECT_LE(a, 0.4) << before;
  if (agreement) *agreement = a;
  double e = NAN;
  char check[32];
  EXPECT_EQ(std::sscanf(last.c_str(), "centre\t%lf", &e), 1) << last;
  std::snprintf(check, sizeof check, "centre\t%.2f", e);
  EXPECT_EQ(last, check);
  return e;
}

TEST(CentreEstimate, WithinAQuarterSampleOfTheTrueAxis) {
  // The true axis from -0.4 to +0.4 of the width about the detector's middle, at fractions of a
  // sample, under the conditions of real scans.
  struct Case {
    const char* name;
    double offset;  // of the axis from the middle (127.5), samples
    Words options;
    Last last;
  };
  const std::vector<Case> cases = {
      {"clean, axis 0.4 of the width left", -102.37, {"--sub", "2"}, Last::kKeep},
      {"noise", -25.23, {"--noise"}, Last::kKeep},
      {"noise and I0 drift", 50.81, {"--noise", "--drift", "0.05"}, Last::kKeep},
      {"vertical displacement",
       6.29,
       {"--noise", "--dz", "2.5", "--height", "24", "--slice", "14"},
       Last::kKeep},
      {"180 degree file removed: the one before taken for it", 77.54, {"--noise"}, Last::kDrop},
      {"180 degree file removed, axis 0.4 right",
       102.6,
       {"--noise", "--drift", "0.05"},
       Last::kDrop},
      {"refraction", -63.66, {"--refraction", "--noise"}, Last::kKeep},
      {"refraction, axis 0.4 right", 101.8, {"--refraction"}, Last::kKeep},
      {"refraction, 180 degree file removed", 0.45, {"--refraction", "--noise"}, Last::kDrop},
      {"last file of another size: centres of mass", -41.17, {"--noise"}, Last::kSmall},
      {"open-beam last file: centres of mass", 37.21, {"--noise"}, Last::kOpenBeam},
      {"open-beam last file and a body leaving the field: wide search",
       12.8,
       {"--noise", "--object", "cylinder:118,0,0,14,14,100,0,0.05"},
       Last::kOpenBeam},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const double truth = 127.5 + c.offset;
    const Scan scan = MakeScan(dir / "scan", truth, c.options, c.last);
    const RunResult r = testutil::Run(Bin(scan.program), scan.layer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    int candidates = 0;
    EXPECT_NEAR(Estimate(r.out, &candidates), truth, 0.25) << r.out;
    EXPECT_GE(candidates, 3);
  }
}

// Every class of generated scan, realistic and hard, with its truth: the finders answer within a
// quarter sample, or end with status 1 and a message of their own; never a wrong centre with
// status 0. The realistic classes must answer.
TEST(CentreEstimate, CaseTableNeverConfidentlyWrong) {
  struct Case {
    const char* name;
    double truth;
    Words options;
    bool mustAnswer;
    int width = 256, views = 120;
    Last last = Last::kKeep;
    double axis = NAN;  // the axis column at the middle row, when it differs from the truth
  };
  // The axis column of a tilted axis at the layer (slice 8 of 12 rows, middle row 5.5).
  const double tilted = 120.7 + 3.0 * (8 - 5.5) / 11;
  const std::vector<Case> cases = {
      {"realistic: noise and drift, axis 32 off the middle", 159.62, {"--noise", "--drift", "0.05"},
       true},
      {"realistic: no 180-degree file", 96.31, {"--noise"}, true, 256, 120, Last::kDrop},
      {"realistic: refraction", 140.27, {"--refraction", "--noise"}, true},
      {"realistic: float files, Dz in whole rows",
       118.44,
       {"--noise", "--float", "--dz", "1.5", "--dz-rows"},
       true},
      {"Dz 1.5 rows, continuous", 118.44, {"--noise", "--float", "--dz", "1.5"}, false},
      {"opaque object", 95.88, {"--contrast", "20"}, false, 256, 300},
      {"opaque object with noise", 95.88, {"--contrast", "20", "--noise"}, false, 256, 300},
      {"opaque object with noise, axis 3.4 right", 130.9, {"--contrast", "20", "--noise"}, false,
       256, 300},
      {"nearly opaque object with noise", 95.88, {"--contrast", "8", "--noise"}, false, 256, 300},
      {"strong refraction", 133.31, {"--refraction", "--contrast", "100", "--noise"}, false, 256,
       300},
      {"strong refraction, axis in the middle",
       127.5,
       {"--refraction", "--contrast", "100", "--noise"},
       false,
       256,
       300},
      {"very strong refraction", 133.31, {"--refraction", "--contrast", "1000", "--noise"}, false,
       256, 300},
      {"tilted axis, layer 8",
       tilted,
       {"--tilt", "3", "--noise", "--slice", "8"},
       false,
       256,
       120,
       Last::kKeep,
       120.7},
      {"360 degrees, axis near the left end", 20.37, {"--360", "--noise"}, false, 256, 240},
      {"360 degrees, axis near the right end", 231.9, {"--360", "--noise"}, false, 256, 240},
      {"360 degrees, axis off the middle", 140.2, {"--360", "--noise"}, true, 256, 240},
      // Twelve views: the sinogram's ends lie 15 degrees apart, and a focus search placed by them
      // found a zigzag of the score and called it a peak (531.98).
      {"12 views, 1024 wide, a body leaving the field, open-beam last file",
       524.3,
       {"--noise", "--object", "cylinder:440,0,0,80,80,100,0,0.2"},
       false,
       1024,
       12,
       Last::kOpenBeam},
      {"open-beam last file and a body leaving the field",
       140.3,
       {"--noise", "--object", "cylinder:118,0,0,14,14,100,0,0.05"},
       false,
       256,
       120,
       Last::kOpenBeam},
  };
  int answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Scan scan = MakeScan(dir / "scan", std::isnan(c.axis) ? c.truth : c.axis, c.options,
                               c.last, c.width, c.views);
    const RunResult r = testutil::Run(Bin(scan.program), scan.layer);
    if (c.mustAnswer) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    if (r.status == 0) {
      ++answered;
      EXPECT_EQ(r.err, "");
      std::istringstream in(r.out);
      std::string line, last;
      while (std::getline(in, line)) last = line;
      double e = NAN;
      EXPECT_EQ(std::sscanf(last.c_str(), "centre\t%lf", &e), 1) << r.out;
      EXPECT_NEAR(e, c.truth, 0.25) << r.out;
      EXPECT_NE(r.out.find("\tagreement "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out.find("centre\t"), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(": the rotation centre cannot be decided.\n"), std::string::npos)
          << r.err;
      // Not the sweep's message for a user's bad range.
      EXPECT_EQ(r.err.find("range of rotation center"), std::string::npos) << r.err;
    }
  }
  EXPECT_GE(answered, 4);
}

// Several layers: a line per layer, the fitted line's slope (said to be more than a sample over
// the height when it is) and its centre at the positional layer.
TEST(CentreOptions, LayersFitATiltedAxis) {
  TempDir dir;
  for (double tilt : {0.0, 3.0}) {
    SCOPED_TRACE(tilt);
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", tilt);
    const Scan scan = MakeScan(dir / ("scan" + std::string(text)), 120.7,
                               {"--tilt", text, "--noise", "--height", "24", "--slice", "12"});
    Words args = {"--layers", "8,12,16,20"};
    args.insert(args.end(), scan.layer.begin(), scan.layer.end());
    const RunResult r = testutil::Run(Bin("dravik_centre"), args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    int layers = 0;
    double slope = NAN, centre = NAN;
    while (std::getline(in, line)) {
      int layer = 0;
      double c = 0;
      if (std::sscanf(line.c_str(), "layer\t%d\t%lf\t", &layer, &c) == 2) {
        EXPECT_EQ(layer, 8 + 4 * layers);
        EXPECT_NEAR(c, 120.7 + tilt * (layer - 11.5) / 23, 0.25) << line;
        EXPECT_NE(line.find("\tagreement "), std::string::npos) << line;
        ++layers;
      } else if (line.rfind("fit\t", 0) == 0) {
        EXPECT_EQ(std::sscanf(line.c_str(), "fit\tslope %lf", &slope), 1) << line;
        EXPECT_EQ(line.find("more than a sample over the height") != std::string::npos, tilt > 1)
            << line;
      } else {
        EXPECT_EQ(std::sscanf(line.c_str(), "centre\t%lf", &centre), 1) << line;
      }
    }
    EXPECT_EQ(layers, 4);
    EXPECT_NEAR(slope, tilt / 23, 0.02);
    EXPECT_NEAR(centre, 120.7 + tilt * 0.5 / 23, 0.15);
  }
  // A layer of the list outside the image: the positional layer's message.
  TempDir other;
  const Scan scan = MakeScan(other / "scan", 120.7, {"--noise"});
  Words args = {"--layers", "4,40"};
  args.insert(args.end(), scan.layer.begin(), scan.layer.end());
  const RunResult bad = testutil::Run(Bin("dravik_centre"), args);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "bad slice position.\n");
  args[1] = "4,,5";
  EXPECT_EQ(testutil::Run(Bin("dravik_centre"), args).err,
            "dravik_centre : bad value for --layers.\n");
}

TEST(CentreEstimate, FeaturelessLayerIsNotGuessed) {
  const std::string message =
      "the layer shows no structure: the rotation centre cannot be decided.\n";
  TempDir dir;
  // Air with counting noise, and the air above the phantom.
  const Scan air =
      MakeScan(dir / "air", 127.5, {"--phantom", "none", "--noise", "--drift", "0.05"});
  const Scan above = MakeScan(dir / "above", 70.2, {"--noise", "--slice", "0"});
  Words aboveArgs = above.layer;
  aboveArgs[5] = "0";  // layer 0 lies in the air above the phantom
  aboveArgs[2] = "0";  // and is no longer a top margin
  for (const Words& args : {air.layer, aboveArgs}) {
    const RunResult r = testutil::Run(Bin("dravik_centre"), args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.status, 1);
  }
  // Uniform projections (the same count everywhere).
  MakeSet(dir / "flat", 6, 32, 4);
  const RunResult flat = testutil::Run(Bin("dravik_phase_centre"),
                                       {dir / "flat", "-", "0", "0", "0", "1", "1", "-1", "0"});
  EXPECT_EQ(flat.err, message);
  EXPECT_EQ(flat.status, 1);
}

TEST(CentreOptions, RangePlotAndSheet) {
  TempDir dir;
  const Scan scan = MakeScan(dir / "scan", 70.35, {"--noise"});
  Words args = {"--range",        "68",      "73",
                "--step",         "0.25",    "--plot",
                dir / "plot.png", "--sheet", dir / "sheet.png"};
  args.insert(args.end(), scan.layer.begin(), scan.layer.end());
  const RunResult r = testutil::Run(Bin("dravik_centre"), args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  int candidates = 0;
  double lo = 0, hi = 0;
  EXPECT_NEAR(Estimate(r.out, &candidates, &lo, &hi), 70.35, 0.25);
  EXPECT_EQ(candidates, 21);  // 68 .. 73 in steps of 0.25
  EXPECT_EQ(lo, 68);
  EXPECT_EQ(hi, 73);
  // Both pictures are whole PNG files by libpng's own checker (every chunk's CRC, the image data
  // inflated), of the sizes drawn: the plot 640 x 400, the sheet five tiles side by side.
  for (const char* name : {"plot.png", "sheet.png"}) {
    const Bytes png = ReadFile(dir / name);
    ASSERT_GT(png.size(), 33u) << name;
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    EXPECT_EQ(Shell("pngfix " + (dir / name) + " >/dev/null"), 0) << name;
    const auto at = [&](std::size_t k) {
      return static_cast<unsigned>(png[k]) << 24 | png[k + 1] << 16 | png[k + 2] << 8 | png[k + 3];
    };
    if (std::string(name) == "plot.png") {
      EXPECT_EQ(at(16), 640u);
      EXPECT_EQ(at(20), 400u);
    } else {
      EXPECT_GT(at(16), 3 * at(20));
    }
  }
  // Another focus score on the whole search.
  args[0] = "--score";
  args[1] = "negative";
  args[2] = "--step";
  args[3] = "0.5";
  args.erase(args.begin() + 4, args.begin() + 9);
  const RunResult n = testutil::Run(Bin("dravik_centre"), args);
  EXPECT_EQ(n.status, 0);
  EXPECT_NEAR(Estimate(n.out), 70.35, 0.5);
}

TEST(CentreCli, HelpVersionAndChecks) {
  const RunResult help = testutil::Run(Bin("dravik_centre"), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(
                "Usage: dravik_centre [options] RI/ NF top left right layer Dr {Dz} RA0\n\n", 0),
            0u);
  EXPECT_NE(help.out.find("\nThe manual: man dravik_centre\n"), std::string::npos);
  const RunResult phase = testutil::Run(Bin("dravik_phase_centre"), {"--help"});
  EXPECT_EQ(
      phase.out.rfind(
          "Usage: dravik_phase_centre [options] RI/ NF top left right layer SDD Dp {Dz} RA0\n\n",
          0),
      0u);
  const RunResult version = testutil::Run(Bin("dravik_phase_centre"), {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dravik_phase_centre ", 0), 0u);
  // A standard output that cannot be written is a failure, not a success.
  EXPECT_EQ(Shell(Bin("dravik_centre") + " --version >/dev/full 2>/dev/null"), 1);

  TempDir dir;
  MakeSet(dir / "p", 4, 16, 12);
  const std::string p = dir / "p", q = dir / "q";
  // A bar across the detector: structure, so the search itself is reached.
  MakeSet(q, 4, 64, 4, [](int, int, int k) { return k > 20 && k < 30 ? 400u : 1000u; });
  struct Case {
    const char* program;
    Words args;
    std::string err;
  };
  const std::string usage =
      "Usage: dravik_centre [options] RI/ NF top left right layer Dr {Dz} RA0\n";
  const std::vector<Case> cases = {
      {"dravik_centre", {}, usage},
      {"dravik_centre", {p, "-", "0", "0", "0", "3", "1"}, usage},
      {"dravik_centre", {p, "-", "0", "0", "0", "3", "1", "0", "0", "0"}, usage},
      {"dravik_centre", {"--bogus", p, "-", "0", "0", "0", "3", "1", "0"}, usage},
      {"dravik_centre", {"--range", "3"}, usage},
      {"dravik_centre", {p, "-", "12", "0", "0", "3", "1", "0"}, "bad top margin.\n"},
      {"dravik_centre", {p, "-", "0", "9", "7", "3", "1", "0"}, "bad side margin.\n"},
      {"dravik_centre",
       {p, "-", "0", "0", "0", "3", "0", "0"},
       "bad horizontal interval of detectors on raw image.\n"},
      {"dravik_centre",
       {p, "-", "0", "0", "0", "3", "1", "-12", "0"},
       "too large vertical displacement.\n"},
      {"dravik_centre", {p, "-", "0", "0", "0", "12", "1", "0"}, "bad slice position.\n"},
      {"dravik_centre", {p, "-", "0", "0", "0", "-1", "1", "0"}, "bad slice position.\n"},
      {"dravik_centre",
       {"--range", "5", "15", p, "-", "0", "0", "0", "3", "1", "0"},
       "bad range of rotation center.\n"},
      {"dravik_centre",
       {"--range", "8", "6", p, "-", "0", "0", "0", "3", "1", "0"},
       "bad range of rotation center.\n"},
      {"dravik_centre", {"--range", "x", "6", p}, "dravik_centre : bad value for --range.\n"},
      {"dravik_centre", {"--score", "sharpness", p}, "dravik_centre : bad value for --score.\n"},
      {"dravik_centre", {"--step", "0", p}, "dravik_centre : bad value for --step.\n"},
      {"dravik_centre",
       {"--360", "--range", "5", "9", p},
       "dravik_centre : --360 takes no --range, --plot or --sheet.\n"},
      {"dravik_centre",
       {"--plot", dir / "x.png", "--360", p},
       "dravik_centre : --360 takes no --range, --plot or --sheet.\n"},
      {"dravik_centre",
       {"--layers", "1,2", "--sheet", dir / "x.png", p},
       "dravik_centre : --plot and --sheet take one layer.\n"},
      {"dravik_centre", {"--layers", "1,x", p}, "dravik_centre : bad value for --layers.\n"},
      {"dravik_centre", {"--layers", "-1", p}, "dravik_centre : bad value for --layers.\n"},
      {"dravik_centre",
       {"--range", "10", "53", "--step", "0.01", q, "-", "0", "0", "0", "1", "1", "0"},
       "too many candidate centres: widen --step or narrow --range.\n"},
      {"dravik_centre",
       {"--range", "1", "3", q, "-", "0", "0", "0", "1", "1", "0"},
       "too narrow range of rotation center.\n"},
      {"dravik_centre",
       {dir / "none", "-", "0", "0", "0", "3", "1", "0"},
       dir / "none" + " : directory not open.\n"},
      {"dravik_phase_centre",
       {p, "-", "0", "0", "0", "3", "1", "0"},
       "Usage: dravik_phase_centre [options] RI/ NF top left right layer SDD Dp {Dz} RA0\n"},
      {"dravik_phase_centre",
       {p, "-", "0", "0", "0", "3", "0", "0", "0"},
       "bad sample-detector distance.\n"},
      {"dravik_phase_centre",
       {p, "-", "0", "0", "0", "3", "1", "5e-10", "0"},
       "bad interval of detectors on refraction profile.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = testutil::Run(Bin(c.program), c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CentreCli, HelpIsTheWholeText) {
  const RunResult help = testutil::Run(Bin("dravik_centre"), {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out,
            "Usage: dravik_centre [options] RI/ NF top left right layer Dr {Dz} RA0\n"
            "\n"
            "Estimates the rotation centre RC of one layer, as the reconstruction takes it.\n"
            "  --range C0 C1   search only centres from C0 to C1 (detector columns)\n"
            "  --step S        spacing of the candidate centres, samples (0.5)\n"
            "  --score NAME    focus score: entropy (default), gradient, variation, negative\n"
            "  --plot FILE     the score against the centre, estimate marked (PNG)\n"
            "  --sheet FILE    a region of the layer at the estimate and offsets either side "
            "(PNG)\n"
            "  --layers A,B,.. the centre of each of these layers and a line fitted through them\n"
            "  --360           the views span 360 degrees: views 180 degrees apart are compared\n"
            "  --help          this text\n"
            "  --version       the toolkit's version\n"
            "The manual: man dravik_centre\n");
}

TEST(CentreCli, OutputsThatCannotBeWritten) {
  TempDir dir;
  const Scan scan = MakeScan(dir / "scan", 90.3, {"--noise"});
  // The whole run's lines to a full device: the toolkit's message, status 1.
  std::string command = Bin("dravik_centre");
  for (const std::string& a : scan.layer) command += " '" + a + "'";
  EXPECT_EQ(Shell(command + " >/dev/full 2>" + (dir / "err")), 1);
  const Bytes err = ReadFile(dir / "err");
  EXPECT_EQ(std::string(err.begin(), err.end()), "standard output not written.\n");
  // A picture whose directory does not exist: the lines are printed, then the message; no file.
  for (const char* option : {"--plot", "--sheet"}) {
    SCOPED_TRACE(option);
    const std::string target = dir / "missing/picture.png";
    Words args = {option, target};
    args.insert(args.end(), scan.layer.begin(), scan.layer.end());
    const RunResult r = testutil::Run(Bin("dravik_centre"), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, target + " : file not stored.\n");
    EXPECT_NEAR(Estimate(r.out), 90.3, 0.25);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  }
}

TEST(CentreCli, WideSearchHasAFixedNumberOfCandidates) {
  // 1024 wide, no usable 180 degree view and a body leaving the field: the wide search, which
  // at one sample a step would take 129 candidates and at 8000 wide would exceed the cap.
  TempDir dir;
  const Scan scan = MakeScan(dir / "scan", 511.5 + 12.8,
                             {"--noise", "--object", "cylinder:440,0,0,80,80,100,0,0.2"},
                             Last::kOpenBeam, 1024, 24);
  const RunResult r = testutil::Run(Bin("dravik_centre"), scan.layer);
  // With 24 views and this much of the body outside the field the centres of mass place the
  // window away from the truth (524.3), and neither mirror estimate confirms the focus search's
  // peak there: status 1, not a wrong centre. The candidates are printed first.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing confirms the focus search"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("centre\t"), std::string::npos);
  int candidates = 0;
  double lo = 0, hi = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line); ++candidates) {
    const double c = std::atof(line.c_str());
    if (candidates == 0 || c < lo) lo = c;
    if (candidates == 0 || c > hi) hi = c;
  }
  EXPECT_LE(candidates, 70);
  EXPECT_GE(hi - lo, 100);  // the wide window was searched
}

}  // namespace
