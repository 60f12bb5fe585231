#include "slices.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "args.h"
#include "cbp_thread_int.h"
#include "error.h"
#include "i0_profiles.h"
#include "i0c.h"
#include "progress.h"
#include "rif_r.h"

const char* const kSliceUsage =
    "usage : dravik RI/ NF top left right {layer1 layer2} Dr RC {Dz} RA0 TG/";

namespace {

// The rows a view must deliver for held rows g .. e: the top margin and those rows.
RowSelection Wanted(const SliceArgs& args, HeldRows rows) {
  RowSelection s;
  s.top = std::max(0, args.margins.top);
  s.first = rows.g;
  s.last = rows.e;
  return s;
}

}  // namespace

SliceArgs CheckSliceArgs(int argc, char** argv) {
  if (argc < 10 || argc > 13) Error(kSliceUsage);
  const bool hasRange = argc >= 12;
  const bool hasDz = argc == 11 || argc == 13;

  SliceArgs a;
  a.set = ScanViews(argv[1], argv[2]);
  const int width = a.set.width, height = a.set.height;
  a.margins = CheckMargins(argv[3], argv[4], argv[5], width, height);

  const int at = hasRange ? 8 : 6;
  a.Dr = ArgReal(argv[at]);
  CheckPitch(a.Dr);
  a.RC = ArgReal(argv[at + 1]);
  CheckCentre(a.RC, width);
  a.Dz = hasDz ? ArgReal(argv[at + 2]) : 0.0;
  a.H = SlicePositions(a.Dz, height);
  a.layer1 = 0;
  a.layer2 = a.H - 1;
  if (hasRange) {
    a.layer1 = ArgInt(argv[6]);
    a.layer2 = ArgInt(argv[7]);
    if (a.layer1 < 0 || a.layer2 < a.layer1 || a.layer2 >= a.H) Error("bad slice range.");
  }
  a.RA0 = StartAngle(ArgReal(argv[argc - 2]));
  a.target = argv[argc - 1];

  // Nothing is loaded before the target is known not to hold the projections being read.
  CheckTargetDirectory(a.target);
  const ProjectionFiles projections(a.set);
  for (int i = a.layer1; i <= a.layer2; ++i)
    projections.Refuse(a.target + "/" + ZeroPadded(i, DigitCount(a.H)) + ".tif");
  return a;
}

void ReconstructSlices(SliceArgs& args, int first, int last, Loading loading, SliceTimes* times,
                       bool progress) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const int width = args.set.width, N = args.set.N;
  const Margins& margins = args.margins;
  // The exact engine owns its sinogram; another engine reads one of the loop's own.
  std::unique_ptr<SliceEngine> engine;
  FloatImage ownSinogram, engineSlice;
  FloatImage* sinogram = nullptr;
  if (args.engine.make) {
    engine = args.engine.make(width, N, CheckCBPThreads(N));
    if (engine && ownSinogram.Allocate(static_cast<std::size_t>(width), static_cast<std::size_t>(N)) &&
        engineSlice.Allocate(static_cast<std::size_t>(width), static_cast<std::size_t>(width)))
      sinogram = &ownSinogram;
  } else {
    sinogram = InitCBP(width, N);
  }
  if (!sinogram) Error("memory allocation error.");

  const HeldRows held = RowsFor(args, first, last);
  const int g = held.g, e = held.e;
  const std::size_t R = held.Count();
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

  RowSelection wanted = Wanted(args, held);
  // The run's profiles: read in place of the top margin, which then is not read, or made here
  // and stored for the ranges after.
  ProfileFile profiles;
  const RunProfiles& run = args.profiles;
  const bool useProfiles = loading == Loading::HeldRowsOnly && margins.top > 0 && !run.path.empty();
  if (useProfiles) {
    if (!profiles.Open(run.path, run.make ? ProfileFile::Mode::Write : ProfileFile::Mode::Read,
                       run.key, width, N, margins.top))
      Error(run.make ? "I0 profiles not stored." : "I0 profiles not read.");
    if (!run.make) wanted.top = 0;
  }
  std::optional<Progress> loaded_views;
  if (progress) loaded_views.emplace("loading views", N);
  for (int v = 0; v < N; ++v) {
    FloatImage view;
    LoadCorrectedView(args.set, v, g, e, margins, profile, &view,
                      loading == Loading::Whole ? nullptr : &wanted,
                      useProfiles ? &profiles : nullptr);
    for (std::size_t r = 0; r < R; ++r)
      std::copy_n(view[static_cast<std::size_t>(g) + r], nx, &stack[(r * N + v) * nx]);
    if (loaded_views) loaded_views->Update(v + 1);
  }
  loaded_views.reset();
  if (useProfiles && !profiles.Close())
    Error(run.make ? "I0 profiles not stored." : "I0 profiles damaged.");
  PathList().swap(args.set.paths);
  std::vector<double>().swap(profile);
  const Clock::time_point loaded = Clock::now();

  // Slice names follow the target directory after "/": the index, zero-padded to the digits of
  // H, then ".tif". Every slice path, with its terminating zero, fits kPathLimit bytes.
  const std::string& directory = args.target;
  const int digits = DigitCount(args.H);
  if (directory.size() + 1 + static_cast<std::size_t>(std::max(digits, 11)) + 4 >= kPathLimit)
    Error("too long target directory name.");
  std::vector<const float*> outRows(nx);
  for (std::size_t j = 0; j < nx; ++j) outRows[j] = out[j];
  StoreJob job;
  job.width = width;
  job.height = width;
  job.rows = outRows.data();

  std::optional<Progress> done;
  if (progress) done.emplace("slices", last - first + 1);
  job.progress = done ? &*done : nullptr;
  std::optional<std::thread> store;
  for (int i = first; i <= last; ++i) {
    FillSliceSinogram(stack.get(), held, N, width, args.Dz, i, *sinogram);
    if (engine)
      engine->Reconstruct(sinogram->data(), args.Dr, -args.RC, args.RA0, engineSlice.data());
    const FloatImage& slice = engine ? engineSlice : CBP(args.Dr, -args.RC, args.RA0);
    JoinStore(store);
    if (done) done->Update(i - first + 1);
    std::copy_n(slice.data(), nx * nx, out.data());
    job.path = directory + "/" + ZeroPadded(i, digits) + ".tif";
    job.text = std::to_string(i);
    StartStore(store, StoreImage, &job);
  }
  JoinStore(store);
  done.reset();
  if (times) {
    times->loading = std::chrono::duration<double>(loaded - start).count();
    times->slices = std::chrono::duration<double>(Clock::now() - loaded).count();
  }

  stack.reset();
  out.Reset();
  if (!engine) TermCBP();
}

