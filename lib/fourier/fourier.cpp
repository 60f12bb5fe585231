// The Fourier-domain reconstruction (fourier.h). The slice of the exact engine is, inside the
// reconstruction circle,
//   f(x, y) = pi / (M dr) * sum_v g_v(t_v(x, y)),
// g_v the linear interpolation of view v's filtered samples q_v and t_v the detector position of
// pixel (x, y) in view v. The filter is a circular convolution of length P = 2L whose result on
// samples 0 .. nx-1 equals the exact engine's, and the circle only reads t in 0 .. nx-1, so g_v
// may be taken P-periodic: its Fourier series has the coefficients
//   Q_v[j] sinc^2(j / P) / P,   Q_v[j] = (DFT of the view)[j] * (DFT of the kernel)[j],
// and f is a sum of plane waves, one per view and frequency j (the baseband |j| <= L is kept; the
// interpolation's images beyond it are below the gridding error for an apodising kernel). The sum
// is a non-uniform FFT: the waves are spread onto a grid of G x G cells with the kernel phi, the
// grid is transformed, and each pixel is divided by phi's transform at its position.
//
// The geometry follows the exact engine's fixed point: the view's cosine and sine rounded to 18
// fraction bits, its integer offset, and the 9-bit interpolation weight, which truncates the
// position by 255.5 / 2^18 of a sample on average.
#include "fourier.h"

#include <fftw3.h>
#include <xmmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <climits>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "cbp_thread_int.h"
#include "error.h"
#include "spread.h"

namespace fourier {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kFixed = 262144.0;  // 2^18, the exact engine's coordinate unit
// Cells of padding at each edge of the grid: the kernel's reach past the last frequency. The
// padding is folded back onto the periodic grid before the transform.
constexpr int kPad = 8;
constexpr int kBatch = 16;     // rows or columns per batched 1-D transform
constexpr int kHalfBatch = 8;  // columns per batch of the half plane (G / 2 is a multiple of 8)
// Grid rows per band of the gridding: enough that few waves cross a band's edge (and are visited
// twice), few enough that the last band leaves the other worker little to wait for.
constexpr int kBand = 128;

// FFTW's planner is not reentrant; executing plans is.
std::mutex planner;

// The planner held for one planning or destruction. The engines' own plans take turns on the
// mutex; another library of the same process (the Python module's neighbours) may plan with
// FFTW at the same time, so FFTW is also told to guard its planner itself, once.
std::unique_lock<std::mutex> HoldPlanner() {
  static std::once_flag once;
  std::call_once(once, [] {
    fftwf_make_planner_thread_safe();
    fftw_make_planner_thread_safe();
  });
  return std::unique_lock<std::mutex>(planner);
}

template <typename T>
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { fftwf_free(p_); }
  bool Allocate(std::size_t n) {
    if (n == 0 || n > SIZE_MAX / sizeof(T) / 2) return false;
    p_ = static_cast<T*>(fftwf_malloc(n * sizeof(T)));
    return p_ != nullptr;
  }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// The smallest multiple of unit not below n whose remaining factors are 2, 3 and 5, and 7 once
// at most: FFTW's transforms planned without measuring are slow on powers of 7 (its 1-D
// transform of 2058 = 2 3 7^3 took 3.6 us against 2.5 us for 2100 = 2^2 3 5^2 7). A fixed rule,
// so that every run has the same sizes and gives the same bytes.
int SmoothSize(int n, int unit) {
  for (int g = (n + unit - 1) / unit * unit;; g += unit) {
    int r = g / unit;
    for (int f : {2, 3, 5})
      while (r % f == 0) r /= f;
    if (r == 1 || r == 7) return g;
  }
}

// Flushes results and operands below the normal range of floats to zero on this thread while it
// lives: the grid's far cells and the waves near the kernel's zeros would otherwise run at the
// speed of denormal arithmetic, for values some 10^-38 of the slice's.
class FlushDenormals {
 public:
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
  ~FlushDenormals() { _mm_setcsr(saved_); }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  unsigned saved_;
};

int HalfLength(int nx) {
  int L = 1;
  while (L < nx) L *= 2;
  return L;
}

struct Sizes {
  // P: the filter's transform length; Q: the period of the gridded series (even, at least
  // nx + 1); J: waves per view; G, GS: grid edge and padded edge; W: kernel width.
  int N, M, K, L, P, Q, J, JS, G, GS, W, S;
};

Sizes MakeSizes(int nx, int M, int threads, Settings set) {
  Sizes z{};
  z.N = nx;
  z.M = M;
  z.K = threads;
  z.L = HalfLength(nx);
  z.P = 2 * z.L;
  z.Q = SmoothSize(nx + 1, 2);
  z.J = set.images * (z.Q / 2) + 1;
  z.JS = (z.J + 1) / 2 * 2;
  z.G = SmoothSize(std::max(static_cast<int>(std::ceil(set.oversampling * nx)), nx + set.width),
                   kBatch);
  z.GS = z.G + 2 * kPad;
  z.W = set.width;
  z.S = set.steps;
  return z;
}

// Per worker's transform: L + 1 values, rounded up so that every worker's block is aligned as
// the first one, which the plans were made for.
std::size_t SpectrumStride(const Sizes& z) {
  return (static_cast<std::size_t>(z.L) + 1 + 7) / 8 * 8;
}

bool InRange(int nx, int M, int threads, Settings set) {
  return nx >= 2 && nx <= (1 << 16) && M >= 1 && M <= (1 << 20) && threads >= 1 && threads <= 256 &&
         set.images >= 0 && set.images <= 3 && set.width >= 3 && set.width <= 12 &&
         set.oversampling >= 1.05 && set.oversampling <= 4.0 && set.steps >= 16 &&
         set.steps <= 65536;
}

// The workers of one call: started once (worker 0 is the calling thread), each running the same
// stages in turn. A stage's items are claimed one at a time by whichever worker is free, so the
// shares follow the workers' speed (the rays of one half of the grid cost more than the other's;
// another process may hold a core), and no worker starts a stage before all are done with the one
// before. Every item writes its own part, so the bytes do not depend on which worker took it.
class Team {
 public:
  explicit Team(int K) : K_(K), sync_(K) {}
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  class Worker {
   public:
    Worker(Team* team, int t) : team_(team), t_(t) {}
    // The next stage: f(t, i) for the items i = 0 .. n-1 this worker claims, then the wait for
    // the others.
    template <typename F>
    void Claim(int n, const F& f) {
      std::atomic<int>& next = team_->next_[static_cast<std::size_t>(stage_++)];
      for (int i = next.fetch_add(1, std::memory_order_relaxed); i < n;
           i = next.fetch_add(1, std::memory_order_relaxed))
        f(t_, i);
      team_->sync_.arrive_and_wait();
    }

   private:
    Team* team_;
    int t_;
    int stage_ = 0;
  };

