#include "sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "args.h"
#include "cbp_thread_int.h"
#include "cli.h"
#include "drive.h"
#include "error.h"
#include "progress.h"
#include "slices.h"

namespace {

// The centres of a run are named with one decimal, unless two of them would then share a name
// (a step below 0.1): then with as many decimals as make every name of the run distinct, the same
// number for all. Centres that no number of decimals tells apart are no series of centres.
int CentreDecimals(double RCbase, double step, int count) {
  for (int decimals = 1; decimals <= 17; ++decimals) {
    char previous[64] = "", name[64];
    bool distinct = true;
    for (int k = 0; k < count && distinct; ++k) {
      // Rounding is monotonic and the centres ascend: only neighbours can share a name.
      std::snprintf(name, sizeof name, "%.*f", decimals, k * step + RCbase);
      distinct = k == 0 || std::strcmp(name, previous) != 0;
      std::memcpy(previous, name, sizeof name);
    }
    if (distinct) return decimals;
  }
  Error("bad range of rotation center.");
}

std::string CentreName(const std::string& layerName, int centreWidth, int decimals, double RC) {
  char centre[64];
  std::snprintf(centre, sizeof centre, "%0*.*f", centreWidth, decimals, RC);
  return layerName + "_" + centre + ".tif";
}

}  // namespace

double DetectorPitch(char** arguments) {
  const double Dr = ArgReal(arguments[0]);
  CheckPitch(Dr);
  return Dr;
}

double DistanceOverPitch(char** arguments) {
  return CheckDistanceOverPitch(ArgReal(arguments[0]), ArgReal(arguments[1]));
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
        a.RCbase + (a.count - 1) * a.step >= width - 1 || !std::isfinite(a.RCbase) ||
        !std::isfinite(a.step))
      Error("bad range of rotation center.");
    next += 3;
  }
  a.Dz = hasDz ? ArgReal(next[0]) : 0.0;
  a.H = SlicePositions(a.Dz, a.set.height);
  if (a.layer < 0 || a.layer >= a.H) Error("bad slice position.");
  a.RA0 = StartAngle(ArgReal(argv[argc - 1 - trailing]));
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
  Progress loading("loading views", a.set.N);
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
    loading.Update(v + 1);
  }
  loading.Done();
  PathList().swap(a.set.paths);
}

int SweepMain(int argc, char** argv, const SweepForm& form) {
  HelpOrVersion(argc, argv, form.usage);
  LineBufferedOutput();
  if (argc != form.layer.arguments && argc != form.layer.arguments + 1) Error(form.usage);
  LayerArguments a = CheckLayerArguments(argc, argv, form.layer, true, 1);
  const int width = a.set.width, N = a.set.N, layer = a.layer, H = a.H, count = a.count;
  const double divisor = a.divisor, RA0 = a.RA0, RCbase = a.RCbase, step = a.step;
  const std::string target = argv[argc - 1];

  // Names carry the layer, zero-padded to the digits of H, and the centre, zero-padded to the
  // digits of width - 1 and its decimals (see CentreDecimals). They are built from the directory
  // text, never by using it as a format. Nothing is loaded before the target is known not to hold
  // the projections being read.
  CheckTargetDirectory(target);
  const std::string layerName = target + "/" + ZeroPadded(layer, DigitCount(H));
  const int decimals = CentreDecimals(RCbase, step, count);
  const int centreWidth = 1 + decimals + DigitCount(width - 1);
  {
    const ProjectionFiles projections(a.set);
    projections.Refuse(layerName + ".tif");
    for (int k = 0; k < count; ++k)
      projections.Refuse(CentreName(layerName, centreWidth, decimals, k * step + RCbase));
  }

  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");

  const std::size_t nx = static_cast<std::size_t>(width);
  FloatImage work;
  if (!work.Allocate(nx, static_cast<std::size_t>(std::max(N, width))))
    Error("memory allocation error.");
  std::vector<const float*> workRows(work.ny());
  for (std::size_t j = 0; j < work.ny(); ++j) workRows[j] = work[j];
  BuildLayerSinogram(a, *sinogram, &work);

  if (layerName.size() + 1 + static_cast<std::size_t>(std::max(centreWidth, 14)) + 4 >= kPathLimit)
    Error("too long target directory name.");

  StoreJob job;
  job.width = width;
  job.height = N;
  job.rows = workRows.data();
  job.path = layerName + ".tif";
  job.text = std::to_string(layer);
  Progress done("centres", count);
  job.progress = &done;
  std::optional<std::thread> store;
  StartStore(store, StoreImage, &job);

  for (int k = 0; k < count; ++k) {
    const double RC = k * step + RCbase;
    // The sinogram is not written again: its filtered views serve every centre.
    const FloatImage& slice = CBP(divisor, -RC, RA0, k > 0);
    JoinStore(store);
    done.Update(k + 1);
    job.height = width;
    std::copy_n(slice.data(), nx * nx, work.data());
    job.path = CentreName(layerName, centreWidth, decimals, RC);
    char text[64];
    std::snprintf(text, sizeof text, "%d\t%lf", layer, RC);
    job.text = text;
    StartStore(store, StoreImage, &job);
  }
  JoinStore(store);
  done.Done();

  work.Reset();
  TermCBP();
  CheckOutput();
  return 0;
}
