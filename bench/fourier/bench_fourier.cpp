// bench_fourier: the Fourier engine beside the exact engine on a phantom slice.
//   compare WIDTH VIEWS  (default: both 1024 and 2048 wide, 1800 views)
//     per engine: seconds per added slice (median of three rounds, the engines taking turns; the
//     Fourier engine alone and as a pair on one grid), relative L2 over the reconstruction
//     circle and largest difference against the exact engine, RMSE against the phantom's truth, and the peak memory each adds to the
//     process (VmHWM after resetting it) beside its estimate (CBPBytes, FourierBytes).
//   settings WIDTH VIEWS [SIGMA:WIDTH:STEPS:IMAGES...]
//     griddings (oversampling, kernel width, kernel table steps per cell, interpolation images;
//     a list of candidates by default) against accuracy and the time of one slice alone.
//   sweep WIDTH VIEWS... [axis=OFFSET]  (default: 512 wide, 128 256 512 768 views, axis 7.3)
//     per view count, as table rows: relative L2 and largest difference against the exact
//     engine (the axis OFFSET samples off the detector's middle), each engine's RMSE
//     against the phantom's truth, and each engine's edge width (10 % to 90 % of the rise across
//     the edge of a uniform disc, in pixels).
//   slices WIDTH VIEWS DIR
//     writes DIR/exact.tif, DIR/fourier.tif and DIR/difference.tif (Fourier minus exact) of the
//     phantom slice, and DIR/window: a grey window for the slices and one for the difference
//     (pictures.sh turns them into the pictures of docs/benchmarks.md).
// Workers: CBP_THREADS for the exact engine (default 2), the same count for the Fourier engine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "cbp_thread_int.h"
#include "fourier.h"
#include "phantom.h"
#include "sif_f_fast.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

// Processor seconds of the whole process (every thread), user and system.
double Cpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Resets the peak resident size of this process; returns the current size in bytes.
double ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}
double Peak() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}

// The axis's offset from the middle of the detector, in samples (sweep's axis=OFFSET).
double axisOffset = 7.3;

// The kernel of the exact engine this program is linked with: bench_fourier takes attenuation
// data and Chesler's kernel, bench_fourier_phase refraction-angle profiles (the line integrals'
// differences across each sample, up to a constant factor) and the refraction kernel.
#ifdef BENCH_REFRACTION
constexpr bool kRefraction = true;
#else
constexpr bool kRefraction = false;
#endif

// A body's sinogram sample: its chord through detector position u, or for refraction data the
// difference of the chords half a sample either side.
double Sample(const phantom::Body& body, double u, double z, double t) {
  if (kRefraction) return phantom::Chord(body, u + 0.5, z, t) - phantom::Chord(body, u - 0.5, z, t);
  return phantom::Chord(body, u, z, t);
}

struct Data {
  int nx, M;
  double rc;
  phantom::Scan scan;
  std::vector<phantom::Body> bodies;
  std::vector<float> sinoA, sinoB, truth;
};

// Line integrals of the default phantom at two heights (or their refraction-angle profiles), the
// axis axisOffset samples off the middle.
Data MakeData(int nx, int M) {
  Data d;
  d.nx = nx;
  d.M = M;
  d.rc = (nx - 1) / 2.0 + axisOffset;
  d.scan.width = nx;
  d.scan.height = 64;
  d.scan.views = M;
  d.scan.rc = d.rc;
  d.scan.sub = 2;
  if (!phantom::MakePhantom("default", d.scan, 0, &d.bodies)) std::exit(1);
  const int sliceA = 32, sliceB = 20;
  const double zA = phantom::SliceHeight(d.scan, sliceA), zB = phantom::SliceHeight(d.scan, sliceB);
  d.sinoA.resize(static_cast<std::size_t>(nx) * M);
  d.sinoB.resize(d.sinoA.size());
  for (int v = 0; v < M; ++v) {
    const double t = phantom::ViewAngle(d.scan, v);
    for (int i = 0; i < nx; ++i) {
      double a = 0, b = 0;
      for (const phantom::Body& body : d.bodies) {
        a += body.value * Sample(body, i - d.rc, zA, t);
        b += body.value * Sample(body, i - d.rc, zB, t);
      }
      d.sinoA[static_cast<std::size_t>(v) * nx + i] = static_cast<float>(a);
      d.sinoB[static_cast<std::size_t>(v) * nx + i] = static_cast<float>(b);
    }
  }
  d.truth = phantom::TruthSlice(d.scan, d.bodies, sliceA);
  return d;
}

