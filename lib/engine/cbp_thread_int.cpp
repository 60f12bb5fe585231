// cbp_thread_int: the engine's state, its set-up and release, and the workers.
#include "cbp_thread_int.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

#include "cbp_detail.h"
#include "error.h"

namespace {

using cbp::Complex;

constexpr double kPi = 3.141592653589793;

// Module state. N, M, K: detector width, views, workers. P: sinogram. Q: per view the filtered
// row, then (after the worker's quantisation scale is known) the view's sample table, in rows of
// TableStride(N) cells. E, G: twiddle table and kernel spectrum. Z: one row buffer per worker.
// F: one slice per worker. T: worker threads (entry 0 unused). H0, dH: row extents of the
// circle. Views, Acc32, Acc64: per worker the view geometry and the tile cells.
int N, M, K;
FloatImage P;
std::unique_ptr<std::int32_t[]> Q;
std::size_t QStride;
std::unique_ptr<Complex[]> E, G, Z;
std::unique_ptr<FloatImage[]> F;
std::unique_ptr<std::thread[]> T;
std::unique_ptr<int[]> H0, dH;
std::unique_ptr<cbp::ViewGeometry[]> Views;
std::size_t ViewsPerWorker;
std::unique_ptr<std::int32_t[]> Acc32;
std::unique_ptr<std::int64_t[]> Acc64;
// Per worker the largest filtered magnitude m of its views, and whether Q holds the sample tables
// of the sinogram as it stands (a sweep reuses them for every centre).
std::unique_ptr<float[]> Largest;
bool Filtered = false;
cbp::Path BackProjectionPath = cbp::Path::Plain;

int v1, v2, N1, L, L2;
double dt, dr, r0, t0;

// count * size elements, or null when the count overflows or the memory is not there.
template <typename Item>
std::unique_ptr<Item[]> Allocate(std::size_t count, std::size_t size = 1) {
  if (size != 0 && count > SIZE_MAX / sizeof(Item) / size) return nullptr;
  return std::unique_ptr<Item[]>(new (std::nothrow) Item[count * size]);
}

void Release() {
  T.reset();
  P.Reset();
  E.reset();
  Z.reset();
  G.reset();
  Q.reset();
  H0.reset();
  dH.reset();
  F.reset();
  Views.reset();
  Acc32.reset();
  Acc64.reset();
  Largest.reset();
  Filtered = false;
}

int ThreadCount() {
  const char* text = std::getenv("CBP_THREADS");
  if (text == nullptr) return 2;
  const long k = std::strtol(text, nullptr, 10);  // text without a leading number gives 0
  if (k > INT_MAX) return INT_MAX;
  if (k < INT_MIN) return INT_MIN;
  return static_cast<int>(k);
}

// floor(x * a + 0.5) for a filtered sample x. With the scale a = 1024 / m the result lies in
// -1024 .. 1024; a sample that is not a number (a sinogram holding NaN or infinity) counts as 0.
std::int32_t Quantise(float x, double a) {
  const double s = std::floor(x * a + 0.5);
  return s >= -1024.0 && s <= 1024.0 ? static_cast<std::int32_t>(s) : 0;
}

// Turns the filtered row of view v, held as float bits in cells 1 .. N of its table, into the
// sample table (see cbp_detail.h) in place: entry j is written after cell j + 1 has been read.
void MakeSampleTable(int v, double a) {
  std::int32_t* table = Q.get() + static_cast<std::size_t>(v) * QStride + cbp::kTablePad;
  for (int j = -cbp::kTablePad; j < 0; ++j) table[j] = 0;
  std::int32_t s = 0;  // s[j]
  for (int j = 0; j < N; ++j) {
    const std::int32_t next = Quantise(std::bit_cast<float>(table[j + 1]), a);
    table[j] = cbp::PackSamples(s, next);
    s = next;
  }
  table[N] = cbp::PackSamples(s, 0);
  const int end = static_cast<int>(QStride) - cbp::kTablePad;
  for (int j = N + 1; j < end; ++j) table[j] = 0;
}

int CBP_thread(int t) {
  const int n = L2;
  Complex* z = Z.get() + static_cast<std::size_t>(t) * n;

  // Filtering pass. The quantisation scale depends on the largest filtered value over all the
  // worker's views, so every view is filtered and kept before any is back-projected. The
  // filtered views and their sample tables do not depend on the centre, the angle or the
  // interval: when the sinogram is unchanged they are the ones already in Q.
  float m = Filtered ? Largest[t] : 0.0f;
  for (int v = t; v < M && !Filtered; v += K) {
    cbp::FilterRowInBuffer(N, E.get(), G.get(), P[v], z);
    std::int32_t* q = Q.get() + static_cast<std::size_t>(v) * QStride + cbp::kTablePad + 1;
    for (int k = 0; k < N; ++k) {
      const float value = static_cast<float>(z[k].re);
      if (std::fabs(value) > m) m = std::fabs(value);
      q[k] = std::bit_cast<std::int32_t>(value);
    }
  }
  // A worker whose views all filter to zero keeps zero samples (and a zero slice).
  const double a = m > 0.0f ? std::ldexp(1.0 / m, 10) : 0.0;
  Largest[t] = m;

  const bool rows = v1 <= v2;
  const std::int64_t V =
      rows ? static_cast<std::int64_t>(std::floor((r0 - 1.0) * 262144.0 + 0.5)) : 0;
  cbp::ViewGeometry* geometry = Views.get() + static_cast<std::size_t>(t) * ViewsPerWorker;
  // A start angle that is not a number (an infinite one from the command line) places no view
  // anywhere: such views add nothing rather than reading far outside their tables.
  const bool placed = std::isfinite(t0);
  int count = 0;
  for (int v = t; v < M; v += K, ++count) {
    if (!Filtered) MakeSampleTable(v, a);
    if (!placed) continue;
    const double theta = v * dt + t0;
    const auto sn = static_cast<std::int32_t>(std::floor(262144.0 * std::sin(theta) + 0.5));
    const auto cs = static_cast<std::int32_t>(std::floor(262144.0 * std::cos(theta) + 0.5));
    // 64-bit: (sn - cs) * N1 leaves 32 bits from a width of 5794 on.
    std::int64_t B = (static_cast<std::int64_t>(sn - cs) * N1 + 1) / 2;
    B = B - static_cast<std::int64_t>(v1) * sn - V;
    geometry[count] = {B, cs, sn};
  }

  cbp::BackProjection bp;
  bp.nx = N;
  bp.v1 = v1;
  bp.v2 = v2;
  bp.H0 = H0.get();
  bp.dH = dH.get();
  bp.views = placed ? count : 0;
  bp.geometry = geometry;
  bp.tables = Q.get() + static_cast<std::size_t>(t) * QStride + cbp::kTablePad;
  bp.tableStride = static_cast<std::size_t>(K) * QStride;
  bp.f = std::ldexp(static_cast<double>(m) * dt / (L2 * dr), -19);
  cbp::BackProject(BackProjectionPath, bp, 0, N, F[t].data(), static_cast<std::size_t>(N),
                   Acc32.get() + static_cast<std::size_t>(t) * cbp::Cells32(N),
                   Acc64.get() + static_cast<std::size_t>(t) * cbp::Cells64(N));
  return 0;
}

// Rows and row extents of the reconstruction circle: centre (cx, cx), radius cx - |r0 + cx|.
void SetCircle() {
  const double cx = N1 * 0.5;
  const double R = cx - std::fabs(r0 + cx);
  if (!(R >= 0.0)) {  // the axis projects off the detector (or r0 is not a number): no row
    v1 = 0;
    v2 = -1;
    return;
  }
  v1 = static_cast<int>(std::ceil(cx - R));
  v2 = static_cast<int>(cx + R);
  double d = cx - v1;
  for (int y = v1; y <= v2; ++y, d -= 1.0) {
    const double hw = std::sqrt(R * R - d * d);
    H0[y] = static_cast<int>(std::ceil(cx - hw));
    dH[y] = static_cast<int>(cx + hw) - H0[y];
  }
}

// Waits for workers 1 .. last; true when every wait succeeded.
bool JoinWorkers(int last) {
  bool ok = true;
  for (int j = 1; j <= last; ++j) {
    if (!T[j].joinable()) continue;
    try {
      T[j].join();
    } catch (...) {
      ok = false;
    }
  }
  return ok;
}

}  // namespace