  // body(worker) on every worker. A thread that cannot be started leaves its stages to the
  // others, which finish the call before the program ends with the message.
  template <typename F>
  void Run(const F& body) {
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(K_));
    for (int t = 1; t < K_; ++t) {
      try {
        workers.emplace_back([this, &body, t] {
          FlushDenormals flush;
          Worker w(this, t);
          body(w);
        });
      } catch (...) {
        for (int k = t; k <= K_; ++k) sync_.arrive_and_drop();  // the missing ones and this one
        for (std::thread& w : workers) w.join();
        Error("can not create fourier thread.");
      }
    }
    {
      FlushDenormals flush;
      Worker w(this, 0);
      body(w);
    }
    for (std::thread& w : workers) w.join();
  }

 private:
  static constexpr int kStages = 8;  // stages of one call at the most
  int K_;
  std::barrier<> sync_;
  std::array<std::atomic<int>, kStages> next_{};
};

}  // namespace

struct Engine::State {
  Sizes z{};
  int c0 = 0;  // the pixel taken as the grid's origin
  // One slice's waves of the baseband, mirrored to non-negative column frequencies, fill the
  // grid's columns from lo on (besides the padding): 0 when they may reach every column.
  int lo = 0;
  double beta = 0;
  Buffer<float> in;                // per worker one view, P samples
  Buffer<fftwf_complex> spectrum;  // per worker its transform, L + 1 values
  Buffer<fftwf_complex> A, B;      // per view its waves, JS values (B: second slice of a pair)
  Buffer<float> grid;              // GS x GS complex cells, interleaved
  std::vector<double> Hr, Hi;      // the kernel's spectrum over P (frequencies 0 .. L)
  std::vector<double> C;           // per wave: interpolation, weight, 1 / Q
  std::vector<float> table;        // kernel weights: (S + 1) x W
  std::vector<double> deap;        // per pixel index: (-1)^x' / phi's transform
  std::vector<double> halfDeap;    // the same without (-1)^x' (one slice's half plane)
  std::vector<double> kx, ky;      // per view: grid cells per frequency step
  std::vector<int> H0, dH;
  std::vector<int> columns;  // first columns of the column batches the slice needs
  fftwf_plan r2c = nullptr, c2r = nullptr, series = nullptr, rows = nullptr, cols = nullptr;
  fftwf_plan halfcols = nullptr, lastcol = nullptr, halfrow = nullptr;

