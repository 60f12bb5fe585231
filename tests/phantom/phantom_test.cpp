// ctphantom: exact chords, the files it writes (read back through the float reader and the
// pixel-value map, accepted by libtiff, named in view order), its margins, the displacement
// rule, the printed commands and its refusals.
#include "phantom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "rif_f.h"
#include "rif_r.h"
#include "test_util.h"

namespace {

using phantom::Body;
using phantom::kPi;
using phantom::Scan;
using phantom::Shape;
using testutil::Bin;
using testutil::TempDir;

// Chord by the intersection of the ray with the quadric, in the body's own frame.
double QuadricChord(const Body& b, double s, double z, double t) {
  const double px = s * std::cos(t) - b.x, py = -s * std::sin(t) - b.y;  // a point of the ray
  const double ex = std::sin(t), ey = std::cos(t);                       // its direction
  const double cp = std::cos(b.phi), sp = std::sin(b.phi);
  const double u0 = (px * cp + py * sp) / b.a, v0 = (-px * sp + py * cp) / b.b;
  const double u1 = (ex * cp + ey * sp) / b.a, v1 = (-ex * sp + ey * cp) / b.b;
  const double w = (z - b.z) / b.c;
  const double rest = b.shape == Shape::Cylinder ? (std::fabs(w) < 1 ? 1 : 0) : 1 - w * w;
  const double A = u1 * u1 + v1 * v1, B = 2 * (u0 * u1 + v0 * v1), C = u0 * u0 + v0 * v0 - rest;
  const double disc = B * B - 4 * A * C;
  return rest > 0 && disc > 0 ? std::sqrt(disc) / A : 0;
}

TEST(Chord, MatchesClosedForms) {
  Body sphere;
  sphere.a = sphere.b = sphere.c = 10;
  Body moved = sphere;
  moved.x = 3;
  moved.y = -4;
  moved.z = 2;
  for (double t : {0.0, 0.4, kPi / 2, 2.9}) {
    for (double s : {-9.5, -3.0, 0.0, 4.25, 9.99, 10.5}) {
      for (double z : {-6.0, 0.0, 3.5}) {
        const double q = 100 - s * s - z * z;
        EXPECT_NEAR(phantom::Chord(sphere, s, z, t), q > 0 ? 2 * std::sqrt(q) : 0, 1e-12);
        const double sc = 3 * std::cos(t) + 4 * std::sin(t);
        const double q2 = 100 - (s - sc) * (s - sc) - (z - 2) * (z - 2);
        EXPECT_NEAR(phantom::Chord(moved, s, z, t), q2 > 0 ? 2 * std::sqrt(q2) : 0, 1e-12);
      }
    }
  }
  // Rotated ellipsoids and cylinders against the ray-quadric intersection.
  for (Shape shape : {Shape::Ellipsoid, Shape::Cylinder}) {
    Body b;
    b.shape = shape;
    b.x = -5;
    b.y = 7;
    b.z = 1;
    b.a = 12;
    b.b = 4;
    b.c = 6;
    b.phi = 0.6;
    int hits = 0;
    for (double t = 0; t < kPi; t += 0.37)
      for (double s = -20; s <= 20; s += 1.3)
        for (double z : {-6.5, -4.0, 1.0, 5.5}) {
          const double expected = QuadricChord(b, s, z, t);
          EXPECT_NEAR(phantom::Chord(b, s, z, t), expected, 1e-9) << t << " " << s << " " << z;
          hits += expected > 0;
        }
    EXPECT_GT(hits, 100);
  }
}

struct Files {
  std::vector<std::string> names;
  std::string out;
};

Files Make(const TempDir& tmp, const std::vector<std::string>& args) {
  std::vector<std::string> all = args;
  all.push_back(tmp / "set");
  const testutil::RunResult r = testutil::Run(Bin("ctphantom"), all);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Files f;
  f.out = r.out;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "set"))
    f.names.push_back(e.path().filename().string());
  std::sort(f.names.begin(), f.names.end());  // byte-wise, as the "-" listing sorts
  return f;
}

Scan MakeScan(int width, int height, int views, double rc) {
  Scan s;
  s.width = width;
  s.height = height;
  s.views = views;
  s.rc = rc;
  return s;
}

// The scan ctphantom makes from the small test arguments below.
Scan SmallScan() {
  Scan s = MakeScan(33, 5, 12, 16);
  s.i0 = 1000;
  return s;
}
const std::vector<std::string> kSmall = {"--width", "33",   "--height", "5",         "--views",
                                         "12",      "--i0", "1000",     "--phantom", "offcentre"};

