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

double DetectorPitch(char** arguments) {
  const double Dr = ArgReal(arguments[0]);
  if (Dr < 1e-9) Error("bad horizontal interval of detectors on raw image.");
  return Dr;
}

double DistanceOverPitch(char** arguments) {
  const double SDD = ArgReal(arguments[0]);
  const double Dp = ArgReal(arguments[1]);
  if (SDD < 1e-9) Error("bad sample-detector distance.");
  if (Dp > -1e-9 && Dp < 1e-9) Error("bad interval of detectors on refraction profile.");
  return SDD / Dp;
}

LayerArguments CheckLayerArguments(int argc, char** argv, const LayerForm& form, bool series,
                                   int trailing) {
  const bool hasDz = argc == form.arguments + 1;
  LayerArguments a;
  a.set = ScanViews(argv[1], argv[2]);
  const int width = a.set.width;
  a.margins = CheckMargins(argv[3], argv[4], argv[5], width, a.set.height);
  a.layer = ArgInt(argv[6]);
  a.divisor = form.scale(argv + 7);

  char** next = argv + 7 + form.scaleArguments;
  if (series) {
    a.RCbase = ArgReal(next[0]);
    a.step = ArgReal(next[1]);
    a.count = ArgInt(next[2]);
    if (a.RCbase <= 0 || a.step <= 0 || a.count <= 0 ||
        a.RCbase + (a.count - 1) * a.step >= width - 1)
      Error("bad range of rotation center.");
    next += 3;
  }
  a.Dz = hasDz ? ArgReal(next[0]) : 0.0;
  a.H = SlicePositions(a.Dz, a.set.height);
  if (a.layer < 0 || a.layer >= a.H) Error("bad slice position.");
  a.RA0 = ArgReal(argv[argc - 1 - trailing]) * std::numbers::pi / 180.0;
  return a;
}

double LayerRow(const LayerArguments& a, int v) {
  const double delta = a.Dz / a.set.N;
  const double c0 = a.Dz < 0 ? a.layer + 0.5 + a.Dz : a.layer + 0.5;
  return std::floor(c0 - v * delta);
}

void BuildLayerSinogram(LayerArguments& a, FloatImage& sinogram, FloatImage* copy) {
  const std::size_t nx = static_cast<std::size_t>(a.set.width);
  std::vector<double> profile = ProfileBuffer(a.margins.top, a.set.width);
  // Views whose layer row lies off the image are not read.
  for (int v = 0; v < a.set.N; ++v) {
    const std::size_t line = static_cast<std::size_t>(v);
    const double r = LayerRow(a, v);
    if (r < 0 || r >= a.set.height) {
      std::fill_n(sinogram[line], nx, 0.0f);
      std::string().swap(a.set.paths[line]);
    } else {
      const int row = static_cast<int>(r);
      FloatImage view;
      LoadCorrectedView(a.set, v, row, row, a.margins, profile, &view);
      std::copy_n(view[static_cast<std::size_t>(row)], nx, sinogram[line]);
    }
    if (copy) std::copy_n(sinogram[line], nx, (*copy)[line]);
  }
  PathList().swap(a.set.paths);
}

int SweepMain(int argc, char** argv, const SweepForm& form) {
  if (argc != form.layer.arguments && argc != form.layer.arguments + 1) Error(form.usage);
  LayerArguments a = CheckLayerArguments(argc, argv, form.layer, true, 1);
  const int width = a.set.width, N = a.set.N, layer = a.layer, H = a.H, count = a.count;
  const double divisor = a.divisor, RA0 = a.RA0, RCbase = a.RCbase, step = a.step;
  const std::string target = argv[argc - 1];

  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");

  const std::size_t nx = static_cast<std::size_t>(width);
  FloatImage work;
  if (!work.Allocate(nx, static_cast<std::size_t>(std::max(N, width))))
    Error("memory allocation error.");
  std::vector<const float*> workRows(work.ny());
  for (std::size_t j = 0; j < work.ny(); ++j) workRows[j] = work[j];
  BuildLayerSinogram(a, *sinogram, &work);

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
