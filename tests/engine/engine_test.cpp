// The engine through its public interface: set-up, the circle, geometry, workers and the bit
// identity of every back-projection path with the plain worker loop (reference.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cbp_detail.h"
#include "cbp_thread_int.h"
#include "reference.h"
#include "test_util.h"

namespace {

constexpr double kPi = std::numbers::pi;

// Sets CBP_THREADS (or removes it) for the life of the object.
class ThreadsEnv {
 public:
  explicit ThreadsEnv(std::optional<std::string> value) {
    if (const char* old = std::getenv("CBP_THREADS")) old_ = old;
    if (value)
      setenv("CBP_THREADS", value->c_str(), 1);
    else
      unsetenv("CBP_THREADS");
  }
  ~ThreadsEnv() {
    if (old_)
      setenv("CBP_THREADS", old_->c_str(), 1);
    else
      unsetenv("CBP_THREADS");
  }

 private:
  std::optional<std::string> old_;
};

// M views of nx random samples.
FloatImage Sinogram(int nx, int M, unsigned seed) {
  FloatImage p;
  p.Allocate(nx, M);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uni(0.0f, 3.0f);
  for (std::size_t c = 0; c < p.nx() * p.ny(); ++c) p.data()[c] = uni(rng);
  return p;
}

// Sets the engine up with K workers for a copy of sino.
FloatImage* Start(int K, const FloatImage& sino) {
  ThreadsEnv env(std::to_string(K));
  FloatImage* p = InitCBP(static_cast<int>(sino.nx()), static_cast<int>(sino.ny()));
  if (p == nullptr) return nullptr;
  std::memcpy(p->data(), sino.data(), sino.nx() * sino.ny() * sizeof(float));
  return p;
}

bool SameBits(const FloatImage& a, const FloatImage& b) {
  return a.nx() == b.nx() && a.ny() == b.ny() &&
         std::memcmp(a.data(), b.data(), a.nx() * a.ny() * sizeof(float)) == 0;
}

// Index of the first differing cell, for the failure message.
std::string FirstDifference(const FloatImage& a, const FloatImage& b) {
  for (std::size_t c = 0; c < a.nx() * a.ny(); ++c)
    if (std::memcmp(a.data() + c, b.data() + c, sizeof(float)) != 0)
      return "cell (" + std::to_string(c % a.nx()) + ", " + std::to_string(c / a.nx()) +
             "): " + std::to_string(a.data()[c]) + " vs " + std::to_string(b.data()[c]);
  return "none";
}

// The tests that hold for every back-projection path run once per path; a path this processor
// lacks is reported as skipped.
class EveryPath : public ::testing::TestWithParam<cbp::Path> {
 protected:
  void SetUp() override {
    if (!cbp::PathSupported(GetParam()))
      GTEST_SKIP() << cbp::PathName(GetParam()) << " is not supported by this processor";
  }
};
std::string PathTestName(const ::testing::TestParamInfo<cbp::Path>& info) {
  return cbp::PathName(info.param);
}

bool InsideCircle(const reference::Circle& c, int x, int y) {
  return y >= c.v1 && y <= c.v2 && x >= c.H0[y] && x <= c.H0[y] + c.dH[y];
}

// ---- CBP_THREADS -------------------------------------------------------------------------------

TEST(EngineDeathTest, BadNumberOfThreads) {
  struct Case {
    std::optional<std::string> value;
    int views;
  };
  const Case cases[] = {{"0", 4}, {"-2", 4},  {"abc", 4},       {"", 4},
                        {"5", 4}, {" 3x", 2}, {std::nullopt, 1}};
  for (const Case& c : cases) {
    ThreadsEnv env(c.value);
    EXPECT_EXIT(InitCBP(8, c.views), testing::ExitedWithCode(1),
                testutil::Exact("bad number of CBP_THREADS.\n"))
        << (c.value ? *c.value : "unset");
  }
}

TEST(Engine, ThreadCountsAccepted) {
  // Unset means two workers; leading blanks and trailing text are ignored.
  const FloatImage sino = Sinogram(9, 6, 3);
  const struct {
    std::optional<std::string> value;
    int K;
  } cases[] = {{std::nullopt, 2}, {"1", 1}, {"  3", 3}, {"6", 6}, {"2workers", 2}};
  for (const auto& c : cases) {
    ThreadsEnv env(c.value);
    FloatImage* p = InitCBP(9, 6);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->data(), sino.data(), 9 * 6 * sizeof(float));
    const FloatImage expected = reference::CBP(sino, c.K, 1.0, -4.0, 0.0, Chesler);
    EXPECT_TRUE(SameBits(CBP(1.0, -4.0, 0.0), expected)) << (c.value ? *c.value : "unset");
    TermCBP();
  }
}

