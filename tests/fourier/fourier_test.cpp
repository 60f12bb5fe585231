// The Fourier engine against the exact engine on phantom scans: relative L2 over the
// reconstruction circle and the largest difference, for the attenuation and refraction kernels,
// centred and off-centre axes and start angles; pairs against single slices; the edge cases of
// the geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "cbp_thread_int.h"
#include "dpc.h"
#include "fourier.h"
#include "phantom.h"
#include "reference.h"

namespace {

struct Case {
  const char* name;
  int nx, M;
  double rc;      // detector column of the axis
  double angle0;  // degrees
  bool refraction;
};

// Line integrals of the default phantom at the middle height (attenuation), or their differences
// across each sample (a refraction-angle profile, up to a constant factor).
FloatImage Sinogram(const Case& c, std::vector<phantom::Body>* bodies) {
  phantom::Scan scan;
  scan.width = c.nx;
  scan.height = 8;
  scan.views = c.M;
  scan.rc = c.rc;
  scan.angle0 = c.angle0;
  EXPECT_TRUE(phantom::MakePhantom("default", scan, 0, bodies));
  FloatImage p;
  p.Allocate(c.nx, c.M);
  for (int v = 0; v < c.M; ++v) {
    const double t = phantom::ViewAngle(scan, v);
    for (int i = 0; i < c.nx; ++i) {
      double sum = 0;
      for (const phantom::Body& b : *bodies) {
        if (c.refraction)
          sum += b.value * (phantom::Chord(b, i - c.rc + 0.5, 0, t) - phantom::Chord(b, i - c.rc - 0.5, 0, t));
        else
          sum += b.value * phantom::Chord(b, i - c.rc, 0, t);
      }
      p[v][i] = static_cast<float>(sum);
    }
  }
  return p;
}

struct Difference {
  double relL2 = 0, maxRel = 0;
  int outside = 0;  // pixels outside the circle that are not 0
};

Difference Compare(const std::vector<float>& f, const FloatImage& e, double rc) {
  const int nx = static_cast<int>(e.nx());
  reference::Circle circle = reference::MakeCircle(nx, -rc);
  std::vector<char> inside(static_cast<std::size_t>(nx) * nx, 0);
  double d2 = 0, e2 = 0, dmax = 0, emax = 0;
  for (int y = circle.v1; y <= circle.v2; ++y)
    for (int x = circle.H0[y]; x <= circle.H0[y] + circle.dH[y]; ++x) {
      const std::size_t c = static_cast<std::size_t>(y) * nx + x;
      inside[c] = 1;
      const double d = f[c] - e.data()[c];
      d2 += d * d;
      e2 += static_cast<double>(e.data()[c]) * e.data()[c];
      dmax = std::max(dmax, std::fabs(d));
      emax = std::max(emax, std::fabs(static_cast<double>(e.data()[c])));
    }
  Difference r;
  r.relL2 = std::sqrt(d2 / e2);
  r.maxRel = dmax / emax;
  for (std::size_t c = 0; c < inside.size(); ++c) r.outside += !inside[c] && f[c] != 0.0f;
  return r;
}

TEST(Fourier, MatchesExactEngine) {
  // The bounds leave room for the exact engine's own quantisation, which grows as the views get
  // fewer, and for the interpolation images Chesler's slices leave out (some 0.1 % to 0.3 % at
  // these widths); a fault of orientation, offset or scale shows as several per cent.
  const Case cases[] = {
      {"centred 128", 128, 192, 63.5, 0, false},
      {"centred 256", 256, 360, 127.5, 0, false},
      {"axis off the middle", 256, 300, 140.25, 0, false},
      {"axis left of the middle, start angle", 256, 256, 110.6, 37.0, false},
      {"odd width", 201, 240, 100.0, 90.0, false},
      {"few views", 256, 64, 127.5, 0, false},
      {"refraction", 256, 360, 127.5, 0, true},
      {"refraction, axis off the middle", 256, 360, 133.7, 12.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<phantom::Body> bodies;
    const FloatImage p = Sinogram(c, &bodies);
    double (*h)(int) = c.refraction ? DPC_R : Chesler;
    const double t0 = c.angle0 * std::numbers::pi / 180;
    const FloatImage exact = reference::CBP(p, 2, 1.0, -c.rc, t0, h);
    auto engine = fourier::MakeEngine(c.nx, c.M, h, 2);
    ASSERT_NE(engine, nullptr);
    std::vector<float> f(static_cast<std::size_t>(c.nx) * c.nx, -1.0f);
    engine->Reconstruct(p.data(), 1.0, -c.rc, t0, f.data());
    const Difference d = Compare(f, exact, c.rc);
    EXPECT_LT(d.relL2, c.M < 100 ? 0.007 : 0.004);
    EXPECT_LT(d.maxRel, 0.015);
    EXPECT_EQ(d.outside, 0);
  }
}

// Without the interpolation's images the refraction kernel, which keeps its gain up to the
// Nyquist frequency, misses the exact engine by several times as much: the images are needed.
TEST(Fourier, InterpolationImagesMatter) {
  const Case c{"refraction", 256, 360, 127.5, 0, true};
  std::vector<phantom::Body> bodies;
  const FloatImage p = Sinogram(c, &bodies);
  const FloatImage exact = reference::CBP(p, 2, 1.0, -c.rc, 0, DPC_R);
  double err[2];
  EXPECT_EQ(fourier::Images(DPC_R, 256), 2);
  EXPECT_EQ(fourier::Images(Chesler, 256), 1);
  for (int images : {1, 2}) {
    fourier::Settings set;
    set.images = images;
    auto engine = fourier::MakeEngine(c.nx, c.M, DPC_R, 2, set);
    ASSERT_NE(engine, nullptr);
    std::vector<float> f(static_cast<std::size_t>(c.nx) * c.nx);
    engine->Reconstruct(p.data(), 1.0, -c.rc, 0, f.data());
    err[images - 1] = Compare(f, exact, c.rc).relL2;
  }
  EXPECT_GT(err[0], 2.5 * err[1]);
}

// A pair on one grid gives each slice as a single reconstruction does (to float rounding), any
// number of workers gives the same bytes, and so does a second run, before or after others.
TEST(Fourier, PairsWorkersAndRepeats) {
  const Case a{"a", 200, 150, 101.5, 20, false};
  std::vector<phantom::Body> bodies;
  const FloatImage pa = Sinogram(a, &bodies);
  // Another sinogram of the same geometry and size: views and samples reversed, scaled.
  FloatImage pb;
  pb.Allocate(200, 150);
  for (int v = 0; v < 150; ++v)
    for (int i = 0; i < 200; ++i) pb[v][i] = 0.7f * pa[149 - v][199 - i];
  const std::size_t cells = 200 * 200;
  const double t0 = 20 * std::numbers::pi / 180;
  auto one = fourier::MakeEngine(200, 150, Chesler, 1);
  auto two = fourier::MakeEngine(200, 150, Chesler, 2);
  auto three = fourier::MakeEngine(200, 150, Chesler, 3);
  ASSERT_TRUE(one && two && three);
  std::vector<float> s1(cells), s2(cells), s3(cells), s4(cells), pairA(cells), pairB(cells),
      singleB(cells);
  one->Reconstruct(pa.data(), 1.0, -101.5, t0, s1.data());
  two->Reconstruct(pa.data(), 1.0, -101.5, t0, s2.data());
  three->Reconstruct(pa.data(), 1.0, -101.5, t0, s3.data());
  two->Reconstruct(pa.data(), 1.0, -101.5, t0, s4.data());
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(s1, s3);
  EXPECT_EQ(s2, s4);
  two->ReconstructPair(pa.data(), pb.data(), 1.0, -101.5, t0, pairA.data(), pairB.data());
  two->Reconstruct(pb.data(), 1.0, -101.5, t0, singleB.data());
  // A slice alone depends on its own sinogram only, not on what the engine did before: a
  // volume's slices are the same bytes in any range or order.
  std::vector<float> again(cells);
  two->Reconstruct(pa.data(), 1.0, -101.5, t0, again.data());
  EXPECT_EQ(again, s1);
  double maxA = 0, maxB = 0, dA = 0, dB = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    maxA = std::max(maxA, std::fabs(static_cast<double>(s1[c])));
    maxB = std::max(maxB, std::fabs(static_cast<double>(singleB[c])));
    dA = std::max(dA, std::fabs(static_cast<double>(pairA[c]) - s1[c]));
    dB = std::max(dB, std::fabs(static_cast<double>(pairB[c]) - singleB[c]));
  }
  // The grid sums every view's waves in floats; sharing it moves the rounding only.
  EXPECT_LT(dA, 5e-4 * maxA);
  EXPECT_LT(dB, 5e-4 * maxB);
}

// The geometry's edges: the interval divides the result; an axis off the detector, a start angle
// that is not a number, and views holding a sample that is not finite give what the exact engine
// gives (a zero slice, or the slice without those views); sizes out of range give no engine.
TEST(Fourier, GeometryEdges) {
  const int nx = 64, M = 48;
  FloatImage p;
  p.Allocate(nx, M);
  for (int v = 0; v < M; ++v)
    for (int i = 0; i < nx; ++i) p[v][i] = static_cast<float>(std::exp(-0.01 * (i - 30) * (i - 30)));
  auto engine = fourier::MakeEngine(nx, M, Chesler, 2);
  ASSERT_NE(engine, nullptr);
  const std::size_t cells = nx * nx;
  std::vector<float> unit(cells), half(cells), out(cells, 5.0f);
  engine->Reconstruct(p.data(), 1.0, -31.5, 0, unit.data());
  engine->Reconstruct(p.data(), 2.0, -31.5, 0, half.data());
  for (std::size_t c = 0; c < cells; ++c) EXPECT_FLOAT_EQ(half[c] * 2, unit[c]);

  for (double r0 : {-100.0, 10.0, std::nan("")}) {
    engine->Reconstruct(p.data(), 1.0, r0, 0, out.data());
    EXPECT_EQ(out, std::vector<float>(cells, 0.0f)) << r0;
  }
  out.assign(cells, 5.0f);
  engine->Reconstruct(p.data(), 1.0, -31.5, std::numeric_limits<double>::infinity(), out.data());
  EXPECT_EQ(out, std::vector<float>(cells, 0.0f));

  // View 3 spoilt: the exact engine drops it (its filtered samples are not numbers, quantised to
  // 0); so does the Fourier engine.
  FloatImage spoilt;
  spoilt.Allocate(nx, M);
  std::copy(p.data(), p.data() + cells / nx * M, spoilt.data());
  spoilt[3][7] = std::nanf("");
  FloatImage without;
  without.Allocate(nx, M);
  std::copy(p.data(), p.data() + cells / nx * M, without.data());
  std::fill(without[3], without[3] + nx, 0.0f);
  std::vector<float> a(cells), b(cells);
  engine->Reconstruct(spoilt.data(), 1.0, -31.5, 0, a.data());
  engine->Reconstruct(without.data(), 1.0, -31.5, 0, b.data());
  EXPECT_EQ(a, b);

  EXPECT_EQ(fourier::MakeEngine(1, M, Chesler, 2), nullptr);
  EXPECT_EQ(fourier::MakeEngine(nx, 0, Chesler, 2), nullptr);
  EXPECT_EQ(fourier::MakeEngine(nx, M, Chesler, 0), nullptr);
  EXPECT_EQ(fourier::MakeEngine(nx, M, nullptr, 2), nullptr);
  EXPECT_EQ(fourier::FourierBytes(nx, M, 0), 0u);
  EXPECT_GT(fourier::FourierBytes(nx, M, 2), 8u * 80 * 80);
}

}  // namespace