// The truth as the refraction data give it: scaled by the factor that fits the exact engine's
// slice best over the reconstruction circle (the profiles hold the slice up to a constant).
void ScaleTruth(Data* d, const float* exact) {
  if (!kRefraction) return;
  std::vector<int> H0(static_cast<std::size_t>(d->nx)), dH(H0.size());
  int v1 = 0, v2 = -1;
  ReconstructionCircle(d->nx, -d->rc, &v1, &v2, H0.data(), dH.data());
  double et = 0, tt = 0;
  for (int y = v1; y <= v2; ++y)
    for (int x = H0[y]; x <= H0[y] + dH[y]; ++x) {
      const std::size_t c = static_cast<std::size_t>(y) * d->nx + x;
      et += static_cast<double>(exact[c]) * d->truth[c];
      tt += static_cast<double>(d->truth[c]) * d->truth[c];
    }
  const double a = tt > 0 ? et / tt : 1.0;
  for (float& t : d->truth) t = static_cast<float>(a * t);
}

struct Errors {
  double relL2 = 0, maxRel = 0;
};

// Over the reconstruction circle.
Errors Compare(const Data& d, const float* f, const float* e) {
  std::vector<int> H0(static_cast<std::size_t>(d.nx)), dH(H0.size());
  int v1 = 0, v2 = -1;
  ReconstructionCircle(d.nx, -d.rc, &v1, &v2, H0.data(), dH.data());
  double d2 = 0, e2 = 0, dmax = 0, emax = 0;
  for (int y = v1; y <= v2; ++y)
    for (int x = H0[y]; x <= H0[y] + dH[y]; ++x) {
      const std::size_t c = static_cast<std::size_t>(y) * d.nx + x;
      const double diff = static_cast<double>(f[c]) - e[c];
      d2 += diff * diff;
      e2 += static_cast<double>(e[c]) * e[c];
      dmax = std::max(dmax, std::fabs(diff));
      emax = std::max(emax, std::fabs(static_cast<double>(e[c])));
    }
  return {std::sqrt(d2 / e2), dmax / emax};
}

