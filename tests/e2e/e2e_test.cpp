// The reconstruction programs end to end: ctphantom makes a scan whose truth is known, the built
// dravik, dravik_sweep and dravik_phase reconstruct it with the command lines ctphantom prints,
// and the stored slices are compared with ctphantom's true slice.
//
// Scans are small (128 samples, 120 views, 12 rows, 2 x 2 rays per sample) and noise-free, so what
// differs from the truth is the reconstruction's own: the band limit of the filter kernel at
// edges, the interpolation of the back projection and, for 16-bit files, the quantised counts. The
// pitch is not 1, so a program that ignored its detector interval would be off in scale.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "rif_f.h"
#include "test_util.h"

using testutil::Bin;
using testutil::RunResult;
using testutil::TempDir;

namespace {

using Words = std::vector<std::string>;

constexpr int kWidth = 128, kHeight = 12, kSlice = 9;
const Words kScan = {"--width", "128", "--height", "12", "--views", "120", "--sub", "2"};

// A stored slice (or sinogram) read back from its file.
struct Slice {
  int nx = 0, ny = 0;
  FloatImage px;
  float at(int x, int y) const { return px[static_cast<std::size_t>(y)][x]; }
};

Slice Load(const std::string& path) {
  Slice s;
  ReadImageFile_Float(path.c_str(), &s.nx, &s.ny, &s.px, nullptr);
  return s;
}

// Largest |a - b| over all pixels, or |a| without b.
double Largest(const Slice& a, const Slice* b = nullptr) {
  double most = 0;
  for (int y = 0; y < a.ny; ++y)
    for (int x = 0; x < a.nx; ++x)
      most = std::max(most, std::fabs(double{a.at(x, y)} - (b ? b->at(x, y) : 0.0f)));
  return most;
}

bool SameBits(const Slice& a, const Slice& b) {
  return a.nx == b.nx && a.ny == b.ny &&
         std::memcmp(a.px.data(), b.px.data(), sizeof(float) * a.nx * a.ny) == 0;
}

// The reconstruction circle as the engine draws it: centre cx = (n - 1) / 2 on both axes, radius
// min(RC, n - 1 - RC), rows ceil(cx - R) .. trunc(cx + R), and in row y the columns
// ceil(cx - hw) .. trunc(cx + hw) with hw = sqrt(R^2 - (cx - y)^2).
std::vector<char> Circle(int n, double rc) {
  std::vector<char> in(static_cast<std::size_t>(n) * n, 0);
  const double cx = (n - 1) * 0.5, R = cx - std::fabs(cx - rc);
  for (int y = static_cast<int>(std::ceil(cx - R)); y <= static_cast<int>(cx + R); ++y) {
    const double d = cx - y, hw = std::sqrt(R * R - d * d);
    for (int x = static_cast<int>(std::ceil(cx - hw)); x <= static_cast<int>(cx + hw); ++x)
      in[static_cast<std::size_t>(y) * n + x] = 1;
  }
  return in;
}

// Mean absolute error of a slice against the truth, relative to the body's value (the most common
// non-zero true value), over two sets of pixels of the circle: "flat" pixels, whose 7 x 7
// neighbourhood holds one true value (at least 3 pixels from every edge of the phantom), and the
// other pixels, at or near an edge.
struct Errors {
  double flat = 0, edges = 0, value = 0;
};

Errors Compare(const Slice& slice, const Slice& truth, const std::vector<char>& circle) {
  const int n = truth.nx;
  std::map<float, int> counts;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (truth.at(x, y) != 0) ++counts[truth.at(x, y)];
  Errors e;
  int most = 0, nFlat = 0, nEdges = 0;
  for (const auto& [v, c] : counts)
    if (c > most) most = c, e.value = v;
  auto inside = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < n && y < n && circle[static_cast<std::size_t>(y) * n + x];
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      if (!inside(x, y)) continue;
      bool flat = true;
      for (int dy = -3; dy <= 3 && flat; ++dy)
        for (int dx = -3; dx <= 3 && flat; ++dx)
          flat = inside(x + dx, y + dy) && truth.at(x + dx, y + dy) == truth.at(x, y);
      const double err = std::fabs(slice.at(x, y) - truth.at(x, y));
      (flat ? e.flat : e.edges) += err;
      ++(flat ? nFlat : nEdges);
    }
  EXPECT_GT(nFlat, 1000);
  EXPECT_GT(nEdges, 1000);
  e.flat /= nFlat * std::fabs(e.value);
  e.edges /= nEdges * std::fabs(e.value);
  return e;
}