// ---- Bit identity with the worker loop ---------------------------------------------------------

struct IdentityCase {
  int nx, M, K;
  double rc;  // rotation centre, detector samples from sample 0
  double t0;
};

TEST_P(EveryPath, MatchesTheWorkerLoop) {
  const IdentityCase cases[] = {{1, 1, 1, 0.0, 0.0},
                                {2, 3, 2, 0.5, 0.2},
                                {3, 2, 1, 1.0, 0.0},
                                {5, 7, 3, 2.0, kPi / 2},
                                {7, 4, 2, 3.0, -0.7},
                                {8, 5, 1, 3.5, 0.0},
                                {9, 3, 3, 0.6, 1.0},
                                {16, 12, 2, 7.5, 0.3},
                                {16, 6, 1, 14.2, 2.5},
                                {31, 9, 2, 15.0, kPi / 4},
                                {33, 8, 3, 16.7, 3.1},
                                {64, 10, 2, 31.5, -1.3},
                                {64, 7, 1, 1.4, 0.1},
                                {64, 7, 2, 62.3, 0.1},
                                {100, 12, 2, 49.5, 0.0},
                                {100, 11, 3, 40.25, 0.9},
                                {257, 6, 2, 128.0, 0.4},
                                {300, 9, 2, 151.3, 2.0},
                                {300, 5, 1, 148.0, kPi},
                                {129, 37, 2, 64.0, -2.2},
                                {47, 20, 4, 23.0, 0.05},
                                // more than one tile across
                                {1100, 3, 2, 549.5, 0.7},
                                {1030, 2, 1, 700.3, 2.2}};
  const cbp::Path path = GetParam();
  for (const IdentityCase& c : cases) {
    const FloatImage sino = Sinogram(c.nx, c.M, static_cast<unsigned>(c.nx * 131 + c.M));
    const FloatImage expected = reference::CBP(sino, c.K, 0.7, -c.rc, c.t0, Chesler);
    ASSERT_NE(Start(c.K, sino), nullptr);
    const reference::Circle circle = reference::MakeCircle(c.nx, -c.rc);
    cbp::UsePath(path);
    const FloatImage& slice = CBP(0.7, -c.rc, c.t0);
    EXPECT_TRUE(SameBits(slice, expected))
        << "nx " << c.nx << " M " << c.M << " K " << c.K << " rc " << c.rc << " t0 " << c.t0 << ": "
        << FirstDifference(slice, expected);
    for (int y = 0; y < c.nx; ++y)
      for (int x = 0; x < c.nx; ++x)
        if (!InsideCircle(circle, x, y)) {
          ASSERT_EQ(slice[y][x], 0.0f) << x << " " << y;
        }
    TermCBP();
  }
}

