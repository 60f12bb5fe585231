// cbp_detail: the pieces of the reconstruction engine below its public interface: the FFT
// convolution of one view and the back projection of a worker's views. cbp_thread_int drives
// them; the engine's tests and benchmarks call them directly.
//
// This header is included by the translation units compiled for wider instruction sets, so it
// declares plain types and functions only and pulls in no inline library code: an inline
// function emitted by such a unit could be picked by the linker for the whole program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cbp {

// ---- Filtering -------------------------------------------------------------------------------

struct Complex {
  double re, im;
};

// L: the smallest power of two not less than the detector width nx (nx >= 1); the transform
// length is 2L.
int HalfLength(int nx);

// E[k] = (cos(k*pi/n), sin(k*pi/n)) for k = 0 .. n-1.
void MakeTwiddles(int n, Complex* E);

// In-place radix-2 transforms of n complex values (n a power of two, at least 2) with the twiddle
// table E built for that n. The forward transform multiplies by e^(-i theta), the inverse by
// e^(+i theta); neither scales, so forward then inverse multiplies by n.
void FFT(int n, const Complex* E, Complex* x);
void InverseFFT(int n, const Complex* E, Complex* x);

// The same with a chosen path (Plain or AVX2; every path gives the same bits), and the product of
// a transformed row z with the kernel spectrum G. FFT, InverseFFT and the row filter use
// FilterPath(): AVX2 when the processor has it.
enum class Path;
Path FilterPath();
void Transform(Path path, bool forward, int n, const Complex* E, Complex* x);
void MultiplySpectrum(Path path, int n, const Complex* G, Complex* z);
// The AVX2 pieces: all butterfly stages (n at least 4), and the product.
void ButterfliesAVX2(int n, const Complex* E, Complex* x, bool conjugate);
void MultiplySpectrumAVX2(int n, const Complex* G, Complex* z);

// The kernel spectrum G (n = 2L values) of kernel h: the forward transform of the kernel table
// (h(k - L), 0), k = 0 .. n-1, built in buf (n values of scratch).
void MakeSpectrum(int n, double (*h)(int), const Complex* E, Complex* buf, Complex* G);

// Convolves one view p[0 .. nx-1] with the kernel whose spectrum is G, in the row buffer z
// (n = 2L values): afterwards z[k].re, k = 0 .. nx-1, is n times the filtered sample k.
void FilterRowInBuffer(int nx, const Complex* E, const Complex* G, const float* p, Complex* z);
// The same, rounding the result to floats q[0 .. nx-1].
void FilterRow(int nx, const Complex* E, const Complex* G, const float* p, Complex* z, float* q);

// ---- Back projection -------------------------------------------------------------------------

// Fixed point: a detector coordinate u carries 18 fraction bits and u / 2^18 = sample index + 1;
// bits 9 .. 17 are the interpolation weight.
constexpr int kFractionBits = 18;

// Sample table of one view: entry j holds the quantised sample s[j] (low 16 bits) and the slope
// s[j + 1] - s[j] (high 16 bits), with s[0] = 0, s[1 + k] = sample k, s[nx + 1] = 0. Quantised
// samples lie in -1024 .. 1024, so the pair fits 32 bits and one load gives value and slope.
// kTablePad zero entries guard each end, so that vector lanes running past the end of a row may
// read the table.
constexpr int kTablePad = 32;
// Cells of a table row for width nx (entries -kTablePad .. nx + 1 + kTablePad, rounded up).
std::size_t TableStride(int nx);
// The table entry for sample s and the next sample.
std::int32_t PackSamples(std::int32_t s, std::int32_t next);

// One view as the back projection needs it. B is the coordinate of column 0 in row v1; row y
// starts at B - (y - v1) * sn and u grows by cs per column.
struct ViewGeometry {
  std::int64_t B;
  std::int32_t cs, sn;
};

// A worker's views and the circle it fills. tables points at entry 0 (= s[0]) of the first
// view's sample table; view j's table starts tableStride cells further per view.
struct BackProjection {
  int nx;
  int v1, v2;     // first and last slice row inside the circle
  const int* H0;  // per row v1 .. v2: first column
  const int* dH;  // per row v1 .. v2: last column minus first column (negative: no pixel)
  int views;
  const ViewGeometry* geometry;
  const std::int32_t* tables;
  std::size_t tableStride;
  double f;  // final scale: slice value = cell * f
};

// A worker adds at most this many views into 32-bit cells before it carries them into 64-bit
// ones: one view adds at most 1024 * 512 = 2^19 in magnitude.
constexpr int kViewsPerPass = 4095;

// The slice is worked in tiles of kTileRows rows by kTileColumns columns, so that a tile's cells
// stay in cache while all views are added.
constexpr int kTileRows = 32;
constexpr int kTileColumns = 1024;
// Extra cells per tile row for vector lanes past the last column (the widest vector has 16).
constexpr int kLanePad = 16;
// Scratch cells of one worker: 32-bit and 64-bit tile cells.
std::size_t Cells32(int nx);
std::size_t Cells64(int nx);

enum class Path { Plain, AVX2, AVX512 };
constexpr Path kPaths[] = {Path::Plain, Path::AVX2, Path::AVX512};
const char* PathName(Path p);
// Whether this processor can run the path at all.
bool PathSupported(Path p);
// The vector paths hold a coordinate in a 32-bit lane: (nx + 1 + lanes) * 2^18 must fit.
constexpr int kVectorWidthLimit = 8160;
// Whether the environment variable CBP_PLAIN asks for the plain path (set to anything but "" or
// "0"): InitCBP then back-projects on Plain and the row filter runs Plain, on any processor. It
// checks the vector paths' results in the programs' own runs (the end-to-end tests run once so).
bool PlainPathForced();
// The fastest path this processor runs for width nx.
Path BestPath(int nx);

// Back-projects every view of bp onto rows y0 .. y1-1 of the slice and writes those rows as
// floats (cell * f) to out, row y at out + (y - y0) * outStride. acc32 and acc64 are scratch of
// Cells32(nx) and Cells64(nx) cells. Every path gives the same cells bit for bit; a path the
// processor does not support, or a vector path above kVectorWidthLimit, falls back to Plain.
void BackProject(Path path, const BackProjection& bp, int y0, int y1, float* out,
                 std::size_t outStride, std::int32_t* acc32, std::int64_t* acc64);

// The per-path entry points behind BackProject (one translation unit each).
void BackProjectPlain(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                      std::int32_t* acc32, std::int64_t* acc64);
void BackProjectAVX2(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                     std::int32_t* acc32, std::int64_t* acc64);
void BackProjectAVX512(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                       std::int32_t* acc32, std::int64_t* acc64);

// The path CBP uses: BestPath when InitCBP runs; tests and benchmarks may pin another one until
// the next InitCBP.
void UsePath(Path p);
Path CurrentPath();

}  // namespace cbp