// Smallest w >= 1 with 10^w >= n: the zero-padded width of slice indices and centres in names.
int Digits(int n) {
  int w = 1;
  for (long p = 10; p < n; p *= 10) ++w;
  return w;
}

// dravik's slice i in the target directory of its command line (H slice positions).
std::string SliceFile(const Words& dravik, int i, int H) {
  char name[32];
  std::snprintf(name, sizeof name, "/%0*d.tif", Digits(H), i);
  return dravik.back() + name;
}

// A sweep's slice of layer kSlice at centre rc, or its sinogram (rc < 0): the layer padded to the
// digits of H = height, the centre with one decimal padded to 2 plus the digits of width - 1.
std::string SweepFile(const Words& sweep, double rc = -1) {
  char name[64];
  if (rc < 0)
    std::snprintf(name, sizeof name, "/%0*d.tif", Digits(kHeight), kSlice);
  else
    std::snprintf(name, sizeof name, "/%0*d_%0*.1f.tif", Digits(kHeight), kSlice,
                  2 + Digits(kWidth - 1), rc);
  return sweep.back() + name;
}

// Runs a command line as ctphantom printed it, with the program built here.
RunResult Reconstruct(Words command) {
  const std::string program = command.front();
  command.erase(command.begin());
  RunResult r = testutil::Run(Bin(program), command);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return r;
}

// The same command line storing into a new directory `target` beside its own.
Words Into(Words command, const std::string& target) {
  command.back() += "-" + target;
  mkdir(command.back().c_str(), 0755);
  return command;
}

int PixelsOutsideThatAreNotZero(const Slice& slice, double rc) {
  const std::vector<char> circle = Circle(slice.nx, rc);
  int count = 0;
  for (int y = 0; y < slice.ny; ++y)
    for (int x = 0; x < slice.nx; ++x)
      count += !circle[static_cast<std::size_t>(y) * slice.nx + x] && slice.at(x, y) != 0;
  return count;
}

class EndToEnd : public testing::Test {
 protected:
  // Runs ctphantom on a new set `name` with its truth of slice kSlice and returns the printed
  // command lines as words. The slice directories they name are made.
  std::vector<Words> Generate(const std::string& name, const Words& options) {
    Words args = kScan;
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--slice", std::to_string(kSlice), "--truth", Truth(name), "--target",
                             dir / (name + "-slices"), dir / name});
    const RunResult r = testutil::Run(Bin("ctphantom"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Words> commands;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find('\''), std::string::npos) << "a quoted word: " << line;
      std::istringstream in(line);
      Words w;
      for (std::string s; in >> s;) w.push_back(s);
      mkdir(w.back().c_str(), 0755);
      commands.push_back(w);
    }
    return commands;
  }
  std::string Truth(const std::string& name) { return dir / (name + "-truth.tif"); }

  TempDir dir;
};

// --- dravik -------------------------------------------------------------------------------------

// Mean error relative to the body's value, away from edges: three times the 0.35 % that these
// noise-free sets leave (the interpolation of the back projection and the ripple of the
// band-limited kernel). A wrong scale (Dr ignored: a factor 2 here), a wrong I0 estimate, a
// mirrored, rotated or shifted slice, or rows taken from the wrong views are off by far more.
constexpr double kFlat = 0.01;
// At and near edges the band-limited kernel turns each step into a ramp over about two pixels with
// some ringing, where the truth keeps the step (averaged over the pixel): measured 4.6 % of the
// body's value, bound a little above twice that.
constexpr double kEdges = 0.10;
// Largest difference between slices of the same phantom from 16-bit files and from floats, or
// with and without drift, relative to the body's value. The counts are quantised in steps of
// about 1/57000 of the open beam and the darkest rays here keep about a fifth of it, so the
// logarithms carry errors of a few 1e-5, which come out as 0.04 % (floats) and 0.05 % (drift) at
// most in these slices; the bound is five times that. An ignored pixel-value map (its pedestal is
// 5 % of the open beam) or an uncorrected drift is off by per cents.
constexpr double kAgree = 0.0025;

