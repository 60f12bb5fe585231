// The number checks and the slice geometry of the reconstruction programs, apart from the drivers
// that set up the program's engine, so that a caller with engines of its own (the Python module)
// takes them without the program's kernel.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "error.h"
#include "slices.h"
#include "sweep.h"

void CheckPitch(double Dr) {
  if (Dr < 1e-9 || !std::isfinite(Dr)) Error("bad horizontal interval of detectors on raw image.");
}

void CheckCentre(double RC, int width) {
  if (RC <= 0 || RC >= width - 1) Error("bad rotation center (used as origin of detector array).");
}

double StartAngle(double degrees) {
  const double RA0 = degrees * std::numbers::pi / 180.0;
  if (!std::isfinite(RA0)) Error("bad start angle.");
  return RA0;
}

void FillSliceSinogram(const float* held, HeldRows rows, int N, int width, double Dz, int i,
                       FloatImage& sinogram) {
  const double delta = Dz / N;
  const double c0 = Dz < 0 ? 0.5 + Dz : 0.5;
  const std::size_t nx = static_cast<std::size_t>(width);
  for (int v = 0; v < N; ++v) {
    float* line = sinogram[static_cast<std::size_t>(v)];
    const double r = i + std::floor(c0 - v * delta);
    if (r >= rows.g && r <= rows.e)
      std::copy_n(&held[((static_cast<std::size_t>(r) - rows.g) * N + v) * nx], nx, line);
    else
      std::fill_n(line, nx, 0.0f);
  }
}

HeldRows RowsFor(const SliceArgs& args, int first, int last) {
  // View v of slice i uses row i + floor(c0 - v * delta), never below row i and never more than
  // ceil(|Dz|) rows above it.
  HeldRows rows;
  rows.g = std::max(0, first + static_cast<int>(std::floor(0.5 - std::fabs(args.Dz))));
  rows.e = std::min(last, args.set.height - 1);
  return rows;
}

double CheckDistanceOverPitch(double SDD, double Dp) {
  if (SDD < 1e-9 || !std::isfinite(SDD)) Error("bad sample-detector distance.");
  // A quotient beyond the doubles would scale every slice to nothing.
  if ((Dp > -1e-9 && Dp < 1e-9) || !std::isfinite(Dp) || !std::isfinite(SDD / Dp))
    Error("bad interval of detectors on refraction profile.");
  return SDD / Dp;
}