  ~State() {
    const std::unique_lock<std::mutex> lock = HoldPlanner();
    if (r2c) fftwf_destroy_plan(r2c);
    if (c2r) fftwf_destroy_plan(c2r);
    if (series) fftwf_destroy_plan(series);
    if (rows) fftwf_destroy_plan(rows);
    if (cols) fftwf_destroy_plan(cols);
    if (halfcols) fftwf_destroy_plan(halfcols);
    if (lastcol) fftwf_destroy_plan(lastcol);
    if (halfrow) fftwf_destroy_plan(halfrow);
  }

  float* Row(int r) const { return grid.get() + 2 * static_cast<std::size_t>(r) * z.GS; }
  void Transforms(const float* sino, int v, int t, fftwf_complex* out, double s) const;
  void Spectra(const float* sinoA, const float* sinoB, double r0, double t0, int v, int t);
  void Spread(bool pair, int r0, int r1) const;
  void FoldColumns(int r) const;
  void FullTransform(Team::Worker& w);
  void HalfTransform(Team::Worker& w, int v1, int v2);
  void Run(const float* sinoA, const float* sinoB, double dr, double r0, double t0, float* outA,
           float* outB);
  void Stages(Team::Worker& w, bool pair, const float* sinoA, const float* sinoB, double dr,
              double r0, double t0, int v1, int v2, float* outA, float* outB);
};

namespace {

double KaiserBessel(double u, double W, double beta) {
  const double x = 2.0 * u / W;
  if (std::fabs(x) > 1.0) return 0.0;
  return std::cyl_bessel_i(0.0, beta * std::sqrt(1.0 - x * x)) / std::cyl_bessel_i(0.0, beta);
}

// phi's transform at xi cycles per grid cell, in closed form.
double KernelTransform(double xi, int W, double beta) {
  const double a = kPi * W * xi;
  const double d = beta * beta - a * a;
  const double r = std::sqrt(std::fabs(d));
  const double shape = r < 1e-8 ? 1.0 : (d > 0 ? std::sinh(r) / r : std::sin(r) / r);
  return W * shape / std::cyl_bessel_i(0.0, beta);
}

}  // namespace

// View v of sino filtered as the exact engine filters it (its samples 0 .. nx-1 of the circular
// convolution of length P), then transformed over the period Q, times the interpolation's
// transfer function and the phase of the view's offset s (samples), into out (J waves). A view
// with a sample that is not finite gives zeros.
void Engine::State::Transforms(const float* sino, int v, int t, fftwf_complex* out,
                               double s) const {
  float* x = in.get() + static_cast<std::size_t>(t) * z.P;
  fftwf_complex* X = spectrum.get() + static_cast<std::size_t>(t) * SpectrumStride(z);
  const float* p = sino + static_cast<std::size_t>(v) * z.N;
  // A sample is not finite when its exponent bits are all set; an integer test the compiler can
  // run on several samples at once.
  std::uint32_t bad = 0;
  for (int i = 0; i < z.N; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, p + i, sizeof bits);
    bad |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
    x[i] = p[i];
  }
  if (bad != 0) {
    std::memset(out, 0, sizeof(fftwf_complex) * static_cast<std::size_t>(z.J));
    return;
  }
  std::fill(x + z.N, x + z.P, 0.0f);
  fftwf_execute_dft_r2c(r2c, x, X);
  for (int j = 0; j <= z.L; ++j) {
    const double xr = X[j][0], xi = X[j][1];
    X[j][0] = static_cast<float>(xr * Hr[j] - xi * Hi[j]);
    X[j][1] = static_cast<float>(xr * Hi[j] + xi * Hr[j]);
  }
  fftwf_execute_dft_c2r(c2r, X, x);
  std::fill(x + z.N, x + z.Q, 0.0f);  // the exact engine keeps samples 0 .. nx-1 only
  fftwf_execute_dft_r2c(series, x, X);

  // The phase e^(2 pi i j s / Q) in double, by rotation in kLanes independent chains (one
  // chain's products wait on each other; several fill the pipeline): lane k holds wave j0 + k
  // and steps kLanes waves at a time. The products written out (the library's complex product
  // checks for infinities on every call).
  constexpr int kLanes = 8;
  const double w = 2.0 * kPi * s / z.Q;
  const double sr = std::cos(kLanes * w), si = std::sin(kLanes * w);
  double pr[kLanes], pi[kLanes];
  for (int k = 0; k < kLanes; ++k) {
    pr[k] = std::cos(k * w);
    pi[k] = std::sin(k * w);
  }
  const int half = z.Q / 2;
  // The series is Q-periodic and conjugate-symmetric: wave j is X[j mod Q] or its mirror.
  auto value = [&](int j, double* xr, double* xi) {
    const int jm = j < z.Q ? j : j - z.Q;
    if (jm <= half) {
      *xr = X[jm][0];
      *xi = X[jm][1];
    } else {
      *xr = X[z.Q - jm][0];
      *xi = -X[z.Q - jm][1];
    }
  };
  for (int j0 = 0; j0 < z.J; j0 += kLanes) {
    const int n = std::min(kLanes, z.J - j0);
    for (int k = 0; k < n; ++k) {
      double xr, xi;
      value(j0 + k, &xr, &xi);
      const double c = C[static_cast<std::size_t>(j0) + static_cast<std::size_t>(k)];
      out[j0 + k][0] = static_cast<float>(c * (xr * pr[k] - xi * pi[k]));
      out[j0 + k][1] = static_cast<float>(c * (xr * pi[k] + xi * pr[k]));
    }
    for (int k = 0; k < kLanes; ++k) {
      const double nr = pr[k] * sr - pi[k] * si;
      pi[k] = pr[k] * si + pi[k] * sr;
      pr[k] = nr;
    }
  }
}