// The axis 5.5 samples left of the middle, so the reconstruction circle (radius 58 about the slice
// centre) is smaller than the inscribed one (63.5); start angle 37 degrees; pitch 0.5.
const Words kAxis = {"--rc-offset", "-5.5", "--angle0", "37", "--pitch", "0.5"};
constexpr double kRC = 63.5 - 5.5;

class Dravik : public EndToEnd {
 protected:
  // Generates set `name` (kAxis and options), reconstructs it with the dravik command ctphantom
  // prints (every slice position: height + dz of them) and returns slice kSlice. The output has
  // one line per slice position, and every pixel outside the circle is exactly 0.
  Slice Reconstructed(const std::string& name, const Words& options, int dz = 0) {
    Words all = kAxis;
    all.insert(all.end(), options.begin(), options.end());
    last = Generate(name, all).at(0);
    EXPECT_EQ(last.at(0), "dravik");
    const RunResult run = Reconstruct(last);
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), kHeight + dz);
    Slice slice = Load(SliceFile(last, kSlice, kHeight + dz));
    EXPECT_EQ(slice.nx, kWidth);
    EXPECT_EQ(slice.ny, kWidth);
    EXPECT_EQ(PixelsOutsideThatAreNotZero(slice, kRC), 0);
    return slice;
  }
  Words last;  // the dravik command last run
};

TEST_F(Dravik, MatchesTheTruth) {
  // A flat ellipsoid (4 rows high, radius 8 pixels) centred on the plane of slice kSlice, at
  // z = (kSlice + min(Dz, 0) - (height - 1) / 2) * pitch: a row one or two off that plane shows
  // another section of it, so displaced rows that are not compensated show.
  auto lens = [](double dz) {
    const double z = (kSlice + std::min(dz, 0.0) - (kHeight - 1) / 2.0) * 0.5;
    return "ellipsoid:2.3,0," + std::to_string(z) + ",4,4,1,0,0.017";
  };
  struct Case {
    const char* name;
    Words options;
    double dz;
  } cases[] = {
      {"plain", {}, 0},  // first: the others are compared with it
      // The same intensities as floats instead of 16-bit counts with a pixel-value map.
      {"float", {"--float"}, 0},
      // Open-beam drift over views, columns and rows, of the shape the printed margins estimate
      // exactly: once corrected it leaves no trace.
      {"drift", {"--drift", "0.3"}, 0},
      // Displacement up and down. dravik takes whole rows (row i + floor(c0 - v Dz / N) for view
      // v); a continuous displacement leaves each view up to half a row off the slice's plane,
      // which the ellipsoid and the phantom's sphere would show as an error of their own. With
      // --dz-rows the sample moves by exactly those whole rows, so a correct compensation
      // reconstructs the plane as well as the scan without displacement.
      {"up", {"--dz", "3", "--dz-rows"}, 3},
      {"down", {"--dz", "-2.5", "--dz-rows"}, -2.5},
  };
  const std::vector<char> circle = Circle(kWidth, kRC);
  Slice plain;
  Errors plainErrors;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Words options = c.options;
    options.insert(options.end(), {"--object", lens(c.dz)});
    Slice slice = Reconstructed(c.name, options, static_cast<int>(std::ceil(std::fabs(c.dz))));
    const Errors e = Compare(slice, Load(Truth(c.name)), circle);
    EXPECT_NEAR(e.value, 0.8 / (kRC * 0.5), 1e-6);  // the body: 0.8 per radius of the circle
    EXPECT_LT(e.flat, kFlat);
    EXPECT_LT(e.edges, kEdges);
    if (plain.px.empty()) {
      plain = std::move(slice);
      plainErrors = e;
    } else if (c.dz == 0) {
      // The same phantom and intensities: the slices agree.
      EXPECT_LT(Largest(slice, &plain), kAgree * e.value);
    } else {
      // As well as without displacement: errors within 10 % of the plain scan's (measured within
      // 0.5 %; the phantom's layout follows Dz, so the slices are not the same).
      EXPECT_LT(e.flat, 1.1 * plainErrors.flat);
      EXPECT_LT(e.edges, 1.1 * plainErrors.edges);
      // The same scan reconstructed without Dz is far off (measured 5 times the error): the
      // comparison can fail.
      Words without = Into(last, "without");
      without.erase(without.end() - 3);
      Reconstruct(without);
      const Slice off = Load(SliceFile(without, kSlice, kHeight));
      EXPECT_GT(Compare(off, Load(Truth(c.name)), circle).flat, 3 * plainErrors.flat);
    }
  }
}