// Every file holds I0 * exp(-mu * chord) of its view, through the pixel-value map of 16-bit files;
// the names sort in view order and end with the extra view at 180 degrees.
TEST(Files, HoldTheIntensitiesInViewOrder) {
  const Scan s = SmallScan();
  std::vector<Body> bodies;
  ASSERT_TRUE(phantom::MakePhantom("offcentre", s, 0, &bodies));
  const double mu = bodies[0].value;
  for (bool asFloat : {false, true}) {
    SCOPED_TRACE(asFloat ? "float" : "16-bit");
    TempDir tmp;
    std::vector<std::string> args = kSmall;
    if (asFloat) args.push_back("--float");
    const Files f = Make(tmp, args);
    ASSERT_EQ(f.names.size(), 13u);
    std::string all;
    for (int v = 0; v <= 12; ++v) {
      char expected[32];
      std::snprintf(expected, sizeof expected, "p%04d.tif", v);
      EXPECT_EQ(f.names[v], expected);
      all += " " + tmp / "set/" + f.names[v];
    }
    EXPECT_EQ(testutil::Shell("tiffinfo" + all + " >/dev/null 2>" + tmp / "err"), 0);
    EXPECT_EQ(testutil::ReadFile(tmp / "err").size(), 0u);

    std::vector<FloatImage> views;
    for (int v = 0; v <= 12; ++v) {
      const std::string path = tmp / "set/" + f.names[v];
      int w = 0, h = 0;
      FloatImage img;
      std::unique_ptr<char[]> text;
      const int bits = ReadImageFile_Float(path.c_str(), &w, &h, &img, &text);
      ASSERT_EQ(w, 33);
      ASSERT_EQ(h, 5);
      double offset = 0, scale = 1;
      if (asFloat) {
        EXPECT_EQ(bits, 0);
      } else {
        ASSERT_EQ(bits, 16);
        ASSERT_TRUE(text);
        std::istringstream words(text.get());
        std::string pv;
        words >> pv >> offset >> scale;
        EXPECT_EQ(pv, "PV");
        EXPECT_LT(offset, 0);  // a pedestal: the map's offset matters
        EXPECT_TRUE(words.eof());
      }
      FloatImage loaded;
      ReadImageFile_Raw(path.c_str(), &w, &h, &loaded);
      const double t = phantom::ViewAngle(s, v);
      for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 33; ++i) {
          const double value = offset + scale * img[j][i];
          const double expected =
              1000 * std::exp(-mu * phantom::Chord(bodies[0], i - 16.0, j - 2.0, t));
          EXPECT_NEAR(value, expected, asFloat ? 1e-3 : scale / 2 + 1e-3)
              << v << " " << j << " " << i;
          EXPECT_NEAR(loaded[j][i], value, 1e-3);
        }
      }
      views.push_back(std::move(loaded));
    }
    // The extra file is the view at 180 degrees: view 0 mirrored about the axis column.
    for (int j = 0; j < 5; ++j)
      for (int i = 0; i < 33; ++i) EXPECT_NEAR(views[12][j][i], views[0][j][32 - i], 0.2);
  }
}

// No sample in the margins at any view, whatever the displacement; the default phantom keeps the
// rows asked for free.
TEST(Margins, StayFreeOfTheSample) {
  struct Case {
    double dz;
    bool wholeRows;
    double rc;
  } cases[] = {{0, false, 47.5}, {4.5, false, 47.5}, {-4.5, true, 40}, {7, true, 52.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dz);
    Scan s = MakeScan(96, 24, 30, c.rc);
    s.dz = c.dz;
    s.wholeRows = c.wholeRows;
    s.sub = 2;
    std::vector<Body> bodies;
    ASSERT_TRUE(phantom::MakePhantom("default", s, 4, &bodies));
    const phantom::Margins m = phantom::FreeMargins(s, bodies);
    EXPECT_GE(m.top, 4);
    EXPECT_GE(m.left, 3);
    EXPECT_GE(m.right, 3);
    std::vector<float> view(96 * 24);
    bool shadowNextToMargins = false;
    for (int v = 0; v <= 30; ++v) {
      phantom::ProjectView(s, bodies, v, view.data());
      for (int j = 0; j < 24; ++j)
        for (int i = 0; i < 96; ++i)
          if (j < m.top || i < m.left || i >= 96 - m.right) {
            ASSERT_EQ(view[j * 96 + i], 20000.0f) << v << " " << j << " " << i;
          }
      shadowNextToMargins |= view[(m.top + 3) * 96 + 48] < 20000.0f;
    }
    EXPECT_TRUE(shadowNextToMargins);
  }
}