// View v's geometry and waves, on worker t's buffers.
void Engine::State::Spectra(const float* sinoA, const float* sinoB, double r0, double t0, int v,
                            int t) {
  const std::int64_t V = static_cast<std::int64_t>(std::floor((r0 - 1.0) * kFixed + 0.5));
  const double dt = kPi / z.M;
  const double theta = v * dt + t0;
  const auto sn = static_cast<std::int64_t>(std::floor(kFixed * std::sin(theta) + 0.5));
  const auto cs = static_cast<std::int64_t>(std::floor(kFixed * std::cos(theta) + 0.5));
  const std::int64_t offset = ((sn - cs) * (z.N - 1) + 1) / 2 - V;
  // Detector position of pixel (c0 + x', c0 + y'): (x' cs - y' sn) / 2^18 + s.
  const double s = static_cast<double>(offset + c0 * (cs - sn)) / kFixed - 1.0 - 255.5 / kFixed;
  const double unit = static_cast<double>(z.G) / z.Q;
  kx[v] = unit * static_cast<double>(cs) / kFixed;
  ky[v] = -unit * static_cast<double>(sn) / kFixed;
  const std::size_t row = static_cast<std::size_t>(v) * z.JS;
  Transforms(sinoA, v, t, A.get() + row, s);
  if (sinoB) Transforms(sinoB, v, t, B.get() + row, s);
}

void Engine::State::Spread(bool pair, int r0, int r1) const {
  SpreadJob job;
  job.grid = grid.get();
  job.rowFloats = 2 * static_cast<std::size_t>(z.GS);
  job.views = z.M;
  job.waves = z.J;
  job.half = z.Q / 2;
  job.waveStride = static_cast<std::size_t>(z.JS);
  job.A = reinterpret_cast<const float*>(A.get());
  job.B = pair ? reinterpret_cast<const float*>(B.get()) : nullptr;
  job.kx = kx.data();
  job.ky = ky.data();
  job.G = z.G;
  job.pad = kPad;
  job.width = z.W;
  job.table = table.data();
  job.steps = z.S;
  job.r0 = r0;
  job.r1 = r1;
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    SpreadAVX2(job);
  else
    SpreadPlain(job);
}

void Engine::State::Run(const float* sinoA, const float* sinoB, double dr, double r0, double t0,
                        float* outA, float* outB) {
  int v1 = 0, v2 = -1;
  ReconstructionCircle(z.N, r0, &v1, &v2, H0.data(), dH.data());
  // A start angle that is not a number places no view: the slice stays 0, as the exact engine's.
  const bool none = v1 > v2 || !std::isfinite(t0);
  const std::size_t n = static_cast<std::size_t>(z.N);
  if (none) {
    for (float* out : {outA, outB})
      if (out != nullptr) std::fill(out, out + n * n, 0.0f);
    return;
  }
  const bool pair = sinoB != nullptr;
  Team team(z.K);
  team.Run([&](Team::Worker& w) { Stages(w, pair, sinoA, sinoB, dr, r0, t0, v1, v2, outA, outB); });
}