TEST_F(Dravik, SliceIsNotMirroredRotatedOrShifted) {
  const Slice slice = Reconstructed("oriented", {});
  const Slice truth = Load(Truth("oriented"));
  const std::vector<char> circle = Circle(kWidth, kRC);
  // The slice read through each of the eight turns and mirrors about its centre, shifted by up to
  // two pixels either way: the truth matches it best unturned and unshifted.
  const int n = kWidth, c = n - 1;
  auto turned = [&](int turn, int x, int y) {
    const int u = turn & 1 ? c - x : x, w = turn & 2 ? c - y : y;
    return turn & 4 ? std::make_pair(w, u) : std::make_pair(u, w);
  };
  double best = INFINITY, second = INFINITY;
  int bestTurn = -1, bestDx = 0, bestDy = 0;
  for (int turn = 0; turn < 8; ++turn)
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) {
        double sum = 0;
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x) {
            if (!circle[static_cast<std::size_t>(y) * n + x]) continue;
            auto [u, w] = turned(turn, x, y);
            u += dx;
            w += dy;
            const double s = u >= 0 && w >= 0 && u < n && w < n ? slice.at(u, w) : 0.0;
            sum += (s - truth.at(x, y)) * (s - truth.at(x, y));
          }
        if (sum < best) {
          second = best;
          best = sum;
          bestTurn = turn, bestDx = dx, bestDy = dy;
        } else {
          second = std::min(second, sum);
        }
      }
  EXPECT_EQ(bestTurn, 0);
  EXPECT_EQ(bestDx, 0);
  EXPECT_EQ(bestDy, 0);
  EXPECT_GT(second, 2 * best);  // measured 2.6 times
  // To a small fraction of a pixel, the centroids of slice and truth coincide.
  double s = 0, sx = 0, sy = 0, t = 0, tx = 0, ty = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      s += slice.at(x, y), sx += fx * slice.at(x, y), sy += fy * slice.at(x, y);
      t += truth.at(x, y), tx += fx * truth.at(x, y), ty += fy * truth.at(x, y);
    }
  // Measured 0.005 and 0.007 pixels apart. The centroid lies 3.5 pixels from the axis, so a
  // rotation by one view step (1.5 degrees) moves it by 0.09 pixels; a shift by one pixel by 1.
  EXPECT_NEAR(sx / s, tx / t, 0.02);
  EXPECT_NEAR(sy / s, ty / t, 0.02);
}

// --- dravik_sweep and dravik_phase --------------------------------------------------------------

// The axis 7 samples right of the middle, at column 70.5; the printed sweeps take the nine centres
// 68.5 .. 72.5 in steps of 0.5.
const Words kSweepAxis = {"--rc-offset", "7"};
constexpr double kSweepRC = 70.5;

// Focus measure: the inverse of the slice's total variation (sum of the gradient magnitudes of
// forward differences) over a disk that every centre of the sweep reconstructs. A centre off by
// e makes each edge point back-project onto an arc of radius e: edges are doubled and fringed,
// which adds variation all over the sample. (Gradient energy does not serve here: the arcs add as
// much squared gradient as the blurred edges lose, and it varied by under 1 % across a sweep.)
double Focus(const Slice& s, double radius) {
  const double cx = (s.nx - 1) * 0.5;
  double tv = 0;
  for (int y = 0; y + 1 < s.ny; ++y)
    for (int x = 0; x + 1 < s.nx; ++x) {
      if (std::hypot(x - cx, y - cx) > radius) continue;
      const double gx = s.at(x + 1, y) - s.at(x, y), gy = s.at(x, y + 1) - s.at(x, y);
      tv += std::sqrt(gx * gx + gy * gy);
    }
  return 1 / tv;
}