// With whole-row displacement, row i + floor(c0 - v * dz / N) of view v shows exactly what row i
// shows without displacement (c0 = 0.5 for dz > 0, the reconstruction's row rule).
TEST(Displacement, WholeRowsFollowTheReconstructionRule) {
  Scan s = MakeScan(40, 16, 20, 19.5);
  s.sub = 2;
  std::vector<Body> bodies;
  ASSERT_TRUE(phantom::MakePhantom("default", s, 2, &bodies));
  Scan moved = s;
  moved.dz = 3;
  moved.wholeRows = true;
  std::vector<float> still(40 * 16), shifted(40 * 16);
  int compared = 0;
  for (int v = 0; v < 20; ++v) {
    phantom::ProjectView(s, bodies, v, still.data());
    phantom::ProjectView(moved, bodies, v, shifted.data());
    const int off = static_cast<int>(std::floor(0.5 - v * (3.0 / 20)));
    for (int i = 0; i < 16; ++i) {
      if (i + off < 0) continue;
      for (int k = 0; k < 40; ++k) ASSERT_EQ(shifted[(i + off) * 40 + k], still[i * 40 + k]);
      ++compared;
    }
  }
  EXPECT_GT(compared, 250);
  // The continuous displacement moves the sample by v * dz / N rows, and the truth of slice i
  // (dz < 0) is the plane the reconstruction gathers: row i + dz at view 0.
  Scan cont = s;
  cont.dz = -3;
  EXPECT_DOUBLE_EQ(phantom::Shift(cont, 10), 1.5);
  EXPECT_DOUBLE_EQ(phantom::SliceHeight(cont, 9), phantom::SliceHeight(s, 6));
}

// The default phantom's top face lies at row T + 1.5 + max(dz, 0) of view 0, so the plane of slice
// i cuts it only when i > T + 1.5 + |dz|. A plane exactly on the face (|dz| ending in .5) holds
// nothing: in the truth and, with whole-row steps, in the row every view gives that slice.
TEST(Displacement, DefaultPhantomBeginsBelowItsTopFace) {
  struct Case {
    double dz;
    bool wholeRows;
  } cases[] = {{2.5, true}, {-2.5, true}, {2.5, false}, {2.3, true}, {-1, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dz);
    Scan s = MakeScan(48, 12, 20, 23.5);
    s.dz = c.dz;
    s.wholeRows = c.wholeRows;
    std::vector<Body> bodies;
    ASSERT_TRUE(phantom::MakePhantom("default", s, 2, &bodies));
    const int first = static_cast<int>(std::floor(2 + 1.5 + std::fabs(c.dz))) + 1;
    auto truthHolds = [&](int slice) {
      const std::vector<float> t = phantom::TruthSlice(s, bodies, slice);
      return std::count_if(t.begin(), t.end(), [](float x) { return x != 0; });
    };
    EXPECT_EQ(truthHolds(first - 1), 0);
    EXPECT_GT(truthHolds(first), 500);
    if (!c.wholeRows) continue;
    const double c0 = c.dz < 0 ? 0.5 + c.dz : 0.5;
    std::vector<float> view(48 * 12);
    for (int v = 0; v < 20; ++v) {
      phantom::ProjectView(s, bodies, v, view.data());
      const int off = static_cast<int>(std::floor(c0 - v * c.dz / 20));
      const auto row = [&](int slice) { return view.begin() + (slice + off) * 48; };
      EXPECT_EQ(*std::min_element(row(first - 1), row(first - 1) + 48), 20000.0f) << v;
      EXPECT_LT(*std::min_element(row(first), row(first) + 48), 19000.0f) << v;
    }
  }
}

