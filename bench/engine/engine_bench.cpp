// Engine benchmarks. Back projection runs K workers on threads of their own, each over its share
// of the views (v = t mod K), as CBP does; "updates" counts pixel-view updates (pixels of the
// circle times views). The literal loop is the simplest form of the worker loop, one pixel and one
// view at a time with 32-bit cells and coordinates; it is run on a tenth of the views, its rate is
// per update.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cbp_detail.h"
#include "cbp_thread_int.h"
#include "reference.h"

namespace {

constexpr double kPi = std::numbers::pi;

// One worker's views of a centred slice with random quantised samples.
struct Worker {
  std::vector<std::int32_t> tables;          // pair tables (engine layout)
  std::vector<std::vector<std::int32_t>> s;  // plain sample tables (literal loop)
  std::vector<cbp::ViewGeometry> geometry;
  std::vector<std::int32_t> acc32;
  std::vector<std::int64_t> acc64;
  std::vector<float> slice;
  std::vector<std::int32_t> cells;
  cbp::BackProjection bp{};
};

struct Workload {
  int nx, M, K;
  reference::Circle circle;
  std::int64_t V;
  std::vector<Worker> workers;
  double updates = 0;

  Workload(int nx_, int M_, int K_) : nx(nx_), M(M_), K(K_) {
    const double r0 = -(nx - 1) / 2.0;
    circle = reference::MakeCircle(nx, r0);
    V = static_cast<std::int64_t>(std::floor((r0 - 1) * 262144.0 + 0.5));
    for (int y = circle.v1; y <= circle.v2; ++y) updates += circle.dH[y] + 1;
    updates *= M;
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> sample(-1024, 1024);
    const std::size_t stride = cbp::TableStride(nx);
    workers.resize(K);
    for (int t = 0; t < K; ++t) {
      Worker& w = workers[t];
      const int views = (M - t + K - 1) / K;
      w.tables.assign(stride * views, 0);
      for (int j = 0; j < views; ++j) {
        const int v = t + j * K;
        std::vector<std::int32_t> s(nx + 2, 0);
        for (int k = 1; k <= nx; ++k) s[k] = sample(rng);
        std::int32_t* tab = w.tables.data() + j * stride + cbp::kTablePad;
        for (int i = 0; i <= nx; ++i) tab[i] = cbp::PackSamples(s[i], s[i + 1]);
        w.s.push_back(std::move(s));
        const double theta = v * (kPi / M);
        const auto sn = static_cast<std::int32_t>(std::floor(262144.0 * std::sin(theta) + 0.5));
        const auto cs = static_cast<std::int32_t>(std::floor(262144.0 * std::cos(theta) + 0.5));
        w.geometry.push_back({(static_cast<std::int64_t>(sn - cs) * (nx - 1) + 1) / 2 -
                                  static_cast<std::int64_t>(circle.v1) * sn - V,
                              cs, sn});
      }
      w.acc32.resize(cbp::Cells32(nx));
      w.acc64.resize(cbp::Cells64(nx));
      w.slice.resize(static_cast<std::size_t>(nx) * nx);
      w.bp = {nx,
              circle.v1,
              circle.v2,
              circle.H0.data(),
              circle.dH.data(),
              views,
              w.geometry.data(),
              w.tables.data() + cbp::kTablePad,
              stride,
              1.0};
    }
  }

  // The simplest form of the worker loop: 32-bit cells and coordinates, one pixel and one view at a
  // time.
  void Literal(Worker& w) const {
    w.cells.assign(static_cast<std::size_t>(nx) * nx, 0);
    for (std::size_t j = 0; j < w.geometry.size(); ++j) {
      const std::int32_t* s = w.s[j].data();
      const std::int32_t cs = w.geometry[j].cs, sn = w.geometry[j].sn;
      std::int64_t B = w.geometry[j].B;
      for (int y = circle.v1; y <= circle.v2; ++y, B -= sn) {
        std::int32_t u =
            static_cast<std::int32_t>(cs * static_cast<std::int64_t>(circle.H0[y]) + B);
        std::int32_t* row = w.cells.data() + static_cast<std::size_t>(y) * nx;
        for (int x = circle.H0[y]; x <= circle.H0[y] + circle.dH[y]; ++x) {
          const std::int32_t i = u >> 18, wt = (u >> 9) & 511;
          row[x] += s[i] * 512 + wt * (s[i + 1] - s[i]);
          u += cs;
        }
      }
    }
  }