// The sweep's centres: RC_base, step and count at position `at` of its command line.
std::vector<double> Centres(const Words& sweep, int at) {
  std::vector<double> rc;
  const double base = std::stod(sweep.at(at)), step = std::stod(sweep.at(at + 1));
  for (int k = 0; k < std::stoi(sweep.at(at + 2)); ++k) rc.push_back(k * step + base);
  return rc;
}

// Across the sweep the focus peaks at the true centre and falls off on both sides; the neighbours
// half a sample away lie at least 0.5 % below the peak (measured 4 % for attenuation, 1.7 % for
// refraction), far above the rounding of the sums.
void ExpectFocusPeaksAtTheAxis(const Words& sweep, int at) {
  const std::vector<double> rc = Centres(sweep, at);
  double radius = INFINITY;
  for (double r : rc) radius = std::min({radius, r, kWidth - 1 - r});
  std::vector<double> focus;
  std::string shown;  // centre and focus, for a failure message
  for (double r : rc) {
    focus.push_back(Focus(Load(SweepFile(sweep, r)), radius - 2));
    shown += " " + std::to_string(r) + ": " + std::to_string(focus.back());
  }
  const int count = static_cast<int>(rc.size());
  const int peak = static_cast<int>(std::find(rc.begin(), rc.end(), kSweepRC) - rc.begin());
  ASSERT_GT(peak, 0);
  ASSERT_LT(peak, count - 1);
  for (int k = 0; k < peak; ++k) EXPECT_LT(focus[k], focus[k + 1]) << shown;
  for (int k = peak + 1; k < count; ++k) EXPECT_LT(focus[k], focus[k - 1]) << shown;
  EXPECT_LT(focus[peak - 1], 0.995 * focus[peak]) << shown;
  EXPECT_LT(focus[peak + 1], 0.995 * focus[peak]) << shown;
}

using Sweep = EndToEnd;

TEST_F(Sweep, FocusPeaksAtTheAxis) {
  Words options = kSweepAxis;
  options.insert(options.end(), {"--pitch", "0.5"});
  const std::vector<Words> commands = Generate("sweep", options);
  const Words& sweep = commands.at(1);
  ASSERT_EQ(sweep.at(0), "dravik_sweep");
  const RunResult run = Reconstruct(sweep);
  // The sinogram's line first (the layer and its value range), then one line per centre.
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  const std::vector<double> centres = Centres(sweep, 8);
  ASSERT_EQ(lines.size(), centres.size() + 1);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\t'), 2) << lines[0];
  EXPECT_EQ(lines[0].rfind("9\t", 0), 0u) << lines[0];
  for (std::size_t k = 0; k < centres.size(); ++k) {
    char head[32];
    std::snprintf(head, sizeof head, "9\t%f\t", centres[k]);
    EXPECT_EQ(lines[k + 1].rfind(head, 0), 0u) << lines[k + 1];
  }
  const Slice sinogram = Load(SweepFile(sweep));
  EXPECT_EQ(sinogram.nx, kWidth);
  EXPECT_EQ(sinogram.ny, 120);
  ExpectFocusPeaksAtTheAxis(sweep, 8);

  // At the true centre: the truth within dravik's bounds, and dravik's own slice of that layer
  // (the same rows through the same engine) bit for bit.
  const Slice slice = Load(SweepFile(sweep, kSweepRC));
  EXPECT_EQ(PixelsOutsideThatAreNotZero(slice, kSweepRC), 0);
  const Errors e = Compare(slice, Load(Truth("sweep")), Circle(kWidth, kSweepRC));
  EXPECT_LT(e.flat, kFlat);
  EXPECT_LT(e.edges, kEdges);
  Words dravik = commands.at(0);
  dravik.insert(dravik.begin() + 6, {std::to_string(kSlice), std::to_string(kSlice)});
  Reconstruct(dravik);
  const Slice same = Load(SliceFile(dravik, kSlice, kHeight));
  EXPECT_TRUE(SameBits(same, slice));
}

// Mean error relative to the body's decrement, away from edges and near them, for refraction
// profiles. The refraction kernel falls off only as 1/k, so the finite row leaves a broad error of
// its own besides the band limit at edges: measured 1.7 % and 4.0 % here; the bounds lie about
// twice that. A pitch or distance misapplied changes the scale many times over (SDD / Dp is
// -20000 here), and a wrong sign of Dp by 200 %.
constexpr double kPhaseFlat = 0.03;
constexpr double kPhaseEdges = 0.08;