TEST_P(EveryPath, WorkerWithMoreThan4095ViewsDoesNotWrap) {
  // Every view is an impulse on the axis sample, so the centre pixel gets the largest sample,
  // 1024 * 512 = 2^19, from each of 4100 views: 4100 * 2^19 is beyond the 32-bit range.
  const int nx = 3, M = 4100;
  FloatImage sino;
  sino.Allocate(nx, M);
  for (int v = 0; v < M; ++v) sino[v][0] = sino[v][2] = 0.0f, sino[v][1] = 1.0f;
  const FloatImage expected = reference::CBP(sino, 1, 1.0, -1.0, 0.0, Chesler);
  ASSERT_NE(Start(1, sino), nullptr);
  cbp::UsePath(GetParam());
  const FloatImage& slice = CBP(1.0, -1.0, 0.0);
  EXPECT_TRUE(SameBits(slice, expected)) << FirstDifference(slice, expected);
  EXPECT_GT(slice[1][1], 0.0f);
  TermCBP();
}

// ---- Geometry ----------------------------------------------------------------------------------

TEST(Engine, EdgeRowsOfACentredCircle) {
  // Odd width: rows 0 and nx-1 hold their middle pixel only; even width: no pixel at all.
  for (int nx : {9, 10}) {
    const FloatImage sino = Sinogram(nx, 8, 5);
    ASSERT_NE(Start(2, sino), nullptr);
    const FloatImage& slice = CBP(1.0, -(nx - 1) / 2.0, 0.0);
    for (int y : {0, nx - 1})
      for (int x = 0; x < nx; ++x) {
        if (nx % 2 == 1 && x == nx / 2)
          EXPECT_NE(slice[y][x], 0.0f) << nx << " " << y;
        else
          EXPECT_EQ(slice[y][x], 0.0f) << nx << " " << x << " " << y;
      }
    TermCBP();
  }
}

TEST(Engine, RepeatedAndInterleavedCallsLeaveTheSinogramAlone) {
  const int nx = 40, M = 15;
  const FloatImage sino = Sinogram(nx, M, 9);
  ASSERT_NE(Start(2, sino), nullptr);
  const FloatImage first = reference::CBP(sino, 2, 1.0, -19.5, 0.2, Chesler);
  const FloatImage other = reference::CBP(sino, 2, 1.0, -17.0, 0.2, Chesler);
  EXPECT_TRUE(SameBits(CBP(1.0, -19.5, 0.2), first));
  EXPECT_TRUE(SameBits(CBP(1.0, -17.0, 0.2), other));
  EXPECT_TRUE(SameBits(CBP(1.0, -19.5, 0.2), first));
  TermCBP();
}

// A sweep keeps the filtered views of the first centre for the others: every slice is still bit for
// bit the full reconstruction, for any worker count, and a rewritten sinogram is filtered anew.
TEST(Engine, SweepReusesTheFilteredViews) {
  const int nx = 37, M = 13;
  const FloatImage sino = Sinogram(nx, M, 21), next = Sinogram(nx, M, 22);
  for (int K : {1, 2, 3}) {
    SCOPED_TRACE(K);
    FloatImage* p = Start(K, sino);
    ASSERT_NE(p, nullptr);
    // Claimed unchanged before anything was filtered: filtered all the same.
    EXPECT_TRUE(
        SameBits(CBP(1.0, -18.0, 0.3, true), reference::CBP(sino, K, 1.0, -18.0, 0.3, Chesler)));
    for (double rc : {16.5, 17.0, 19.5, 20.0}) {
      const FloatImage full = reference::CBP(sino, K, 0.5, -rc, 0.3, Chesler);
      const FloatImage& swept = CBP(0.5, -rc, 0.3, true);
      EXPECT_TRUE(SameBits(swept, full)) << rc << " " << FirstDifference(swept, full);
    }
    std::memcpy(p->data(), next.data(), next.nx() * next.ny() * sizeof(float));
    EXPECT_TRUE(SameBits(CBP(1.0, -18.0, 0.3), reference::CBP(next, K, 1.0, -18.0, 0.3, Chesler)));
    EXPECT_TRUE(
        SameBits(CBP(1.0, -17.5, 0.3, true), reference::CBP(next, K, 1.0, -17.5, 0.3, Chesler)));
    TermCBP();
  }
}

