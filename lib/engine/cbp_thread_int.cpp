// cbp_thread_int: the engine's state, its set-up and release, and the workers.
#include "cbp_thread_int.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <numbers>
#include <thread>

#include "cbp_detail.h"
#include "error.h"

// The engine's state, one per CBPEngine. N, M, K: detector width, views, workers. P: sinogram. Q:
// per view the filtered row, then (after the worker's quantisation scale is known) the view's
// sample table, in rows of QStride = TableStride(N) cells. E, G: twiddle table and kernel
// spectrum. Z: one row buffer per worker. F: one slice per worker. T: worker threads (entry 0
// unused). H0, dH: row extents of the circle. Views, Acc32, Acc64: per worker the view geometry
// and the tile cells. Largest: per worker the largest filtered magnitude of its views. Filtered:
// Q holds the sample tables of the sinogram as it stands (a sweep reuses them for every centre).
// The rest is the geometry of the current CBP call, read by every worker.
struct CBPEngine::State {
  int N = 0, M = 0, K = 0;
  FloatImage P;
  std::unique_ptr<std::int32_t[]> Q;
  std::size_t QStride = 0;
  std::unique_ptr<cbp::Complex[]> E, G, Z;
  std::unique_ptr<FloatImage[]> F;
  std::unique_ptr<std::thread[]> T;
  std::unique_ptr<int[]> H0, dH;
  std::unique_ptr<cbp::ViewGeometry[]> Views;
  std::size_t ViewsPerWorker = 0;
  std::unique_ptr<std::int32_t[]> Acc32;
  std::unique_ptr<std::int64_t[]> Acc64;
  std::unique_ptr<float[]> Largest;
  bool Filtered = false;
  cbp::Path BackProjectionPath = cbp::Path::Plain;

  int v1 = 0, v2 = -1, N1 = 0, L = 0, L2 = 0;
  double dt = 0, dr = 0, r0 = 0, t0 = 0;
};

namespace {

using cbp::Complex;
using Engine = CBPEngine::State;

// count * size elements, or null when the count overflows or the memory is not there.
template <typename Item>
std::unique_ptr<Item[]> Allocate(std::size_t count, std::size_t size = 1) {
  if (size != 0 && count > SIZE_MAX / sizeof(Item) / size) return nullptr;
  return std::unique_ptr<Item[]>(new (std::nothrow) Item[count * size]);
}

void Release(Engine& e) {
  e.T.reset();
  e.P.Reset();
  e.E.reset();
  e.Z.reset();
  e.G.reset();
  e.Q.reset();
  e.H0.reset();
  e.dH.reset();
  e.F.reset();
  e.Views.reset();
  e.Acc32.reset();
  e.Acc64.reset();
  e.Largest.reset();
  e.Filtered = false;
}

}  // namespace

int CBPThreadCount() {
  const char* text = std::getenv("CBP_THREADS");
  if (text == nullptr) return 2;
  const long k = std::strtol(text, nullptr, 10);  // text without a leading number gives 0
  if (k > INT_MAX) return INT_MAX;
  if (k < INT_MIN) return INT_MIN;
  return static_cast<int>(k);
}