class Phase : public EndToEnd {
 protected:
  // A refraction scan with the axis at kSweepRC, pitch 0.05 and SDD 1000 (lengths in one unit),
  // and its printed dravik_phase command (Dp = -pitch: the result is +decrement).
  Words Scan() {
    Words options = kSweepAxis;
    options.insert(options.end(), {"--refraction", "--pitch", "0.05", "--sdd", "1000"});
    const Words phase = Generate("phase", options).at(0);
    EXPECT_EQ(phase.at(0), "dravik_phase");
    EXPECT_EQ(phase.at(7), "1000");
    EXPECT_EQ(phase.at(8), "-0.05");
    return phase;
  }
};

TEST_F(Phase, ReconstructsTheDecrement) {
  const Words phase = Scan();
  Reconstruct(phase);
  ExpectFocusPeaksAtTheAxis(phase, 9);
  const Slice slice = Load(SweepFile(phase, kSweepRC));
  EXPECT_EQ(PixelsOutsideThatAreNotZero(slice, kSweepRC), 0);
  const Errors e = Compare(slice, Load(Truth("phase")), Circle(kWidth, kSweepRC));
  EXPECT_NEAR(e.value, 0.8e-6, 1e-12);  // the body's decrement
  EXPECT_LT(e.flat, kPhaseFlat);
  EXPECT_LT(e.edges, kPhaseEdges);
}

std::uint32_t Bits(float v) { return std::bit_cast<std::uint32_t>(v); }

TEST_F(Phase, PitchAndDistanceScaleTheResult) {
  const Words phase = Scan();
  Reconstruct(phase);

  // A positive Dp: the same sinogram, and every value of every slice negated, its sign bit
  // flipped. (Measured: zeros too, +0 and -0 swap. A zero is let pass with either sign: a pixel
  // whose workers' sums cancel exactly gives +0 both ways.)
  Words positive = Into(phase, "positive");
  positive[8] = "0.05";
  Reconstruct(positive);
  const Slice sinogram = Load(SweepFile(phase)), same = Load(SweepFile(positive));
  EXPECT_TRUE(SameBits(same, sinogram));
  for (double rc : Centres(phase, 9)) {
    SCOPED_TRACE(rc);
    const Slice a = Load(SweepFile(phase, rc)), b = Load(SweepFile(positive, rc));
    int wrong = 0;
    for (int y = 0; y < kWidth; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const float u = a.at(x, y), v = b.at(x, y);
        wrong += u != 0 ? Bits(v) != (Bits(u) ^ 0x80000000u) : v != 0;
      }
    EXPECT_EQ(wrong, 0);
  }

  // SDD twice as large, at the true centre alone: the divisor SDD / Dp doubles exactly, and with
  // it every scale of the engine, so every value halves exactly. Three times as large: the
  // divisor is rounded, so the values agree with a third of the reference only to a few float
  // roundings (measured 1.4e-7 of the slice's largest magnitude; bound 1e-6).
  const Slice reference = Load(SweepFile(phase, kSweepRC));
  const double largest = Largest(reference);
  for (int k : {2, 3}) {
    SCOPED_TRACE(k);
    Words far = Into(phase, "sdd" + std::to_string(k));
    far[7] = std::to_string(1000 * k);
    far[9] = "70.5";
    far[11] = "1";
    Reconstruct(far);
    const Slice scaled = Load(SweepFile(far, kSweepRC));
    int inexact = 0;
    double most = 0;
    for (int y = 0; y < kWidth; ++y)
      for (int x = 0; x < kWidth; ++x) {
        inexact += scaled.at(x, y) * static_cast<float>(k) != reference.at(x, y);
        most = std::max(most, std::fabs(double(scaled.at(x, y)) * k - reference.at(x, y)));
      }
    if (k == 2) {
      EXPECT_EQ(inexact, 0);
    }
    EXPECT_LT(most, 1e-6 * largest);
    EXPECT_GT(largest, 0.5e-6);  // not a slice of zeros
  }
}

}  // namespace