TEST(Engine, OrientationOfASingleSample) {
  // One view, one non-zero sample i0 = RC + 2. At 0 degrees the slice is constant down each
  // column and extreme at column cx + 2; at 90 degrees constant along each row and extreme at
  // row cx - 2.
  const int nx = 21, cx = 10, i0 = cx + 2;
  FloatImage sino;
  sino.Allocate(nx, 1);
  for (int i = 0; i < nx; ++i) sino[0][i] = i == i0 ? 1.0f : 0.0f;
  for (bool quarter : {false, true}) {
    ASSERT_NE(Start(1, sino), nullptr);
    const FloatImage& slice = CBP(1.0, -cx, quarter ? kPi / 2 : 0.0);
    const reference::Circle circle = reference::MakeCircle(nx, -cx);
    float best = 0;
    int bestLine = -1;
    for (int y = 0; y < nx; ++y)
      for (int x = 0; x < nx; ++x) {
        if (!InsideCircle(circle, x, y)) continue;
        const int line = quarter ? y : x;
        EXPECT_EQ(slice[y][x], quarter ? slice[y][cx] : slice[cx][x]) << x << " " << y;
        if (std::fabs(slice[y][x]) > best) best = std::fabs(slice[y][x]), bestLine = line;
      }
    EXPECT_EQ(bestLine, quarter ? cx - 2 : cx + 2) << quarter;
    EXPECT_GT(slice[cx][quarter ? cx : i0] + slice[quarter ? cx - 2 : cx][cx], 0.0f);
    TermCBP();
  }
}

TEST(Engine, WorkerWithoutSignalGivesZeroSlice) {
  // K = 2: worker 0 gets the all-zero views 0 and 2 (m = 0), worker 1 the non-zero view 1.
  const int nx = 12, M = 3;
  FloatImage sino = Sinogram(nx, M, 4);
  for (int i = 0; i < nx; ++i) sino[0][i] = sino[2][i] = 0.0f;
  const FloatImage expected = reference::CBP(sino, 2, 1.0, -5.5, 0.0, Chesler);
  ASSERT_NE(Start(2, sino), nullptr);
  EXPECT_TRUE(SameBits(CBP(1.0, -5.5, 0.0), expected));
  TermCBP();

  FloatImage zeros;
  zeros.Allocate(nx, M);
  for (std::size_t c = 0; c < nx * M; ++c) zeros.data()[c] = 0.0f;
  ASSERT_NE(Start(2, zeros), nullptr);
  const FloatImage& slice = CBP(1.0, -5.5, 0.0);
  for (std::size_t c = 0; c < nx * nx; ++c)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(slice.data()[c]), 0u) << c;
  TermCBP();
}

TEST(Engine, ScaleFollowsTheDivisor) {
  const int nx = 15, M = 6;
  const FloatImage sino = Sinogram(nx, M, 8);
  ASSERT_NE(Start(1, sino), nullptr);
  const FloatImage a = reference::CBP(sino, 1, 1.0, -7.0, 0.0, Chesler);
  const FloatImage& slice = CBP(-2.0, -7.0, 0.0);
  for (int y = 0; y < nx; ++y)
    for (int x = 0; x < nx; ++x) EXPECT_FLOAT_EQ(slice[y][x], -0.5f * a[y][x]);
  TermCBP();
}

// ---- Wide detectors -------------------------------------------------------------------------