void StoreProfiles(const SliceArgs& args) {
  const int width = args.set.width, top = args.margins.top;
  ProfileFile profiles;
  if (!profiles.Open(args.profiles.path, ProfileFile::Mode::Write, args.profiles.key, width,
                     args.set.N, top))
    Error("I0 profiles not stored.");
  std::vector<double> profile = ProfileBuffer(top, width);
  RowSelection wanted;
  wanted.top = top;
  for (const std::string& path : args.set.paths) {
    FloatImage view;
    LoadViewRows(path, width, args.set.height, wanted, &view);
    I0ColumnSums(width, view, top, profile.data());
    if (!profiles.Write(profile.data())) {
      profiles.Abandon();
      Error("I0 profiles not stored.");
    }
  }
  if (!profiles.Close()) Error("I0 profiles not stored.");
}

std::uint64_t SliceBytes(const SliceArgs& args, int first, int last, int K) {
  const std::uint64_t width = static_cast<std::uint64_t>(args.set.width);
  const std::uint64_t N = static_cast<std::uint64_t>(args.set.N);
  const HeldRows held = RowsFor(args, first, last);
  // Rows a view delivers: the top margin and the held rows, counted once where they overlap.
  const RowSelection wanted = Wanted(args, held);
  const std::int64_t top = std::min<std::int64_t>(wanted.top, args.set.height);
  std::uint64_t readRows = static_cast<std::uint64_t>(top) + held.Count();
  if (held.Count() > 0 && held.g < top)
    readRows -= static_cast<std::uint64_t>(std::min<std::int64_t>(top, held.e + 1) - held.g);
  // The program, its libraries, stdio and the reader's buffers, the paths, and the stacks the
  // threads touch: measured on small runs, a few MiB.
  std::uint64_t paths = 0;
  for (const std::string& p : args.set.paths) paths += p.capacity() + 1 + sizeof(std::string) + 16;
  const std::uint64_t fixed = (3u << 20) + paths;
  // Another engine: its own blocks, the loop's sinogram and the slice it writes.
  const std::uint64_t engine =
      args.engine.bytes
          ? args.engine.bytes(args.set.width, args.set.N, K) + N * width * 4 + width * width * 4
          : CBPBytes(args.set.width, args.set.N, K);
  return fixed + engine + held.Count() * N * width * 4 +
         readRows * width * 4 + width * width * 4 +
         (args.margins.top > 0 ? width * sizeof(double) : 0);
}