namespace {

// floor(x * a + 0.5) for a filtered sample x. With the scale a = 1024 / m the result lies in
// -1024 .. 1024; a sample that is not a number (a sinogram holding NaN or infinity) counts as 0.
std::int32_t Quantise(float x, double a) {
  const double s = std::floor(x * a + 0.5);
  return s >= -1024.0 && s <= 1024.0 ? static_cast<std::int32_t>(s) : 0;
}

// Turns the filtered row of view v, held as float bits in cells 1 .. N of its table, into the
// sample table (see cbp_detail.h) in place: entry j is written after cell j + 1 has been read.
void MakeSampleTable(const Engine& e, int v, double a) {
  std::int32_t* table = e.Q.get() + static_cast<std::size_t>(v) * e.QStride + cbp::kTablePad;
  for (int j = -cbp::kTablePad; j < 0; ++j) table[j] = 0;
  std::int32_t s = 0;  // s[j]
  for (int j = 0; j < e.N; ++j) {
    const std::int32_t next = Quantise(std::bit_cast<float>(table[j + 1]), a);
    table[j] = cbp::PackSamples(s, next);
    s = next;
  }
  table[e.N] = cbp::PackSamples(s, 0);
  const int end = static_cast<int>(e.QStride) - cbp::kTablePad;
  for (int j = e.N + 1; j < end; ++j) table[j] = 0;
}

// Worker t: filters its views (v = t mod K) and back-projects them into its slice F[t]. It
// writes only its own share of Q, Z, Views, Acc32, Acc64, Largest and F.
int CBP_thread(Engine& e, int t) {
  const int n = e.L2;
  Complex* z = e.Z.get() + static_cast<std::size_t>(t) * static_cast<std::size_t>(n);

  // Filtering pass. The quantisation scale depends on the largest filtered value over all the
  // worker's views, so every view is filtered and kept before any is back-projected. The
  // filtered views and their sample tables do not depend on the centre, the angle or the
  // interval: when the sinogram is unchanged they are the ones already in Q.
  float m = e.Filtered ? e.Largest[t] : 0.0f;
  for (int v = t; v < e.M && !e.Filtered; v += e.K) {
    cbp::FilterRowInBuffer(e.N, e.E.get(), e.G.get(), e.P[static_cast<std::size_t>(v)], z);
    std::int32_t* q = e.Q.get() + static_cast<std::size_t>(v) * e.QStride + cbp::kTablePad + 1;
    for (int k = 0; k < e.N; ++k) {
      const float value = static_cast<float>(z[k].re);
      if (std::fabs(value) > m) m = std::fabs(value);
      q[k] = std::bit_cast<std::int32_t>(value);
    }
  }
  // A worker whose views all filter to zero keeps zero samples (and a zero slice).
  const double a = m > 0.0f ? std::ldexp(1.0 / m, 10) : 0.0;
  e.Largest[t] = m;

  const bool rows = e.v1 <= e.v2;
  const std::int64_t V =
      rows ? static_cast<std::int64_t>(std::floor((e.r0 - 1.0) * 262144.0 + 0.5)) : 0;
  cbp::ViewGeometry* geometry = e.Views.get() + static_cast<std::size_t>(t) * e.ViewsPerWorker;
  // A start angle that is not a number (an infinite one from the command line) places no view
  // anywhere: such views add nothing rather than reading far outside their tables.
  const bool placed = std::isfinite(e.t0);
  int count = 0;
  for (int v = t; v < e.M; v += e.K, ++count) {
    if (!e.Filtered) MakeSampleTable(e, v, a);
    if (!placed) continue;
    const double theta = v * e.dt + e.t0;
    const auto sn = static_cast<std::int32_t>(std::floor(262144.0 * std::sin(theta) + 0.5));
    const auto cs = static_cast<std::int32_t>(std::floor(262144.0 * std::cos(theta) + 0.5));
    // 64-bit: (sn - cs) * N1 leaves 32 bits from a width of 5794 on.
    std::int64_t B = (static_cast<std::int64_t>(sn - cs) * e.N1 + 1) / 2;
    B = B - static_cast<std::int64_t>(e.v1) * sn - V;
    geometry[count] = {B, cs, sn};
  }

  cbp::BackProjection bp;
  bp.nx = e.N;
  bp.v1 = e.v1;
  bp.v2 = e.v2;
  bp.H0 = e.H0.get();
  bp.dH = e.dH.get();
  bp.views = placed ? count : 0;
  bp.geometry = geometry;
  bp.tables = e.Q.get() + static_cast<std::size_t>(t) * e.QStride + cbp::kTablePad;
  bp.tableStride = static_cast<std::size_t>(e.K) * e.QStride;
  bp.f = std::ldexp(static_cast<double>(m) * e.dt / (e.L2 * e.dr), -19);
  const std::size_t worker = static_cast<std::size_t>(t);
  cbp::BackProject(e.BackProjectionPath, bp, 0, e.N, e.F[t].data(), static_cast<std::size_t>(e.N),
                   e.Acc32.get() + worker * cbp::Cells32(e.N),
                   e.Acc64.get() + worker * cbp::Cells64(e.N));
  return 0;
}

// Rows and row extents of the reconstruction circle: centre (cx, cx), radius cx - |r0 + cx|.
void SetCircle(Engine& e) { ReconstructionCircle(e.N, e.r0, &e.v1, &e.v2, e.H0.get(), e.dH.get()); }

// Waits for workers 1 .. last; true when every wait succeeded.
bool JoinWorkers(Engine& e, int last) {
  bool ok = true;
  for (int j = 1; j <= last; ++j) {
    if (!e.T[j].joinable()) continue;
    try {
      e.T[j].join();
    } catch (...) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

CBPEngine::CBPEngine() : state_(std::make_unique<State>()) {}
CBPEngine::~CBPEngine() = default;

void CBPEngine::UsePath(cbp::Path p) { state_->BackProjectionPath = p; }
cbp::Path CBPEngine::CurrentPath() const { return state_->BackProjectionPath; }

static void CheckWorkers(int workers, int views) {
  if (workers < 1 || views < workers) Error("bad number of CBP_THREADS.");
}

int CheckCBPThreads(int views) {
  const int k = CBPThreadCount();
  CheckWorkers(k, views);
  return k;
}
std::uint64_t CBPBytes(int nx, int views, int workers) {
  if (nx < 1 || nx > (1 << 29) || views < 1 || workers < 1) return 0;
  const std::uint64_t n = 2 * static_cast<std::uint64_t>(cbp::HalfLength(nx));
  const std::uint64_t w = static_cast<std::uint64_t>(nx), m = static_cast<std::uint64_t>(views);
  const std::uint64_t k = static_cast<std::uint64_t>(workers);
  const std::uint64_t perWorker = (m + k - 1) / k;
  // In the order of InitCBP's allocations.
  return k * sizeof(std::thread) + w * m * sizeof(float) + n * sizeof(Complex) +
         k * n * sizeof(Complex) + n * sizeof(Complex) + m * cbp::TableStride(nx) * 4 +
         2 * w * sizeof(int) + k * sizeof(FloatImage) + k * w * w * sizeof(float) +
         k * perWorker * sizeof(cbp::ViewGeometry) + k * cbp::Cells32(nx) * 4 +
         k * cbp::Cells64(nx) * 8 + k * sizeof(float);
}

FloatImage* CBPEngine::Init(int nx, int views, int K, double (*kernel)(int)) {
  Engine& e = *state_;
  CheckWorkers(K, views);
  e.K = K;
  if (nx < 1 || nx > (1 << 29)) return nullptr;

  Release(e);
  const int half = cbp::HalfLength(nx);
  const std::size_t n = 2 * static_cast<std::size_t>(half);
  const std::size_t workers = static_cast<std::size_t>(e.K);
  const std::size_t width = static_cast<std::size_t>(nx);
  e.QStride = cbp::TableStride(nx);
  e.ViewsPerWorker = (static_cast<std::size_t>(views) + workers - 1) / workers;

  bool ok = (e.T = Allocate<std::thread>(workers)) != nullptr;
  ok = ok && e.P.Allocate(width, static_cast<std::size_t>(views));
  ok = ok && (e.E = Allocate<Complex>(n)) != nullptr;
  ok = ok && (e.Z = Allocate<Complex>(workers, n)) != nullptr;
  ok = ok && (e.G = Allocate<Complex>(n)) != nullptr;
  ok = ok && (e.Q = Allocate<std::int32_t>(static_cast<std::size_t>(views), e.QStride)) != nullptr;
  ok = ok && (e.H0 = Allocate<int>(width)) != nullptr;
  ok = ok && (e.dH = Allocate<int>(width)) != nullptr;
  ok = ok && (e.F = Allocate<FloatImage>(workers)) != nullptr;
  for (std::size_t t = 0; ok && t < workers; ++t) ok = e.F[t].Allocate(width, width);
  ok = ok && (e.Views = Allocate<cbp::ViewGeometry>(workers, e.ViewsPerWorker)) != nullptr;
  ok = ok && (e.Acc32 = Allocate<std::int32_t>(workers, cbp::Cells32(nx))) != nullptr;
  ok = ok && (e.Acc64 = Allocate<std::int64_t>(workers, cbp::Cells64(nx))) != nullptr;
  ok = ok && (e.Largest = Allocate<float>(workers)) != nullptr;
  if (!ok) {
    Release(e);
    return nullptr;
  }

  cbp::MakeTwiddles(static_cast<int>(n), e.E.get());
  cbp::MakeSpectrum(static_cast<int>(n), kernel, e.E.get(), e.Z.get(), e.G.get());
  e.BackProjectionPath = cbp::PlainPathForced() ? cbp::Path::Plain : cbp::BestPath(nx);
  e.N = nx;
  e.M = views;
  return &e.P;
}

const FloatImage& CBPEngine::Run(double dr, double r0, double t0, bool sinogramUnchanged) {
  Engine& e = *state_;
  e.Filtered = e.Filtered && sinogramUnchanged;
  e.dr = dr;
  e.r0 = r0;
  e.t0 = t0;
  e.N1 = e.N - 1;
  e.L = cbp::HalfLength(e.N);
  e.L2 = 2 * e.L;
  e.dt = std::numbers::pi / e.M;
  SetCircle(e);

  if (e.K < 2) {
    CBP_thread(e, 0);
    e.Filtered = true;
    return e.F[0];
  }
  for (int j = 1; j < e.K; ++j) {
    try {
      e.T[j] = std::thread(CBP_thread, std::ref(e), j);
    } catch (...) {
      JoinWorkers(e, j - 1);  // the workers already running end before the program does
      Error("can not create CBP_thread.");
    }
  }
  CBP_thread(e, 0);
  const std::size_t cells = static_cast<std::size_t>(e.N) * static_cast<std::size_t>(e.N);
  float* sum = e.F[0].data();
  for (int j = 1; j < e.K; ++j) {
    bool joined = true;
    try {
      e.T[j].join();
    } catch (...) {
      joined = false;
    }
    if (!joined) {
      JoinWorkers(e, e.K - 1);
      Error("can not join CBP_thread.");
    }
    const float* slice = e.F[j].data();
    for (std::size_t c = 0; c < cells; ++c) sum[c] += slice[c];
  }
  e.Filtered = true;
  return e.F[0];
}

void CBPEngine::Term() {
  Release(*state_);
  state_->N = state_->M = 0;
}
