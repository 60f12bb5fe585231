// A generated scan goes through the reconstruction's own loader, I0 correction and engine with
// the numbers of the command ctphantom prints, and comes out as ctphantom's true slice: same
// geometry (not mirrored, rotated or shifted) and same scale. Built twice: attenuation (logarithmic
// I0 correction, Chesler kernel) and, with PHASE, refraction (offset correction, DPC_R kernel).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "cbp_thread_int.h"
#include "i0c.h"
#include "rif_f.h"
#include "rif_r.h"
#include "test_util.h"

namespace {

using testutil::TempDir;

#ifdef PHASE
constexpr bool kPhase = true;
#else
constexpr bool kPhase = false;
#endif

struct Command {
  int top = 0, left = 0, right = 0;
  double dr = 0, rc = 0, dz = 0, ra0 = 0;
};

// Reads the numbers of the first printed line: dravik's, or dravik_phase's with the middle of its
// nine centres.
Command ParseCommand(const std::string& out) {
  std::istringstream in(out.substr(0, out.find('\n')));
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  Command c;
  c.top = std::atoi(w.at(3).c_str());
  c.left = std::atoi(w.at(4).c_str());
  c.right = std::atoi(w.at(5).c_str());
  const bool withDz = w.size() == (kPhase ? 16u : 11u);
  if (kPhase) {
    c.dr = std::atof(w.at(7).c_str()) / std::atof(w.at(8).c_str());
    c.rc = std::atof(w.at(9).c_str()) + 4 * std::atof(w.at(10).c_str());
  } else {
    c.dr = std::atof(w.at(6).c_str());
    c.rc = std::atof(w.at(7).c_str());
  }
  if (withDz) c.dz = std::atof(w.at(w.size() - 3).c_str());
  c.ra0 = std::atof(w.at(w.size() - 2).c_str());
  return c;
}

// Slice i reconstructed as the reconstruction programs do: row i + floor(c0 - v * Dz / N) of
// view v, corrected by its margins.
FloatImage Reconstruct(const std::string& dir, const Command& c, int slice) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir)) paths.push_back(e.path().string());
  std::sort(paths.begin(), paths.end());
  paths.pop_back();  // the extra last file
  const int N = static_cast<int>(paths.size());
  int width = 0, height = 0;
  FloatImage view;
  ReadImageFile_Raw(paths[0].c_str(), &width, &height, &view);
  FloatImage* sino = InitCBP(width, N);
  EXPECT_NE(sino, nullptr);
  std::vector<double> profile(static_cast<std::size_t>(width));
  const double delta = c.dz / N, c0 = c.dz < 0 ? 0.5 + c.dz : 0.5;
  for (int v = 0; v < N; ++v) {
    const int r = slice + static_cast<int>(std::floor(c0 - v * delta));
    float* line = (*sino)[v];
    std::fill(line, line + width, 0.0f);
    if (r < 0 || r >= height) continue;
    ReadImageFile_Raw(paths[v].c_str(), &width, &height, &view);
    I0Correction(width, r, r, view, c.top, profile.data(), c.left, c.right);
    std::copy(view[r], view[r] + width, line);
  }
  const FloatImage& result = CBP(c.dr, -c.rc, c.ra0 * std::numbers::pi / 180);
  FloatImage out;
  out.Allocate(width, width);
  std::copy(result.data(), result.data() + static_cast<std::size_t>(width) * width, out.data());
  TermCBP();
  return out;
}

// Largest mean error in flat regions, relative to the phantom's value: about three times what the
// engine leaves on these noise-free sets (attenuation: 0.05% inside the body, 0.3% in the air
// beside it, from the band limit at its edges; refraction: 1%, the truncated tails of the
// refraction kernel). A wrong margin or scale is off by far more; a mirrored or rotated slice puts
// the body elsewhere, and a shifted one moves its centroid.
constexpr double kBound = kPhase ? 0.03 : 0.01;
// Largest distance of the slice's centroid from the body's centre, in pixels: about three times
// the measured 0.008 and 0.04; half a pixel is the smallest shift a wrong centre makes.
constexpr double kCentroid = kPhase ? 0.1 : 0.025;

struct Case {
  const char* name;
  std::vector<std::string> args;
};

TEST(RoundTrip, ReconstructionMatchesTheTruth) {
  const std::vector<std::string> common = {
      "--width", "96", "--height", "6", "--views", "96", "--phantom", "offcentre", "--slice", "3"};
  const Case cases[] = {
      {"plain", {}},
      {"drift, offset axis, start angle, whole-row displacement",
       {"--drift", "0.3", "--rc-offset", "-6.5", "--angle0", "37", "--dz", "2", "--dz-rows",
        "--pitch", "0.02"}},
      {"float files, negative displacement", {"--float", "--dz", "-3", "--dz-rows", "--sub", "2"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir tmp;
    std::vector<std::string> args = common;
    args.insert(args.end(), k.args.begin(), k.args.end());
    if (kPhase) args.push_back("--refraction");
    args.insert(args.end(), {"--truth", tmp / "truth.tif", tmp / "set"});
    const testutil::RunResult run = testutil::Run(testutil::Bin("ctphantom"), args);
    ASSERT_EQ(run.status, 0) << run.err;
    const Command c = ParseCommand(run.out);
    const FloatImage slice = Reconstruct(tmp / "set", c, 3);

    int w = 0, h = 0;
    FloatImage truth;
    ReadImageFile_Float((tmp / "truth.tif").c_str(), &w, &h, &truth, nullptr);
    ASSERT_EQ(w, 96);
    // Pixels whose 7 x 7 neighbourhood holds one true value, inside and outside the body.
    double inside = 0, outside = 0, value = 0;
    int nIn = 0, nOut = 0;
    for (int y = 3; y < 93; ++y)
      for (int x = 3; x < 93; ++x) {
        bool flat = true;
        for (int dy = -3; dy <= 3 && flat; ++dy)
          for (int dx = -3; dx <= 3 && flat; ++dx) flat = truth[y + dy][x + dx] == truth[y][x];
        if (!flat) continue;
        const double t = truth[y][x], err = std::fabs(slice[y][x] - t);
        if (t != 0) {
          inside += err;
          value = t;
          ++nIn;
        } else if (std::hypot(x - 47.5, y - 47.5) < 30) {
          outside += err;
          ++nOut;
        }
      }
    ASSERT_GT(nIn, 20);
    ASSERT_GT(nOut, 500);
    EXPECT_LT(inside / nIn, kBound * value);
    EXPECT_LT(outside / nOut, kBound * value);
    // The body sits where it is: the slice's centroid lies at the ellipsoid's centre, column
    // 47.5 + 0.3 R and row 47.5 - 0.2 R with R = min(RC, 95 - RC).
    const double R = std::min(c.rc, 95 - c.rc);
    double sr = 0, xr = 0, yr = 0;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) {
        sr += slice[y][x];
        xr += static_cast<float>(x) * slice[y][x];
        yr += static_cast<float>(y) * slice[y][x];
      }
    EXPECT_NEAR(xr / sr, 47.5 + 0.3 * R, kCentroid);
    EXPECT_NEAR(yr / sr, 47.5 - 0.2 * R, kCentroid);
  }
}

}  // namespace