// The stages of Run on worker w.
void Engine::State::Stages(Team::Worker& w, bool pair, const float* sinoA, const float* sinoB,
                           double dr, double r0, double t0, int v1, int v2, float* outA,
                           float* outB) {
  const std::size_t n = static_cast<std::size_t>(z.N);
  w.Claim(z.M, [&](int t, int v) { Spectra(sinoA, sinoB, r0, t0, v, t); });

  // Rows of the padded grid in bands, each zeroed and filled by one worker (a wave across two
  // bands is visited by both, each adding its own rows). One slice's worker visits only the waves
  // that reach its band, so the bands are small (kBand rows); a pair's visits every wave, so
  // there is one band per worker.
  const int band = pair ? (z.GS + z.K - 1) / z.K : kBand;
  w.Claim((z.GS + band - 1) / band, [&](int, int b) {
    const int rb0 = b * band;
    const int rb1 = std::min(z.GS, rb0 + band);
    if (pair || lo == 0) {
      std::memset(Row(rb0), 0, 2 * sizeof(float) * static_cast<std::size_t>(rb1 - rb0) * z.GS);
    } else {
      // One slice of the baseband reaches only the columns from lo on, and the padding that
      // folds onto columns 0 .. kPad-1; the rest of each row is never read.
      for (int r = rb0; r < rb1; ++r) {
        std::memset(Row(r), 0, 2 * sizeof(float) * 2 * kPad);
        std::memset(Row(r) + 2 * (kPad + lo), 0,
                    2 * sizeof(float) * static_cast<std::size_t>(z.GS - kPad - lo));
      }
    }
    Spread(pair, rb0, rb1);
  });

  // The padding rows onto the periodic grid, each onto a row of its own.
  const std::size_t rowFloats = 2 * static_cast<std::size_t>(z.GS);
  w.Claim(2 * kPad, [&](int, int i) {
    const int r = i < kPad ? i : z.G + i;
    const float* from = Row(r);
    float* to = Row(r < kPad ? r + z.G : r - z.G);
    for (std::size_t c = 0; c < rowFloats; ++c) to[c] += from[c];
  });
  if (pair)
    FullTransform(w);
  else
    HalfTransform(w, v1, v2);

  // Division by phi's transform, the scale, and the circle, in one pass over the slices' rows:
  // the pixels outside the circle are 0. One slice's grid held twice its waves and gave the slice
  // as the real part of its transform: the half plane's sum counts each wave twice again, hence
  // the half.
  const double scale = kPi / (z.M * dr) * (pair ? 1.0 : 0.5);
  w.Claim(z.N, [&](int, int y) {
    for (float* out : {outA, outB}) {
      if (out == nullptr) continue;
      float* row = out + static_cast<std::size_t>(y) * n;
      if (y < v1 || y > v2) {
        std::fill(row, row + n, 0.0f);
      } else {
        std::fill(row, row + H0[y], 0.0f);
        std::fill(row + H0[y] + dH[y] + 1, row + n, 0.0f);
      }
    }
    if (y < v1 || y > v2) return;
    const int yr = y >= c0 ? y - c0 : y - c0 + z.G;
    const float* row = Row(kPad + yr) + 2 * kPad;
    const double fy = scale * deap[static_cast<std::size_t>(y)];
    float* a = outA + static_cast<std::size_t>(y) * z.N;
    float* b = outB ? outB + static_cast<std::size_t>(y) * z.N : nullptr;
    // Column of pixel x: x - c0, negative ones from the grid's far end; in two runs, left and
    // right of c0, each of consecutive columns.
    const int xa = H0[y], xb = H0[y] + dH[y] + 1;
    for (const auto [x0, x1, shift] : {std::array<int, 3>{xa, std::min(xb, c0), z.G - c0},
                                       std::array<int, 3>{std::max(xa, c0), xb, -c0}}) {
      if (b) {
        for (int x = x0; x < x1; ++x) {
          const double f = fy * deap[static_cast<std::size_t>(x)];
          a[x] = static_cast<float>(row[2 * (x + shift)] * f);
          b[x] = static_cast<float>(row[2 * (x + shift) + 1] * f);
        }
      } else {
        // The half plane's columns are not centred: no alternating sign across the row.
        const float* r = row + shift;
        for (int x = x0; x < x1; ++x)
          a[x] = static_cast<float>(r[x] * (fy * halfDeap[static_cast<std::size_t>(x)]));
      }
    }
  });
}

// Adds the padding columns of row r onto its periodic cells.
void Engine::State::FoldColumns(int r) const {
  float* row = Row(r);
  for (int c = 0; c < 2 * kPad; c += 2) {
    row[c + 2 * z.G] += row[c];
    row[c + 1 + 2 * z.G] += row[c + 1];
  }
  for (int c = 2 * (kPad + z.G); c < 2 * z.GS; c += 2) {
    row[c - 2 * z.G] += row[c];
    row[c + 1 - 2 * z.G] += row[c + 1];
  }
}