// Back-projects three random views of width nx with path onto rows at the top and across the
// middle of a centred circle and compares them with the reference loop.
void CheckRowsAgainstWorkerLoop(cbp::Path path, int nx) {
  SCOPED_TRACE("nx " + std::to_string(nx));
  const int views = 3;
  const double r0 = -(nx - 1) / 2.0, t0 = 0.3, dt = kPi / views;
  const reference::Circle circle = reference::MakeCircle(nx, r0);
  const std::int64_t V = static_cast<std::int64_t>(std::floor((r0 - 1) * 262144.0 + 0.5));

  const std::size_t stride = cbp::TableStride(nx);
  std::vector<std::int32_t> tables(stride * views, 0);
  std::vector<std::vector<std::int32_t>> s(views, std::vector<std::int32_t>(nx + 2, 0));
  std::vector<cbp::ViewGeometry> geometry(views);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> sample(-1024, 1024);
  for (int v = 0; v < views; ++v) {
    for (int k = 0; k < nx; ++k) s[v][1 + k] = sample(rng);
    std::int32_t* t = tables.data() + v * stride + cbp::kTablePad;
    for (int j = 0; j <= nx; ++j) t[j] = cbp::PackSamples(s[v][j], s[v][j + 1]);
    const double theta = v * dt + t0;
    const auto sn = static_cast<std::int32_t>(std::floor(262144.0 * std::sin(theta) + 0.5));
    const auto cs = static_cast<std::int32_t>(std::floor(262144.0 * std::cos(theta) + 0.5));
    geometry[v] = {(static_cast<std::int64_t>(sn - cs) * (nx - 1) + 1) / 2 -
                       static_cast<std::int64_t>(circle.v1) * sn - V,
                   cs, sn};
  }
  cbp::BackProjection bp{nx,
                         circle.v1,
                         circle.v2,
                         circle.H0.data(),
                         circle.dH.data(),
                         views,
                         geometry.data(),
                         tables.data() + cbp::kTablePad,
                         stride,
                         1.0};
  std::vector<std::int32_t> acc32(cbp::Cells32(nx));
  std::vector<std::int64_t> acc64(cbp::Cells64(nx));
  for (int y0 : {0, 2, nx / 2 - 1}) {
    const int y1 = y0 + 2;
    std::vector<std::int64_t> cells(static_cast<std::size_t>(2) * nx, 0);
    for (int v = 0; v < views; ++v)
      reference::AddView(nx, circle, V, v * dt + t0, s[v], cells, y0, y1);
    std::vector<float> out(static_cast<std::size_t>(2) * nx, -1.0f);
    cbp::BackProject(path, bp, y0, y1, out.data(), nx, acc32.data(), acc64.data());
    for (std::size_t c = 0; c < out.size(); ++c)
      ASSERT_EQ(out[c], static_cast<float>(cells[c])) << "row " << y0 + c / nx << " col " << c % nx;
  }
}

TEST_P(EveryPath, WidthsAtTheLimitOf32BitCoordinates) {
  // A vector path holds a coordinate in a 32-bit lane up to kVectorWidthLimit samples; 8159 and
  // 8160 are the last widths it serves, and at 9000 a coordinate near the far edge exceeds 2^31
  // (BackProject falls back to the plain loop there). Every path must agree with the 64-bit
  // worker loop on the top rows of the circle and across its middle.
  static_assert(cbp::kVectorWidthLimit == 8160);
  for (const int nx : {8159, 8160, 9000}) CheckRowsAgainstWorkerLoop(GetParam(), nx);
}

INSTANTIATE_TEST_SUITE_P(Engine, EveryPath, ::testing::ValuesIn(cbp::kPaths), PathTestName);

}  // namespace

namespace {

TEST(Engine, LackOfMemoryIsANullSinogram) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer aborts on impossible allocations instead of failing them";
#else
  ThreadsEnv env("1");
  // The slice alone would take 4 TiB, more than the kernel grants a process.
  EXPECT_EQ(InitCBP(1 << 20, 2), nullptr);
  // The engine can be set up afterwards.
  FloatImage* p = InitCBP(4, 2);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->nx(), 4u);
  EXPECT_EQ(p->ny(), 2u);
  TermCBP();
#endif
}

}  // namespace

namespace {

TEST(Engine, StartAngleThatIsNotANumberPlacesNoView) {
  const FloatImage sino = Sinogram(17, 4, 2);
  ASSERT_NE(Start(2, sino), nullptr);
  for (double t0 :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    const FloatImage& slice = CBP(1.0, -8.0, t0);
    for (std::size_t c = 0; c < 17 * 17; ++c) ASSERT_EQ(slice.data()[c], 0.0f) << t0 << " " << c;
  }
  TermCBP();
}

}  // namespace