double Rmse(const Data& d, const float* f) {
  std::vector<int> H0(static_cast<std::size_t>(d.nx)), dH(H0.size());
  int v1 = 0, v2 = -1;
  ReconstructionCircle(d.nx, -d.rc, &v1, &v2, H0.data(), dH.data());
  double s = 0;
  std::size_t n = 0;
  for (int y = v1; y <= v2; ++y)
    for (int x = H0[y]; x <= H0[y] + dH[y]; ++x, ++n) {
      const std::size_t c = static_cast<std::size_t>(y) * d.nx + x;
      const double diff = static_cast<double>(f[c]) - d.truth[c];
      s += diff * diff;
    }
  return std::sqrt(s / static_cast<double>(n));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine's load averages (1, 5 and 15 minutes), for reading the times.
std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int Workers() {
  const char* text = std::getenv("CBP_THREADS");
  return text ? std::max(1, std::atoi(text)) : 2;
}

void Compare(int nx, int M) {
  Data d = MakeData(nx, M);
  const std::size_t cells = static_cast<std::size_t>(nx) * nx;
  const int K = Workers();
  const double MiB = 1024.0 * 1024.0;

  // Peak memory of each engine alone: the exact engine as dravik runs it (its own sinogram and
  // worker slices); the Fourier engine's own blocks plus the slices it writes (the caller's
  // sinograms are counted from their size below).
  double base = ResetPeak();
  FloatImage* p = InitCBP(nx, M);
  if (p == nullptr) std::exit(1);
  std::memcpy(p->data(), d.sinoA.data(), cells / nx * M * sizeof(float));
  std::vector<float> exact(cells);
  {
    const FloatImage& s = CBP(1.0, -d.rc, 0.0);
    std::memcpy(exact.data(), s.data(), cells * sizeof(float));
  }
  const double peakExact = Peak() - base;
  ScaleTruth(&d, exact.data());
  base = ResetPeak();
  std::vector<float> single(cells), pairA(cells), pairB(cells);
  std::fill(single.begin(), single.end(), 0.0f);
  auto engine = fourier::MakeEngine(nx, M, CBPKernel, K);
  if (!engine) std::exit(1);
  engine->ReconstructPair(d.sinoA.data(), d.sinoB.data(), 1.0, -d.rc, 0.0, pairA.data(),
                          pairB.data());
  const double sino = static_cast<double>(cells / nx * M * sizeof(float));
  const double peakSingle = Peak() - base + sino;

  // Time per slice, the engines taking turns so that both meet the same load (the machine is
  // shared): three rounds of exact, alone, paired; the median of each.
  constexpr int kRounds = 3;
  std::vector<double> tExact, cExact, tSingle, cSingle, tPair, cPair;
  for (int r = 0; r < kRounds; ++r) {
    auto t = Clock::now();
    double c = Cpu();
    CBP(1.0, -d.rc, 0.0);
    tExact.push_back(Seconds(t));
    cExact.push_back(Cpu() - c);
    t = Clock::now();
    c = Cpu();
    engine->Reconstruct(d.sinoA.data(), 1.0, -d.rc, 0.0, single.data());
    tSingle.push_back(Seconds(t));
    cSingle.push_back(Cpu() - c);
    t = Clock::now();
    c = Cpu();
    engine->ReconstructPair(d.sinoA.data(), d.sinoB.data(), 1.0, -d.rc, 0.0, pairA.data(),
                            pairB.data());
    tPair.push_back(Seconds(t) / 2);
    cPair.push_back((Cpu() - c) / 2);
  }
  TermCBP();
  const Errors e1 = Compare(d, single.data(), exact.data());
  const Errors e2 = Compare(d, pairA.data(), exact.data());
  const double rExact = Rmse(d, exact.data()), rSingle = Rmse(d, single.data());

  std::printf("width %d, %d views, %d workers, axis at %.1f, grid %d, load %s\n", nx, M, K, d.rc,
              engine->GridSize(), Load().c_str());
  std::printf("  exact:   %.3f s per slice (processor %.3f s), RMSE vs truth %.6g, peak %.1f MiB "
              "(estimate %.1f)\n",
              Median(tExact), Median(cExact), rExact, peakExact / MiB, static_cast<double>(CBPBytes(nx, M, K)) / MiB);
  std::printf("  fourier: %.3f s per slice alone (%.2fx), %.3f s per slice paired (%.2fx)\n",
              Median(tSingle), Median(tExact) / Median(tSingle), Median(tPair),
              Median(tExact) / Median(tPair));
  std::printf("           processor %.3f s alone (%.2fx), %.3f s paired (%.2fx)\n",
              Median(cSingle), Median(cExact) / Median(cSingle), Median(cPair),
              Median(cExact) / Median(cPair));
  std::printf("           rel L2 vs exact %.4f %% (paired %.4f %%), max %.4f %% of the largest\n",
              100 * e1.relL2, 100 * e2.relL2, 100 * e1.maxRel);
  std::printf("           RMSE vs truth %.6g (%.2f %% of the exact engine's)\n", rSingle,
              100 * rSingle / rExact);
  fourier::Settings used;
  used.images = fourier::Images(CBPKernel, nx);
  std::printf("           peak %.1f MiB with two sinograms and three slices (estimate %.1f + "
              "%.1f), %.2fx the exact engine's; per slice of a pair %.2fx\n",
              (peakSingle + sino) / MiB,
              static_cast<double>(fourier::FourierBytes(nx, M, K, used)) / MiB,
              (2 * sino + 12.0 * static_cast<double>(cells)) / MiB, (peakSingle + sino) / peakExact,
              (peakSingle + sino) / 2 / peakExact);
  std::fflush(stdout);
}

// A uniform disc of value 1, its centre a few pixels off the middle, and its sinogram with the
// axis where MakeData puts it.
struct Disc {
  double px, py, radius;  // centre and radius in pixels of the slice
  std::vector<float> sino;
};

Disc MakeDisc(const Data& d) {
  phantom::Body body;
  body.shape = phantom::Shape::Cylinder;
  body.x = 3.7;
  body.y = -2.1;
  body.a = body.b = 0.3 * d.nx;
  body.c = 1e6;
  body.value = 1;
  Disc disc;
  const double cx = (d.nx - 1) / 2.0;
  disc.px = cx + body.x;
  disc.py = cx + body.y;
  disc.radius = body.a;
  disc.sino.resize(static_cast<std::size_t>(d.nx) * d.M);
  for (int v = 0; v < d.M; ++v) {
    const double t = phantom::ViewAngle(d.scan, v);
    for (int i = 0; i < d.nx; ++i)
      disc.sino[static_cast<std::size_t>(v) * d.nx + i] =
          static_cast<float>(Sample(body, i - d.rc, 0, t));
  }
  return disc;
}

// The disc's edge profile: the mean of the pixels in bins of 0.1 pixel of distance from its
// centre, scaled so that the inside is 1 and the outside 0; the distance over which it falls
// from 90 % to 10 %.
double EdgeWidth(const Data& d, const Disc& disc, const float* f) {
  constexpr double kBin = 0.1, kReach = 16;
  const int bins = static_cast<int>(2 * kReach / kBin);
  std::vector<double> sum(static_cast<std::size_t>(bins)), count(sum.size());
  double in = 0, out = 0, nin = 0, nout = 0;
  std::vector<int> H0(static_cast<std::size_t>(d.nx)), dH(H0.size());
  int v1 = 0, v2 = -1;
  ReconstructionCircle(d.nx, -d.rc, &v1, &v2, H0.data(), dH.data());
  for (int y = v1; y <= v2; ++y)
    for (int x = H0[y]; x <= H0[y] + dH[y]; ++x) {
      const double u = std::hypot(x - disc.px, y - disc.py) - disc.radius;
      const double value = f[static_cast<std::size_t>(y) * d.nx + x];
      if (u > -kReach && u < -6) {
        in += value;
        ++nin;
      } else if (u > 6 && u < kReach) {
        out += value;
        ++nout;
      }
      const int b = static_cast<int>(std::floor((u + kReach) / kBin));
      if (b >= 0 && b < bins) {
        sum[static_cast<std::size_t>(b)] += value;
        count[static_cast<std::size_t>(b)] += 1;
      }
    }
  in /= nin;
  out /= nout;
  // The distance at which the profile first falls below level, going outwards from 6 pixels
  // inside the edge.
  auto crossing = [&](double level) {
    double u0 = 0, e0 = 1;
    for (int b = static_cast<int>((kReach - 6) / kBin); b < bins; ++b) {
      if (count[static_cast<std::size_t>(b)] == 0) continue;
      const double u = (b + 0.5) * kBin - kReach;
      const double e = (sum[static_cast<std::size_t>(b)] / count[static_cast<std::size_t>(b)] -
                        out) / (in - out);
      if (e < level) return e0 == e ? u : u0 + (u - u0) * (e0 - level) / (e0 - e);
      u0 = u;
      e0 = e;
    }
    return kReach;
  };
  return crossing(0.1) - crossing(0.9);
}

void Sweep(int nx, const std::vector<int>& views) {
  const int K = Workers();
  std::printf("width %d, axis %.1f samples off the middle, %s kernel, load %s\n", nx, axisOffset,
              kRefraction ? "refraction" : "Chesler", Load().c_str());
  std::printf("| views | rel L2 vs exact | max vs exact | RMSE vs truth, exact | "
              "RMSE, Fourier (%% of exact) | edge width, exact | edge width, Fourier |\n"
              "|---|---|---|---|---|---|---|\n");
  for (const int M : views) {
    Data d = MakeData(nx, M);
    const Disc disc = MakeDisc(d);
    const std::size_t cells = static_cast<std::size_t>(nx) * nx;
    const std::size_t samples = static_cast<std::size_t>(nx) * M;
    std::vector<float> exact(cells), exactDisc(cells), f(cells), fDisc(cells);
    FloatImage* p = InitCBP(nx, M);
    if (p == nullptr) std::exit(1);
    std::memcpy(p->data(), d.sinoA.data(), samples * sizeof(float));
    std::memcpy(exact.data(), CBP(1.0, -d.rc, 0.0).data(), cells * sizeof(float));
    std::memcpy(p->data(), disc.sino.data(), samples * sizeof(float));
    std::memcpy(exactDisc.data(), CBP(1.0, -d.rc, 0.0).data(), cells * sizeof(float));
    TermCBP();
    ScaleTruth(&d, exact.data());
    auto engine = fourier::MakeEngine(nx, M, CBPKernel, K);
    if (!engine) std::exit(1);
    engine->Reconstruct(d.sinoA.data(), 1.0, -d.rc, 0.0, f.data());
    engine->Reconstruct(disc.sino.data(), 1.0, -d.rc, 0.0, fDisc.data());
    const Errors e = Compare(d, f.data(), exact.data());
    const double rExact = Rmse(d, exact.data()), rFourier = Rmse(d, f.data());
    std::printf("| %d | %.3f %% | %.3f %% | %.4g | %.4g (%.2f %%) | %.2f px | %.2f px |\n", M,
                100 * e.relL2, 100 * e.maxRel, rExact, rFourier, 100 * rFourier / rExact,
                EdgeWidth(d, disc, exactDisc.data()), EdgeWidth(d, disc, fDisc.data()));
    std::fflush(stdout);
  }
}

// The p-th fraction of the values over the reconstruction circle.
double Quantile(const Data& d, const std::vector<float>& f, double q) {
  std::vector<int> H0(static_cast<std::size_t>(d.nx)), dH(H0.size());
  int v1 = 0, v2 = -1;
  ReconstructionCircle(d.nx, -d.rc, &v1, &v2, H0.data(), dH.data());
  std::vector<float> inside;
  for (int y = v1; y <= v2; ++y)
    for (int x = H0[y]; x <= H0[y] + dH[y]; ++x)
      inside.push_back(f[static_cast<std::size_t>(y) * d.nx + x]);
  const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(inside.size() - 1));
  std::nth_element(inside.begin(), inside.begin() + k, inside.end());
  return inside[static_cast<std::size_t>(k)];
}