TEST(Truth, LiesInTheSliceGeometry) {
  Scan s = SmallScan();
  s.width = 65;
  s.rc = 32;
  std::vector<Body> bodies;
  ASSERT_TRUE(phantom::MakePhantom("offcentre", s, 0, &bodies));
  const std::vector<float> t = phantom::TruthSlice(s, bodies, 2);
  const double R = 32;
  const float mu = static_cast<float>(bodies[0].value);
  // Centre at x = +0.3 R (column), y = -0.2 R (row); its mirror images hold nothing.
  EXPECT_FLOAT_EQ(t[static_cast<int>(32 - 0.2 * R) * 65 + static_cast<int>(32 + 0.3 * R)], mu);
  EXPECT_EQ(t[static_cast<int>(32 + 0.2 * R) * 65 + static_cast<int>(32 + 0.3 * R)], 0.0f);
  EXPECT_EQ(t[static_cast<int>(32 - 0.2 * R) * 65 + static_cast<int>(32 - 0.3 * R)], 0.0f);
  // Outside the reconstruction circle everything is 0, also where the body would be.
  s.rc = 50;  // radius 14
  bodies[0].x = bodies[0].y = 0;
  bodies[0].a = bodies[0].b = 40;
  const std::vector<float> c = phantom::TruthSlice(s, bodies, 2);
  EXPECT_FLOAT_EQ(c[32 * 65 + 32 + 14], mu);
  EXPECT_EQ(c[32 * 65 + 32 + 15], 0.0f);
  EXPECT_EQ(c[17 * 65 + 32], 0.0f);
  EXPECT_FLOAT_EQ(c[18 * 65 + 32], mu);
}

