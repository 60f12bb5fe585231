// dravik: reconstructs a range of slices from a directory of projections and stores each slice
// as a 32-bit float TIFF image named by its slice index.
//
// Every projection is loaded once; the rows the slice range needs are corrected by I0 and held
// for all views in one block. Slice i is then assembled from that block (with the rows shifted by
// the vertical displacement), reconstructed, and handed to a storing thread that writes it while
// the next slice is reconstructed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <vector>

#include "args.h"
#include "cbp_thread_int.h"
#include "cli.h"
#include "drive.h"
#include "error.h"
#include "progress.h"

int main(int argc, char** argv) {
  const char* usage = "usage : dravik RI/ NF top left right {layer1 layer2} Dr RC {Dz} RA0 TG/";
  HelpOrVersion(argc, argv, usage);
  if (argc < 10 || argc > 13) Error(usage);
  const bool hasRange = argc >= 12;
  const bool hasDz = argc == 11 || argc == 13;

  ProjectionSet set = ScanViews(argv[1], argv[2]);
  const int width = set.width, height = set.height, N = set.N;
  const Margins margins = CheckMargins(argv[3], argv[4], argv[5], width, height);

  const int at = hasRange ? 8 : 6;
  const double Dr = ArgReal(argv[at]);
  if (Dr < 1e-9) Error("bad horizontal interval of detectors on raw image.");
  const double RC = ArgReal(argv[at + 1]);
  if (RC <= 0 || RC >= width - 1) Error("bad rotation center (used as origin of detector array).");
  const double Dz = hasDz ? ArgReal(argv[at + 2]) : 0.0;
  const int H = SlicePositions(Dz, height);
  int layer1 = 0, layer2 = H - 1;
  if (hasRange) {
    layer1 = ArgInt(argv[6]);
    layer2 = ArgInt(argv[7]);
    if (layer1 < 0 || layer2 < layer1 || layer2 >= H) Error("bad slice range.");
  }
  const double RA0 = ArgReal(argv[argc - 2]) * std::numbers::pi / 180.0;

  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");

  // Rows g .. e of every view are held; view v of slice i uses row i + floor(c0 - v * delta).
  const int g = std::max(0, layer1 + static_cast<int>(std::floor(0.5 - std::fabs(Dz))));
  const int e = std::min(layer2, height - 1);
  const std::size_t R = e >= g ? static_cast<std::size_t>(e - g + 1) : 0;
  const double delta = Dz / N;
  const double c0 = Dz < 0 ? 0.5 + Dz : 0.5;
  const std::size_t nx = static_cast<std::size_t>(width);

  // The projection stack: line (row r, view v) at ((r - g) * N + v) * width, sized in 64 bits.
  const std::size_t lines = R * static_cast<std::size_t>(N);
  std::unique_ptr<float[]> stack;
  if (lines > 0) {
    if (lines > SIZE_MAX / sizeof(float) / nx) Error("memory allocation error.");
    stack.reset(new (std::nothrow) float[lines * nx]);
    if (!stack) Error("memory allocation error.");
  }
  FloatImage out;
  if (!out.Allocate(nx, nx)) Error("memory allocation error.");
  std::vector<double> profile = ProfileBuffer(margins.top, width);

  Progress loading("loading views", N);
  for (int v = 0; v < N; ++v) {
    FloatImage view;
    LoadCorrectedView(set, v, g, e, margins, profile, &view);
    for (std::size_t r = 0; r < R; ++r)
      std::copy_n(view[static_cast<std::size_t>(g) + r], nx, &stack[(r * N + v) * nx]);
    loading.Update(v + 1);
  }
  loading.Done();
  PathList().swap(set.paths);
  std::vector<double>().swap(profile);

  // Slice names follow the target directory after "/": the index, zero-padded to the digits of
  // H, then ".tif". Every slice path, with its terminating zero, fits kPathLimit bytes.
  const std::string directory = argv[argc - 1];
  const int digits = DigitCount(H);
  if (directory.size() + 1 + static_cast<std::size_t>(std::max(digits, 11)) + 4 >= kPathLimit)
    Error("too long target directory name.");
  std::vector<const float*> outRows(nx);
  for (std::size_t j = 0; j < nx; ++j) outRows[j] = out[j];
  StoreJob job;
  job.width = width;
  job.height = width;
  job.rows = outRows.data();

  Progress slices("slices", layer2 - layer1 + 1);
  job.progress = &slices;
  std::optional<std::thread> store;
  for (int i = layer1; i <= layer2; ++i) {
    for (int v = 0; v < N; ++v) {
      float* line = (*sinogram)[static_cast<std::size_t>(v)];
      const double r = i + std::floor(c0 - v * delta);
      if (r >= g && r <= e)
        std::copy_n(&stack[((static_cast<std::size_t>(r) - g) * N + v) * nx], nx, line);
      else
        std::fill_n(line, nx, 0.0f);
    }
    const FloatImage& slice = CBP(Dr, -RC, RA0);
    JoinStore(store);
    slices.Update(i - layer1 + 1);
    std::copy_n(slice.data(), nx * nx, out.data());
    job.path = directory + "/" + ZeroPadded(i, digits) + ".tif";
    job.text = std::to_string(i);
    StartStore(store, StoreImage, &job);
  }
  JoinStore(store);
  slices.Done();

  stack.reset();
  out.Reset();
  TermCBP();
  return 0;
}