// A pair: the complex grid's 2-D transform, every row, then the columns the slices need.
void Engine::State::FullTransform(Team::Worker& w) {
  const int batches = z.G / kBatch;
  w.Claim(batches, [&](int, int b) {
    for (int r = kPad + b * kBatch; r < kPad + (b + 1) * kBatch; ++r) FoldColumns(r);
    auto* p = reinterpret_cast<fftwf_complex*>(Row(kPad + b * kBatch) + 2 * kPad);
    fftwf_execute_dft(rows, p, p);
  });
  w.Claim(static_cast<int>(columns.size()), [&](int, int i) {
    auto* p = reinterpret_cast<fftwf_complex*>(Row(kPad) +
                                               2 * (kPad + columns[static_cast<std::size_t>(i)]));
    fftwf_execute_dft(cols, p, p);
  });
}

// One slice: its grid S (centred, cell G/2 the zero frequency) gives the slice as the real part
// of its transform, which is the transform of S(k) + conj(S(-k)), a grid symmetric enough for a
// real-valued transform at half the cost. That sum's half plane of non-negative column
// frequencies is written at the start of each row (frequency n in column n), then transformed
// down its columns and along the rows the slice needs. Every slice takes this path alone, so a
// slice's bytes depend on its own sinogram only.
void Engine::State::HalfTransform(Team::Worker& w, int v1, int v2) {
  const int G = z.G, half = G / 2;
  std::vector<float> a(2 * static_cast<std::size_t>(G)), b(a.size());
  w.Claim(half + 1, [&](int, int i) {
    const int m = i == 0 ? 0 : G - i;  // the row of the opposite frequency
    FoldColumns(kPad + i);
    if (m != i) FoldColumns(kPad + m);
    float* ri = Row(kPad + i) + 2 * kPad;
    float* rm = Row(kPad + m) + 2 * kPad;
    std::copy(ri, ri + 2 * G, a.begin());
    std::copy(rm, rm + 2 * G, b.begin());
    for (int n = 0; n <= half; ++n) {
      const std::size_t c = 2 * static_cast<std::size_t>(n == half ? 0 : half + n);
      const int mirror = half - n;
      if (mirror >= kPad && mirror < lo) {  // a column no wave reaches
        ri[2 * n] = a[c];
        ri[2 * n + 1] = a[c + 1];
        rm[2 * n] = b[c];
        rm[2 * n + 1] = b[c + 1];
        continue;
      }
      const std::size_t o = 2 * static_cast<std::size_t>(mirror);
      ri[2 * n] = a[c] + b[o];
      ri[2 * n + 1] = a[c + 1] - b[o + 1];
      rm[2 * n] = b[c] + a[o];
      rm[2 * n + 1] = b[c + 1] - a[o + 1];
    }
  });
  const int batches = half / kHalfBatch;
  w.Claim(batches + 1, [&](int, int k) {
    auto* p = reinterpret_cast<fftwf_complex*>(Row(kPad) + 2 * (kPad + k * kHalfBatch));
    fftwf_execute_dft(k < batches ? halfcols : lastcol, p, p);
  });
  w.Claim(v2 - v1 + 1, [&](int, int i) {
    const int y = v1 + i;
    const int yr = y >= c0 ? y - c0 : y - c0 + G;
    float* p = Row(kPad + yr) + 2 * kPad;
    fftwf_execute_dft_c2r(halfrow, reinterpret_cast<fftwf_complex*>(p), p);
  });
}

Engine::Engine(std::unique_ptr<State> state) : s_(std::move(state)) {}
Engine::~Engine() = default;

void Engine::Reconstruct(const float* sino, double dr, double r0, double t0, float* out) {
  s_->Run(sino, nullptr, dr, r0, t0, out, nullptr);
}
void Engine::ReconstructPair(const float* sinoA, const float* sinoB, double dr, double r0,
                             double t0, float* outA, float* outB) {
  s_->Run(sinoA, sinoB, dr, r0, t0, outA, outB);
}
int Engine::Width() const { return s_->z.N; }
int Engine::Views() const { return s_->z.M; }
int Engine::GridSize() const { return s_->z.G; }

bool Takes(int nx, int M, int threads) { return InRange(nx, M, threads, Settings{}); }