TEST(Program, PrintsTheCommandsThatFit) {
  // Sphere of radius 8 on a 33-wide detector: its shadow reaches columns 7.5 .. 24.5, so 8 free
  // columns on each side, one kept as a gap; it spans every row, so no top margin.
  struct Case {
    std::vector<std::string> extra;
    std::string lines;
  } cases[] = {
      {{},
       "dravik SET - 0 7 7 1 16 0 slices\n"
       "dravik_sweep SET - 0 7 7 2 1 14 0.5 9 0 slices-sweep\n"},
      {{"--rc-offset", "1.5", "--dz", "2.5", "--angle0", "12.5", "--pitch", "0.25", "--target",
        "out dir", "--slice", "7"},
       "dravik SET - 0 9 6 0.25 17.5 2.5 12.5 'out dir'\n"
       "dravik_sweep SET - 0 9 6 7 0.25 15.5 0.5 9 2.5 12.5 'out dir-sweep'\n"},
      {{"--refraction", "--sdd", "1500", "--pitch", "0.5"},
       "dravik_phase SET - 0 7 7 2 1500 -0.5 14 0.5 9 0 slices-sweep\n"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::vector<std::string> args = {"--width", "33", "--height",  "5",
                                     "--views", "4",  "--phantom", "sphere"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Files f = Make(tmp, args);
    std::string expected = c.lines;
    for (std::size_t p; (p = expected.find("SET")) != std::string::npos;)
      expected.replace(p, 3, tmp / "set");
    EXPECT_EQ(f.out, expected);
  }
}

TEST(Program, NoiseIsFixedBySeedAlone) {
  auto make = [](const TempDir& tmp, const std::string& threads, const std::string& seed) {
    Make(tmp, {"--width", "48", "--height", "6", "--views", "9", "--noise", "--drift", "0.1",
               "--threads", threads, "--seed", seed});
    return testutil::ReadFile(tmp / "set/p0007.tif");
  };
  TempDir a, b, c;
  const testutil::Bytes one = make(a, "1", "5");
  EXPECT_EQ(make(b, "2", "5"), one);
  EXPECT_NE(make(c, "2", "6"), one);
}

// The hard cases of the centre finders: a tilted axis moves each row's projection by its own
// axis column, a 360-degree scan turns twice as far per view and sizes the phantom to the larger
// side of the axis, and the contrast scales every value of the named phantom.
TEST(Geometry, TiltFullTurnAndContrast) {
  Scan s;
  s.width = 96;
  s.height = 9;
  s.views = 8;
  s.rc = 40.25;
  std::vector<Body> bodies;
  ASSERT_TRUE(phantom::MakePhantom("offcentre", s, 0, &bodies));
  // Row j of the tilted scan is row j of an upright scan whose axis lies at AxisColumn(j).
  Scan tilted = s;
  tilted.tilt = 4;
  EXPECT_DOUBLE_EQ(phantom::AxisColumn(tilted, 0), 38.25);
  EXPECT_DOUBLE_EQ(phantom::AxisColumn(tilted, 4), 40.25);
  EXPECT_DOUBLE_EQ(phantom::AxisColumn(tilted, 8), 42.25);
  std::vector<float> view(static_cast<std::size_t>(s.width * s.height)), upright(view.size());
  for (int j : {0, 3, 8}) {
    Scan at = s;
    at.rc = phantom::AxisColumn(tilted, j);
    phantom::ProjectView(tilted, bodies, 3, view.data());
    phantom::ProjectView(at, bodies, 3, upright.data());
    for (int i = 0; i < s.width; ++i) {
      const std::size_t k = static_cast<std::size_t>(j * s.width + i);
      EXPECT_EQ(view[k], upright[k]) << j << " " << i;
    }
  }
  // 360 degrees: view v at v * 2 pi / N; the circle of the larger side.
  Scan full = s;
  full.full = true;
  EXPECT_DOUBLE_EQ(phantom::ViewAngle(full, 2), kPi / 2);
  EXPECT_DOUBLE_EQ(phantom::ViewAngle(s, 2), kPi / 4);
  EXPECT_DOUBLE_EQ(phantom::CircleRadius(full), 95 - 40.25);
  EXPECT_DOUBLE_EQ(phantom::CircleRadius(s), 40.25);
  // Contrast: the same bodies, values scaled.
  std::vector<Body> plain, dense;
  ASSERT_TRUE(phantom::MakePhantom("default", s, 1, &plain));
  ASSERT_TRUE(phantom::MakePhantom("default", s, 1, &dense, 20));
  ASSERT_EQ(plain.size(), dense.size());
  for (std::size_t k = 0; k < plain.size(); ++k) {
    EXPECT_DOUBLE_EQ(dense[k].value, 20 * plain[k].value);
    EXPECT_EQ(dense[k].a, plain[k].a);
  }
}

TEST(Program, RefusesWithExactMessages) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "full");
  testutil::WriteFile(tmp / "full/x", "x");
  const std::string full = tmp / "full";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--width", "3", "d"}, "ctphantom : bad value for --width.\n"},
      {{"--pitch", "0", "d"}, "ctphantom : bad value for --pitch.\n"},
      {{"--drift", "0.6", "d"}, "ctphantom : bad value for --drift.\n"},
      {{"--rc", "0", "d"}, "ctphantom : rotation axis outside the detector row.\n"},
      {{"--height", "8", "--dz", "7.5", "d"}, "ctphantom : too large vertical displacement.\n"},
      {{"--height", "8", "--dz", "2", "--slice", "10", "d"},
       "ctphantom : slice index beyond the last slice position.\n"},
      {{"--phantom", "cube", "d"}, "ctphantom : unknown phantom cube.\n"},
      {{"--object", "ellipsoid:1,2,3,4,5,0,0,1", "d"},
       "ctphantom : bad object ellipsoid:1,2,3,4,5,0,0,1.\n"},
      {{full}, "ctphantom : " + full + " : directory not empty.\n"},
      {{"--truth", full + "/t.tif", full}, "ctphantom : " + full + " : directory not empty.\n"},
      {{"--refraction", "--flats", tmp / "f", tmp / "d"},
       "ctphantom : --flats needs OUT_DIR and attenuation.\n"},
      {{"--refraction", "--gain", "0.01", tmp / "d"}, "ctphantom : --gain needs attenuation.\n"},
      {{"--refraction", "--dark-offset", "10", tmp / "d"},
       "ctphantom : --dark-offset needs attenuation.\n"},
      {{"--flats", tmp / "v2/f", tmp / "v2/"},
       "ctphantom : the flats must not lie in " + tmp / "v2/" + ".\n"},
      {{"--truth", tmp / "v3/t.tif", tmp / "v3/."},
       "ctphantom : the truth file must not lie in " + tmp / "v3/." + ".\n"},
      {{"--phantom", "none", "--object", "cylinder:0,0,0,300,300,100,0,1", tmp / "d"},
       "ctphantom : no air margin is left: the sample covers the whole detector.\n"},
      {{"--width", "64", "--rc", "2", "--tilt", "-6", "d"},
       "ctphantom : rotation axis outside the detector row.\n"},
      {{"--tilt", "x", "d"}, "ctphantom : bad value for --tilt.\n"},
      {{"--contrast", "0", "d"}, "ctphantom : bad value for --contrast.\n"},
      {{"--360", "--views", "7", "d"}, "ctphantom : --360 needs an even number of views.\n"},
  };
  for (const Case& c : cases) {
    const testutil::RunResult r = testutil::Run(Bin("ctphantom"), c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  const testutil::RunResult usage = testutil::Run(Bin("ctphantom"), {});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err.rfind("usage : ctphantom [options] OUT_DIR\n", 0), 0u);
  // The truth file beside the views would be listed as one more view.
  const testutil::RunResult inside =
      testutil::Run(Bin("ctphantom"), {"--truth", tmp / "v/t.tif", tmp / "v"});
  EXPECT_EQ(inside.status, 1);
  EXPECT_EQ(inside.err, "ctphantom : the truth file must not lie in " + tmp / "v" + ".\n");
}

}  // namespace
