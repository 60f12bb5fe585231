#include "sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "cbp_thread_int.h"
#include "drive.h"
#include "error.h"

int SweepMain(int argc, char** argv, const SweepForm& form) {
  if (argc != form.arguments && argc != form.arguments + 1) Error(form.usage);
  const bool hasDz = argc == form.arguments + 1;

  ProjectionSet set = ScanViews(argv[1], argv[2]);
  const int width = set.width, height = set.height, N = set.N;
  const Margins margins = CheckMargins(argv[3], argv[4], argv[5], width, height);
  const int layer = ArgInt(argv[6]);
  const double divisor = form.scale(argv + 7);

  char** centres = argv + 7 + form.scaleArguments;
  const double RCbase = ArgReal(centres[0]);
  const double step = ArgReal(centres[1]);
  const int count = ArgInt(centres[2]);
  if (RCbase <= 0 || step <= 0 || count <= 0 || RCbase + (count - 1) * step >= width - 1)
    Error("bad range of rotation center.");
  const double Dz = hasDz ? ArgReal(centres[3]) : 0.0;
  const int H = SlicePositions(Dz, height);
  if (layer < 0 || layer >= H) Error("bad slice position.");
  const double RA0 = ArgReal(argv[argc - 2]) * std::numbers::pi / 180.0;
  const std::string target = argv[argc - 1];

  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");

  const std::size_t nx = static_cast<std::size_t>(width);
  FloatImage work;
  if (!work.Allocate(nx, static_cast<std::size_t>(std::max(N, width))))
    Error("memory allocation error.");
  std::vector<const float*> workRows(work.ny());
  for (std::size_t j = 0; j < work.ny(); ++j) workRows[j] = work[j];
  std::vector<double> profile = ProfileBuffer(margins.top, width);

  // The row of view v: floor(c0 - v * delta); views whose row lies off the image are not read.
  const double delta = Dz / N;
  const double c0 = Dz < 0 ? layer + 0.5 + Dz : layer + 0.5;
  for (int v = 0; v < N; ++v) {
    float* line = (*sinogram)[static_cast<std::size_t>(v)];
    const double r = std::floor(c0 - v * delta);
    if (r < 0 || r >= height) {
      std::fill_n(line, nx, 0.0f);
      std::fill_n(work[static_cast<std::size_t>(v)], nx, 0.0f);
      std::string().swap(set.paths[static_cast<std::size_t>(v)]);
    } else {
      const int row = static_cast<int>(r);
      FloatImage view;
      LoadCorrectedView(set, v, row, row, margins, profile, &view);
      std::copy_n(view[static_cast<std::size_t>(row)], nx, line);
      std::copy_n(view[static_cast<std::size_t>(row)], nx, work[static_cast<std::size_t>(v)]);
    }
  }
  PathList().swap(set.paths);
  std::vector<double>().swap(profile);

  // Names carry the layer, zero-padded to the digits of H, and the centre with one decimal,
  // zero-padded to 2 plus the digits of width - 1. They are built from the directory text, never
  // by using it as a format.
  const std::string layerName = target + "/" + ZeroPadded(layer, DigitCount(H));
  const int centreWidth = 2 + DigitCount(width - 1);
  if (layerName.size() + 1 + static_cast<std::size_t>(std::max(centreWidth, 14)) + 4 >= kPathLimit)
    Error("too long target directory name.");

  StoreJob job;
  job.width = width;
  job.height = N;
  job.rows = workRows.data();
  job.path = layerName + ".tif";
  job.text = std::to_string(layer);
  std::optional<std::thread> store;
  StartStore(store, StoreImage, &job);

  for (int k = 0; k < count; ++k) {
    const double RC = k * step + RCbase;
    // The sinogram is not written again: its filtered views serve every centre.
    const FloatImage& slice = CBP(divisor, -RC, RA0, k > 0);
    JoinStore(store);
    job.height = width;
    std::copy_n(slice.data(), nx * nx, work.data());
    char centre[64];
    std::snprintf(centre, sizeof centre, "%0*.1f", centreWidth, RC);
    job.path = layerName + "_" + centre + ".tif";
    char text[64];
    std::snprintf(text, sizeof text, "%d\t%lf", layer, RC);
    job.text = text;
    StartStore(store, StoreImage, &job);
  }
  JoinStore(store);

  work.Reset();
  TermCBP();
  return 0;
}