std::uint64_t FourierBytes(int nx, int M, int threads, Settings settings) {
  if (!InRange(nx, M, threads, settings)) return 0;
  if (settings.images == 0) settings.images = 2;  // the larger of the kernels' choices
  const Sizes z = MakeSizes(nx, M, threads, settings);
  const std::uint64_t K = static_cast<std::uint64_t>(z.K), JS = static_cast<std::uint64_t>(z.JS);
  const std::uint64_t GS = static_cast<std::uint64_t>(z.GS);
  // FFTW's plans and tables, and the workers' stacks and heaps: measured at 2 to 6 MiB.
  const std::uint64_t allowance = 6u << 20;
  return allowance + K * static_cast<std::uint64_t>(z.P) * 4 + K * SpectrumStride(z) * 8 +
         2 * static_cast<std::uint64_t>(M) * JS * 8 + GS * GS * 8 +
         static_cast<std::uint64_t>(z.L + 1) * 16 + static_cast<std::uint64_t>(z.J) * 8 +
         (static_cast<std::uint64_t>(z.S) + 1) * static_cast<std::uint64_t>(z.W) * 4 +
         static_cast<std::uint64_t>(nx) * (8 + 8 + 4 + 4) + static_cast<std::uint64_t>(M) * 17;
}

int Images(double (*h)(int), int nx) {
  const int L = HalfLength(std::max(nx, 2));
  double top = 0, nyquist = 0;
  for (int j = 0; j <= 60; ++j) {  // the gain at frequencies from 0 to 15/16 of Nyquist
    double re = 0, im = 0;
    for (int d = -L; d < L; ++d) {
      const double a = -kPi * j * d / 64.0;
      re += h(d) * std::cos(a);
      im += h(d) * std::sin(a);
    }
    const double gain = std::hypot(re, im);
    top = std::max(top, gain);
    if (j == 60) nyquist = gain;  // an odd kernel's gain is 0 at the Nyquist frequency itself
  }
  return nyquist > 0.25 * top ? 2 : 1;
}