namespace cbp {
void UsePath(Path p) { BackProjectionPath = p; }
Path CurrentPath() { return BackProjectionPath; }
}  // namespace cbp

FloatImage* InitCBP(int nx, int views) {
  K = ThreadCount();
  if (K < 1 || views < K) Error("bad number of CBP_THREADS.");
  if (nx < 1 || nx > (1 << 29)) return nullptr;

  Release();
  const int half = cbp::HalfLength(nx);
  const std::size_t n = 2 * static_cast<std::size_t>(half);
  const std::size_t workers = static_cast<std::size_t>(K);
  const std::size_t width = static_cast<std::size_t>(nx);
  QStride = cbp::TableStride(nx);
  ViewsPerWorker = (static_cast<std::size_t>(views) + workers - 1) / workers;

  bool ok = (T = Allocate<std::thread>(workers)) != nullptr;
  ok = ok && P.Allocate(width, static_cast<std::size_t>(views));
  ok = ok && (E = Allocate<Complex>(n)) != nullptr;
  ok = ok && (Z = Allocate<Complex>(workers, n)) != nullptr;
  ok = ok && (G = Allocate<Complex>(n)) != nullptr;
  ok = ok && (Q = Allocate<std::int32_t>(static_cast<std::size_t>(views), QStride)) != nullptr;
  ok = ok && (H0 = Allocate<int>(width)) != nullptr;
  ok = ok && (dH = Allocate<int>(width)) != nullptr;
  ok = ok && (F = Allocate<FloatImage>(workers)) != nullptr;
  for (std::size_t t = 0; ok && t < workers; ++t) ok = F[t].Allocate(width, width);
  ok = ok && (Views = Allocate<cbp::ViewGeometry>(workers, ViewsPerWorker)) != nullptr;
  ok = ok && (Acc32 = Allocate<std::int32_t>(workers, cbp::Cells32(nx))) != nullptr;
  ok = ok && (Acc64 = Allocate<std::int64_t>(workers, cbp::Cells64(nx))) != nullptr;
  ok = ok && (Largest = Allocate<float>(workers)) != nullptr;
  if (!ok) {
    Release();
    return nullptr;
  }

  cbp::MakeTwiddles(static_cast<int>(n), E.get());
  cbp::MakeSpectrum(static_cast<int>(n), CBPKernel, E.get(), Z.get(), G.get());
  BackProjectionPath = cbp::BestPath(nx);
  N = nx;
  M = views;
  return &P;
}