  template <typename Body>
  void OnWorkers(Body body) {
    std::vector<std::thread> threads;
    for (int t = 1; t < K; ++t) threads.emplace_back(body, std::ref(workers[t]));
    body(workers[0]);
    for (auto& th : threads) th.join();
  }
};

void Label(benchmark::State& state, const Workload& w, const char* what) {
  state.counters["updates/s"] =
      benchmark::Counter(w.updates, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(what) + " nx=" + std::to_string(w.nx) +
                 " views=" + std::to_string(w.M) + " K=" + std::to_string(w.K));
}

void BM_LiteralLoop(benchmark::State& state) {
  Workload w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
             static_cast<int>(state.range(2)));
  for (auto _ : state) w.OnWorkers([&](Worker& k) { w.Literal(k); });
  Label(state, w, "literal");
}

void BackProjectPath(benchmark::State& state, cbp::Path path) {
  if (!cbp::PathSupported(path)) {
    state.SkipWithError("processor lacks this path");
    return;
  }
  Workload w(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
             static_cast<int>(state.range(2)));
  for (auto _ : state)
    w.OnWorkers([&](Worker& k) {
      cbp::BackProject(path, k.bp, 0, w.nx, k.slice.data(), w.nx, k.acc32.data(), k.acc64.data());
    });
  Label(state, w, cbp::PathName(path));
  // Every path must give the literal loop's cells (here f = 1); checked on a few views.
  Workload check(w.nx, 18, w.K);
  check.OnWorkers([&](Worker& k) {
    cbp::BackProject(path, k.bp, 0, check.nx, k.slice.data(), check.nx, k.acc32.data(),
                     k.acc64.data());
    check.Literal(k);
  });
  for (const Worker& k : check.workers)
    for (std::size_t c = 0; c < k.slice.size(); ++c)
      if (k.slice[c] != static_cast<float>(k.cells[c])) {
        state.SetLabel("CELLS DIFFER FROM THE LITERAL LOOP");
        return;
      }
}
void BM_Plain(benchmark::State& state) { BackProjectPath(state, cbp::Path::Plain); }
void BM_AVX2(benchmark::State& state) { BackProjectPath(state, cbp::Path::AVX2); }
void BM_AVX512(benchmark::State& state) { BackProjectPath(state, cbp::Path::AVX512); }

void BM_FilterView(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0));
  const int n = 2 * cbp::HalfLength(nx);
  std::vector<cbp::Complex> E(n), G(n), z(n);
  cbp::MakeTwiddles(n, E.data());
  cbp::MakeSpectrum(n, Chesler, E.data(), z.data(), G.data());
  std::vector<float> p(nx), q(nx);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> uni(0, 3);
  for (float& x : p) x = uni(rng);
  for (auto _ : state) {
    cbp::FilterRow(nx, E.data(), G.data(), p.data(), z.data(), q.data());
    benchmark::DoNotOptimize(q.data());
  }
  state.SetLabel("nx=" + std::to_string(nx));
}

// A whole slice as dravik runs it: filtering, quantisation, back projection, scaling, summing.
void BM_WholeSlice(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0)), M = static_cast<int>(state.range(1));
  const std::string K = std::to_string(state.range(2));
  setenv("CBP_THREADS", K.c_str(), 1);
  FloatImage* p = InitCBP(nx, M);
  if (p == nullptr) {
    state.SkipWithError("no memory");
    return;
  }
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> uni(0, 3);
  for (std::size_t c = 0; c < p->nx() * p->ny(); ++c) p->data()[c] = uni(rng);
  for (auto _ : state) benchmark::DoNotOptimize(CBP(1.0, -(nx - 1) / 2.0, 0.0).data());
  state.SetLabel(std::string(cbp::PathName(cbp::CurrentPath())) + " nx=" + std::to_string(nx) +
                 " views=" + std::to_string(M) + " K=" + K);
  TermCBP();
}

// Widths 512 .. 4096 for K = 1 and 2, timed on the wall clock.
void Sizes(benchmark::internal::Benchmark* b, int views) {
  for (int K : {1, 2})
    for (int nx : {512, 1024, 2048, 4096}) b->Args({nx, views, K});
  b->UseRealTime();
  b->Unit(benchmark::kMillisecond);
  b->MinTime(0.5);
}
void Views180(benchmark::internal::Benchmark* b) { Sizes(b, 180); }
void Views1800(benchmark::internal::Benchmark* b) { Sizes(b, 1800); }

}  // namespace

// The literal loop and the plain path on 180 views (rates are per update); the vector paths on
// 1800.
BENCHMARK(BM_LiteralLoop)->Apply(Views180);
BENCHMARK(BM_Plain)->Apply(Views180);
BENCHMARK(BM_AVX2)->Apply(Views1800);
BENCHMARK(BM_AVX512)->Apply(Views1800);
BENCHMARK(BM_FilterView)->Arg(512)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeSlice)
    ->Args({2048, 1800, 1})
    ->Args({2048, 1800, 2})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

BENCHMARK_MAIN();