std::unique_ptr<Engine> MakeEngine(int nx, int M, double (*h)(int), int threads,
                                   Settings settings) {
  if (!InRange(nx, M, threads, settings) || h == nullptr) return nullptr;
  if (settings.images == 0) settings.images = Images(h, nx);
  auto s = std::make_unique<Engine::State>();
  Sizes& z = s->z;
  z = MakeSizes(nx, M, threads, settings);
  s->c0 = nx / 2;
  const std::size_t K = static_cast<std::size_t>(z.K), JS = static_cast<std::size_t>(z.JS);
  const std::size_t GS = static_cast<std::size_t>(z.GS);
  bool ok = s->in.Allocate(K * static_cast<std::size_t>(z.P)) &&
            s->spectrum.Allocate(K * SpectrumStride(z)) &&
            s->A.Allocate(static_cast<std::size_t>(M) * JS) &&
            s->B.Allocate(static_cast<std::size_t>(M) * JS) && s->grid.Allocate(2 * GS * GS);
  if (!ok) return nullptr;
  // Every cell defined once: the columns a slice never reaches are read (never used) by the
  // folds of the padding.
  std::memset(s->grid.get(), 0, 2 * sizeof(float) * GS * GS);
  // The baseband's waves reach column G/2 - W/2 at the least (mirrored to non-negative
  // frequencies); a column more for the rounding.
  if (settings.images == 1 && z.G / 2 - z.W - 1 > kPad) s->lo = z.G / 2 - z.W - 1;
  try {
    s->C.resize(static_cast<std::size_t>(z.J));
    s->Hr.resize(static_cast<std::size_t>(z.L) + 1);
    s->Hi.resize(static_cast<std::size_t>(z.L) + 1);
    s->table.resize(static_cast<std::size_t>(z.S + 1) * static_cast<std::size_t>(z.W));
    s->deap.resize(static_cast<std::size_t>(nx));
    s->halfDeap.resize(static_cast<std::size_t>(nx));
    s->kx.resize(static_cast<std::size_t>(M));
    s->ky.resize(static_cast<std::size_t>(M));
    s->H0.resize(static_cast<std::size_t>(nx));
    s->dH.resize(static_cast<std::size_t>(nx));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }

  // The kernel's spectrum, the exact engine's kernel table h(-L) .. h(L-1) taken circularly.
  {
    std::vector<double> taps(static_cast<std::size_t>(z.P));
    std::vector<fftw_complex> H(static_cast<std::size_t>(z.L + 1));
    for (int d = -z.L; d < z.L; ++d) taps[static_cast<std::size_t>((d + z.P) % z.P)] = h(d);
    const std::unique_lock<std::mutex> lock = HoldPlanner();
    fftw_plan plan = fftw_plan_dft_r2c_1d(z.P, taps.data(), H.data(), FFTW_ESTIMATE);
    if (plan == nullptr) return nullptr;
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    for (int j = 0; j <= z.L; ++j) {  // with the 1 / P of the inverse transform
      s->Hr[static_cast<std::size_t>(j)] = H[j][0] / z.P;
      s->Hi[static_cast<std::size_t>(j)] = H[j][1] / z.P;
    }
  }
  // The series of the interpolated view: sinc^2 of the detector frequency j / Q; the last wave
  // (the Nyquist frequency or an image's edge) shared half and half with its mirror.
  for (int j = 0; j < z.J; ++j) {
    const double nu = static_cast<double>(j) / z.Q;
    const double sinc = j == 0 ? 1.0 : std::sin(kPi * nu) / (kPi * nu);
    const double weight = j == z.J - 1 ? 0.5 : 1.0;
    s->C[static_cast<std::size_t>(j)] = sinc * sinc * weight / z.Q;
  }
  // The gridding kernel and its transform (Beatty's width rule for the Kaiser-Bessel shape).
  const double W = z.W, sigma = static_cast<double>(z.G) / nx;
  const double b2 = (W / sigma) * (W / sigma) * (sigma - 0.5) * (sigma - 0.5) - 0.8;
  s->beta = kPi * std::sqrt(std::max(b2, 1.0));
  for (int q = 0; q <= z.S; ++q)
    for (int b = 0; b < z.W; ++b)
      s->table[static_cast<std::size_t>(q) * static_cast<std::size_t>(z.W) +
               static_cast<std::size_t>(b)] =
          static_cast<float>(KaiserBessel(b + static_cast<double>(q) / z.S - 0.5 * W, W, s->beta));
  for (int x = 0; x < nx; ++x) {
    const int xp = x - s->c0;
    const double sign = (xp % 2 == 0) ? 1.0 : -1.0;
    s->deap[static_cast<std::size_t>(x)] =
        sign / KernelTransform(static_cast<double>(xp) / z.G, z.W, s->beta);
    s->halfDeap[static_cast<std::size_t>(x)] = sign * s->deap[static_cast<std::size_t>(x)];
  }
  // Column batches covering x' mod G for x' in -c0 .. nx-1-c0.
  const int hi = nx - s->c0, lo = s->c0;
  for (int c = 0; c < hi; c += kBatch) s->columns.push_back(c);
  for (int c = (z.G - lo) / kBatch * kBatch; c < z.G; c += kBatch)
    if (c >= (hi + kBatch - 1) / kBatch * kBatch) s->columns.push_back(c);

  {
    const std::unique_lock<std::mutex> lock = HoldPlanner();
    const int n[1] = {z.G};
    auto* g = reinterpret_cast<fftwf_complex*>(s->Row(kPad) + 2 * kPad);
    s->r2c = fftwf_plan_dft_r2c_1d(z.P, s->in.get(), s->spectrum.get(), FFTW_ESTIMATE);
    s->c2r = fftwf_plan_dft_c2r_1d(z.P, s->spectrum.get(), s->in.get(), FFTW_ESTIMATE);
    s->series = fftwf_plan_dft_r2c_1d(z.Q, s->in.get(), s->spectrum.get(), FFTW_ESTIMATE);
    s->rows = fftwf_plan_many_dft(1, n, kBatch, g, nullptr, 1, z.GS, g, nullptr, 1, z.GS,
                                  FFTW_BACKWARD, FFTW_ESTIMATE);
    s->cols = fftwf_plan_many_dft(1, n, kBatch, g, nullptr, z.GS, 1, g, nullptr, z.GS, 1,
                                  FFTW_BACKWARD, FFTW_ESTIMATE);
    s->halfcols = fftwf_plan_many_dft(1, n, kHalfBatch, g, nullptr, z.GS, 1, g, nullptr, z.GS, 1,
                                      FFTW_BACKWARD, FFTW_ESTIMATE);
    s->lastcol = fftwf_plan_many_dft(1, n, 1, g, nullptr, z.GS, 1, g, nullptr, z.GS, 1,
                                     FFTW_BACKWARD, FFTW_ESTIMATE);
    s->halfrow = fftwf_plan_dft_c2r_1d(z.G, g, reinterpret_cast<float*>(g), FFTW_ESTIMATE);
  }
  if (!s->r2c || !s->c2r || !s->series || !s->rows || !s->cols || !s->halfcols || !s->lastcol ||
      !s->halfrow)
    return nullptr;
  return std::unique_ptr<Engine>(new Engine(std::move(s)));
}

}  // namespace fourier
