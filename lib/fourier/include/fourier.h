// fourier: the Fourier-domain reconstruction of one slice, beside the exact engine
// (cbp_thread_int). It reads the same sinogram (M views of nx samples over 180 degrees) with the
// same kernel, detector interval, origin and start angle, fills the same reconstruction circle in
// the same orientation, and returns what the exact engine returns up to the gridding error and
// the exact engine's own fixed-point quantisation.
//
// How: each view's 1-D transform (length 2L, L the power of two not below nx, as the exact
// engine filters) is multiplied by the kernel's spectrum, by the transfer function of the linear
// interpolation the exact engine back-projects with (sinc^2 of the detector frequency) and by the
// phase of the view's position; the samples are spread onto an oversampled Cartesian grid with a
// separable Kaiser-Bessel kernel; one inverse 2-D FFT and the division by the kernel's transform
// give the slice. One slice takes the grid's real part only, so its 2-D transform runs over the
// half plane of non-negative frequencies (a real-valued transform at half the cost), and its
// bytes depend on its own sinogram alone: a volume's slices are the same whatever range or
// order they are reconstructed in. Two slices of one geometry may also share one complex grid
// (ReconstructPair), each slice then differing from its single reconstruction by float rounding.
// FFTs come from FFTW (single precision), planned once per engine without measuring, so that
// every run gives the same bytes.
//
// An engine holds its buffers and plans; one call at a time per engine. Worker threads are
// started and joined inside every call; a thread that cannot be started ends the program with
// "can not create fourier thread.".
#pragma once

#include <cstdint>
#include <memory>

namespace fourier {

// The gridding: oversampling of the grid against the slice width, and the kernel's width in
// grid cells. The defaults were chosen by measurement (docs/benchmarks.md).
// images: the frequency range spread, in detector Nyquist bands: 1 the baseband only, 2 and 3
// also the first images of the linear interpolation's spectrum, which the pixel grid aliases
// back; 0 chooses by the kernel (Images below).
// steps: kernel table entries per grid cell (the weights are looked up at the nearest one).
struct Settings {
  double oversampling = 1.25;
  int width = 5;
  int images = 0;
  int steps = 512;
};

// The images a kernel needs: 2 when its gain at 15/16 of the Nyquist frequency is above a
// quarter of its largest (the refraction kernels, flat up to there: without the first image the
// slice misses the exact engine's by some 0.9 %), else 1 (Chesler has fallen to 4 % there).
int Images(double (*h)(int), int nx);

class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // One slice from sino (M rows of nx floats) into out (nx rows of nx floats, row 0 first),
  // with the arguments of CBP: dr the detector interval (divisor of the result), r0 the position
  // of sample 0 relative to the axis in samples (-RC), t0 the angle of view 0 in radians.
  // Pixels outside the reconstruction circle are 0. A view holding a sample that is not a finite
  // number adds nothing.
  void Reconstruct(const float* sino, double dr, double r0, double t0, float* out);
  // Two slices of the same geometry on one grid: sinoA into outA, sinoB into outB.
  void ReconstructPair(const float* sinoA, const float* sinoB, double dr, double r0, double t0,
                       float* outA, float* outB);

  int Width() const;
  int Views() const;
  int GridSize() const;  // edge of the oversampled grid

  struct State;

 private:
  explicit Engine(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
  friend std::unique_ptr<Engine> MakeEngine(int, int, double (*)(int), int, Settings);
};

// Whether an engine takes slices of nx samples from M views on that many worker threads, and what
// to tell the user when not.
bool Takes(int nx, int M, int threads);
inline constexpr const char* kRangeText =
    "the Fourier engine takes 2 to 65536 samples per row, 1 to 1048576 views and 1 to 256 threads.";

// An engine for width nx, M views, kernel h (Chesler, DPC_R, ... sampled at unit spacing, as the
// exact engine takes it) and the given number of worker threads (at least 1). Null when nx or M
// is out of range (nx 2 .. 2^16, M 1 .. 2^20, width 3 .. 12, oversampling 1.05 .. 4, images
// 0 .. 3, steps 16 .. 65536) or the memory is not there.
std::unique_ptr<Engine> MakeEngine(int nx, int M, double (*h)(int), int threads,
                                   Settings settings = {});

// The bytes an engine takes (buffers, grid, tables, FFTW's plans, its workers), 0 when out of
// range; for planning a volume (images 0 counts as 2, the larger choice). Add the caller's
// sinograms and slices.
std::uint64_t FourierBytes(int nx, int M, int threads, Settings settings = {});

}  // namespace fourier