void Slices(int nx, int M, const std::string& dir) {
  const Data d = MakeData(nx, M);
  const std::size_t cells = static_cast<std::size_t>(nx) * nx;
  FloatImage* p = InitCBP(nx, M);
  if (p == nullptr) std::exit(1);
  std::memcpy(p->data(), d.sinoA.data(), static_cast<std::size_t>(nx) * M * sizeof(float));
  FloatImage exact, f, diff;
  exact.Allocate(nx, nx);
  f.Allocate(nx, nx);
  diff.Allocate(nx, nx);
  std::memcpy(exact.data(), CBP(1.0, -d.rc, 0.0).data(), cells * sizeof(float));
  TermCBP();
  auto engine = fourier::MakeEngine(nx, M, CBPKernel, Workers());
  if (!engine) std::exit(1);
  engine->Reconstruct(d.sinoA.data(), 1.0, -d.rc, 0.0, f.data());
  for (std::size_t c = 0; c < cells; ++c) diff.data()[c] = f.data()[c] - exact.data()[c];
  StoreImageFile_Float((dir + "/exact.tif").c_str(), exact, nullptr);
  StoreImageFile_Float((dir + "/fourier.tif").c_str(), f, nullptr);
  StoreImageFile_Float((dir + "/difference.tif").c_str(), diff, nullptr);
  // The slices from the smallest value to the 99.9th percentile over the circle; the difference
  // symmetric about 0, to 99 % of its absolute values.
  std::vector<float> magnitude(cells);
  for (std::size_t c = 0; c < cells; ++c) magnitude[c] = std::fabs(diff.data()[c]);
  const double high = Quantile(d, std::vector<float>(exact.data(), exact.data() + cells), 0.999);
  const double low = Quantile(d, std::vector<float>(exact.data(), exact.data() + cells), 0.0);
  const double spread = Quantile(d, magnitude, 0.99);
  std::FILE* w = std::fopen((dir + "/window").c_str(), "w");
  if (w == nullptr || std::fprintf(w, "%.6g %.6g %.6g %.6g\n", low, high, -spread, spread) < 0 ||
      std::fclose(w) != 0) {
    std::fprintf(stderr, "bench_fourier : %s/window not written.\n", dir.c_str());
    std::exit(1);
  }
}

