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
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "args.h"
#include "cbp_thread_int.h"
#include "csi_f.h"
#include "error.h"
#include "i0c.h"
#include "rif_r.h"
#include "sif_f_fast.h"

namespace {

// What the main thread shares with the storing thread: written before a storing thread starts,
// only read by it, and written again only after it has been joined.
struct StoreJob {
  std::string directory;  // target directory; slice names follow it after "/"
  int digits = 1;         // zero-padded width of the slice index in names
  std::int32_t slice = 0;
  std::int32_t width = 0;
  const FloatImage* rows = nullptr;
};

// Names are built from the directory and the index, never by using the directory as a format:
// a per-cent sign in it is an ordinary character of the path.
std::string SliceName(const StoreJob& job) {
  std::string number = std::to_string(job.slice);
  if (static_cast<int>(number.size()) < job.digits)
    number.insert(0, static_cast<std::size_t>(job.digits) - number.size(), '0');
  return job.directory + "/" + number + ".tif";
}

void Store(const StoreJob* job) {
  const std::string path = SliceName(*job);
  StoreImageFile_Float(path.c_str(), *job->rows, SIF_F_desc);
  std::printf("%d\t%s\n", job->slice, SIF_F_desc);
}

void Join(std::optional<std::thread>& store) {
  try {
    store->join();
  } catch (const std::system_error&) {
    Error("multi-threading termination error.");
  }
  store.reset();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10 || argc > 13)
    Error("usage : dravik RI/ NF top left right {layer1 layer2} Dr RC {Dz} RA0 TG/");
  const bool hasRange = argc >= 12;
  const bool hasDz = argc == 11 || argc == 13;

  int width = 0, height = 0, count = 0;
  PathList paths = CheckSliceImages_Float(argv[1], argv[2], &width, &height, &count, nullptr);
  if (count < 1) Error("too few views.");
  paths.pop_back();  // the last listed file is never a view
  const int N = count - 1;

  const int top = ArgInt(argv[3]);
  if (top >= height) Error("bad top margin.");
  const int left = std::max(0, ArgInt(argv[4]));
  const int right = std::max(0, ArgInt(argv[5]));
  if (std::int64_t{left} + right >= width) Error("bad side margin.");

  const int at = hasRange ? 8 : 6;
  const double Dr = ArgReal(argv[at]);
  if (Dr < 1e-9) Error("bad horizontal interval of detectors on raw image.");
  const double RC = ArgReal(argv[at + 1]);
  if (RC <= 0 || RC >= width - 1) Error("bad rotation center (used as origin of detector array).");
  const double Dz = hasDz ? ArgReal(argv[at + 2]) : 0.0;
  const double shift = std::ceil(std::fabs(Dz));
  if (shift >= height) Error("too large vertical displacement.");
  const int H = height + static_cast<int>(shift);
  int layer1 = 0, layer2 = H - 1;
  if (hasRange) {
    layer1 = ArgInt(argv[6]);
    layer2 = ArgInt(argv[7]);
    if (layer1 < 0 || layer2 < layer1 || layer2 >= H) Error("bad slice range.");
  }
  const double RA0 = ArgReal(argv[argc - 2]) * std::numbers::pi / 180.0;
  const char* target = argv[argc - 1];

  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");

  // Rows g .. e of every view are held; view v of slice i uses row i + floor(c0 - v * delta).
  const int g = std::max(0, layer1 + static_cast<int>(std::floor(0.5 - std::fabs(Dz))));
  const int e = std::min(layer2, height - 1);
  const std::size_t R = e >= g ? static_cast<std::size_t>(e - g + 1) : 0;
  const double delta = Dz / N;
  const double c0 = Dz < 0 ? 0.5 + Dz : 0.5;
  const std::size_t nx = static_cast<std::size_t>(width);

  // The projection stack: line (row r, view v) at ((r - g) * N + v) * width.
  const std::size_t lines = R * static_cast<std::size_t>(N);
  std::unique_ptr<float[]> stack;
  if (lines > 0) {
    if (lines > SIZE_MAX / sizeof(float) / nx) Error("memory allocation error.");
    stack.reset(new (std::nothrow) float[lines * nx]);
    if (!stack) Error("memory allocation error.");
  }
  FloatImage out;
  if (!out.Allocate(nx, nx)) Error("memory allocation error.");
  std::vector<double> profile;
  if (top > 0) {
    try {
      profile.resize(nx);
    } catch (const std::bad_alloc&) {
      Error("memory allocation error.");
    }
  }

  for (int v = 0; v < N; ++v) {
    int w = 0, h = 0;
    FloatImage view;
    ReadImageFile_Raw(paths[static_cast<std::size_t>(v)].c_str(), &w, &h, &view);
    if (w != width || h != height) Error("image size not match.");
    I0Correction(width, g, e, view, top, top > 0 ? profile.data() : nullptr, left, right);
    for (std::size_t r = 0; r < R; ++r)
      std::copy_n(view[static_cast<std::size_t>(g) + r], nx, &stack[(r * N + v) * nx]);
    paths[static_cast<std::size_t>(v)].clear();
    paths[static_cast<std::size_t>(v)].shrink_to_fit();
  }
  PathList().swap(paths);
  std::vector<double>().swap(profile);

  StoreJob job;
  job.directory = target;
  for (std::int64_t power = 10; power < H; power *= 10) ++job.digits;
  job.width = width;
  job.rows = &out;
  if (job.directory.size() + 1 + static_cast<std::size_t>(std::max(job.digits, 10)) + 5 > 2047)
    Error("too long target directory name.");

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
    if (store) Join(store);
    job.slice = i;
    std::copy_n(slice.data(), nx * nx, out.data());
    try {
      store.emplace(Store, &job);
    } catch (const std::system_error&) {
      Error("multi-threading initialization error.");
    }
  }
  if (store) Join(store);

  stack.reset();
  out.Reset();
  TermCBP();
  return 0;
}