const FloatImage& CBP(double dr_, double r0_, double t0_, bool sinogramUnchanged) {
  Filtered = Filtered && sinogramUnchanged;
  dr = dr_;
  r0 = r0_;
  t0 = t0_;
  N1 = N - 1;
  L = cbp::HalfLength(N);
  L2 = 2 * L;
  dt = kPi / M;
  SetCircle();

  if (K < 2) {
    CBP_thread(0);
    Filtered = true;
    return F[0];
  }
  for (int j = 1; j < K; ++j) {
    try {
      T[j] = std::thread(CBP_thread, j);
    } catch (...) {
      JoinWorkers(j - 1);  // the workers already running end before the program does
      Error("can not create CBP_thread.");
    }
  }
  CBP_thread(0);
  const std::size_t cells = static_cast<std::size_t>(N) * N;
  float* sum = F[0].data();
  for (int j = 1; j < K; ++j) {
    bool joined = true;
    try {
      T[j].join();
    } catch (...) {
      joined = false;
    }
    if (!joined) {
      JoinWorkers(K - 1);
      Error("can not join CBP_thread.");
    }
    const float* slice = F[j].data();
    for (std::size_t c = 0; c < cells; ++c) sum[c] += slice[c];
  }
  Filtered = true;
  return F[0];
}

void TermCBP() {
  Release();
  N = M = 0;
}