struct Gridding {
  double sigma;
  int W, steps, images;
};

// Each gridding against the exact engine: accuracy, and the processor and wall time per slice
// alone (the fastest of three, single slices as a volume reconstructs them).
void Settings(int nx, int M, std::vector<Gridding> grids) {
  Data d = MakeData(nx, M);
  const std::size_t cells = static_cast<std::size_t>(nx) * nx;
  const int K = Workers();
  FloatImage* p = InitCBP(nx, M);
  if (p == nullptr) std::exit(1);
  std::memcpy(p->data(), d.sinoA.data(), cells / nx * M * sizeof(float));
  std::vector<float> exact(cells), f(cells);
  const FloatImage& s = CBP(1.0, -d.rc, 0.0);
  std::memcpy(exact.data(), s.data(), cells * sizeof(float));
  TermCBP();
  ScaleTruth(&d, exact.data());
  const double rExact = Rmse(d, exact.data());
  std::printf("width %d, %d views, %d workers, load %s\n"
              "oversampling, kernel width, table steps, images -> grid, rel L2 and max vs exact, "
              "RMSE vs truth (%% of exact), processor and wall seconds per slice alone\n",
              nx, M, K, Load().c_str());
  if (grids.empty())
    grids = {{1.25, 6, 2048, 1}, {1.125, 6, 2048, 1}, {1.125, 5, 2048, 1}, {1.125, 5, 512, 1},
             {1.17, 5, 512, 1},  {1.25, 5, 512, 1},   {1.25, 4, 512, 1},   {1.5, 4, 512, 1},
             {1.125, 4, 512, 1}, {1.125, 5, 256, 1},  {1.125, 6, 512, 1}};
  for (const Gridding& grid : grids) {
    fourier::Settings set;
    set.oversampling = grid.sigma;
    set.width = grid.W;
    set.steps = grid.steps;
    set.images = grid.images;
    auto engine = fourier::MakeEngine(nx, M, CBPKernel, K, set);
    if (!engine) std::exit(1);
    double wall = 1e9, cpu = 1e9;
    for (int r = 0; r < 3; ++r) {
      const auto t = Clock::now();
      const double c = Cpu();
      engine->Reconstruct(d.sinoA.data(), 1.0, -d.rc, 0.0, f.data());
      cpu = std::min(cpu, Cpu() - c);
      wall = std::min(wall, Seconds(t));
    }
    const Errors e = Compare(d, f.data(), exact.data());
    std::printf("  %.3f %2d %5d %d  grid %5d  rel L2 %.4f %%  max %.3f %%  RMSE %.2f %%  "
                "processor %.3f s  wall %.3f s\n",
                grid.sigma, grid.W, grid.steps, grid.images, engine->GridSize(), 100 * e.relL2,
                100 * e.maxRel, 100 * Rmse(d, f.data()) / rExact, cpu, wall);
    std::fflush(stdout);
  }
  std::printf("load %s\n", Load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "compare";
  const int nx = argc > 2 ? std::atoi(argv[2]) : 0;
  const int M = argc > 3 ? std::atoi(argv[3]) : 1800;
  if (mode == "settings") {
    // Further arguments: griddings as SIGMA:WIDTH:STEPS:IMAGES.
    std::vector<Gridding> grids;
    for (int k = 4; k < argc; ++k) {
      Gridding g{};
      if (std::sscanf(argv[k], "%lf:%d:%d:%d", &g.sigma, &g.W, &g.steps, &g.images) != 4) {
        std::fprintf(stderr, "bench_fourier : SIGMA:WIDTH:STEPS:IMAGES wanted, got %s\n",
                     argv[k]);
        return 1;
      }
      grids.push_back(g);
    }
    Settings(nx > 0 ? nx : 1024, M, grids);
  } else if (mode == "compare" && nx > 0) {
    Compare(nx, M);
  } else if (mode == "compare") {
    Compare(1024, 1800);
    Compare(2048, 1800);
  } else if (mode == "sweep") {
    std::vector<int> views;
    for (int k = 3; k < argc; ++k) {
      if (std::strncmp(argv[k], "axis=", 5) == 0)
        axisOffset = std::atof(argv[k] + 5);
      else
        views.push_back(std::atoi(argv[k]));
    }
    if (views.empty()) views = {128, 256, 512, 768};
    Sweep(nx > 0 ? nx : 512, views);
  } else if (mode == "slices" && nx > 1 && M > 0 && argc == 5) {
    Slices(nx, M, argv[4]);
  } else {
    std::fprintf(stderr, "usage: bench_fourier [compare WIDTH VIEWS | settings WIDTH VIEWS | "
                         "sweep WIDTH VIEWS... | slices WIDTH VIEWS DIR]\n");
    return 1;
  }
  return 0;
}
