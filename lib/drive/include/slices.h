// slices: dravik's reconstruction of a slice range, shared by dravik (one run over the whole
// range) and dravik_volume (one run per part of it): the checked command line, the rows a range
// holds, loading them for every view, and the slice loop with its storing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "drive.h"

// An engine the slice loop may use in place of the exact one (CBP): one slice from a sinogram of
// N rows of width floats into out (width x width), with CBP's arguments.
class SliceEngine {
 public:
  virtual ~SliceEngine() = default;
  virtual void Reconstruct(const float* sinogram, double dr, double r0, double t0,
                           float* out) = 0;
};

// Where the slice loop gets such an engine (width, views, workers; null when memory is lacking),
// and the bytes it allocates, for the memory plan.
struct SliceEngineChoice {
  std::unique_ptr<SliceEngine> (*make)(int width, int views, int K) = nullptr;
  std::uint64_t (*bytes)(int width, int views, int K) = nullptr;
};

// A volume's I0 profiles (i0_profiles.h) when it has a top margin: each view's profile is read
// from the run's file in place of its top margin, or (make) made from the top margin and stored
// there for the ranges after. No path: every view's profile comes from its own top margin.
struct RunProfiles {
  std::string path, key;
  bool make = false;
};

// dravik's command line, checked.
struct SliceArgs {
  ProjectionSet set;
  Margins margins;
  double Dr = 0, RC = 0, Dz = 0;
  double RA0 = 0;  // start angle in radians
  int H = 0;       // slice positions: height + ceil(|Dz|)
  int layer1 = 0, layer2 = 0;
  std::string target;  // directory of the slice files
  SliceEngineChoice engine;  // none: the exact engine (dravik's)
  RunProfiles profiles;      // read only with Loading::HeldRowsOnly
};

// The usage message of dravik's four argument forms.
extern const char* const kSliceUsage;

// Checks argc/argv (argv[0] the program) as dravik does, in dravik's order and with its messages:
// the argument count, the scan, the margins, Dr, RC, Dz, the slice range.
SliceArgs CheckSliceArgs(int argc, char** argv);

// dravik's checks of its numbers, with its messages: the detector pitch Dr, the rotation centre
// RC for a detector width, and the start angle in degrees (returned in radians).
void CheckPitch(double Dr);
void CheckCentre(double RC, int width);
double StartAngle(double degrees);

// Detector rows g .. e that slices first .. last take from the views (none when e < g).
struct HeldRows {
  int g = 0, e = -1;
  std::uint64_t Count() const { return e >= g ? static_cast<std::uint64_t>(e - g + 1) : 0; }
};
HeldRows RowsFor(const SliceArgs& args, int first, int last);

// Fills the sinogram (N rows of width floats) of slice i from the held rows g .. e of every view,
// held as line (row r, view v) at ((r - g) * N + v) * width: view v takes row
// i + floor(c0 - v * Dz / N), zeros where that row is not held.
void FillSliceSinogram(const float* held, HeldRows rows, int N, int width, double Dz, int i,
                       FloatImage& sinogram);

// How views are read: whole (dravik), or only the top margin and the held rows (a range of a
// volume: strips without those rows are not read).
enum class Loading { Whole, HeldRowsOnly };

// Seconds spent loading the views and in the slice loop (reconstruction and storing).
struct SliceTimes {
  double loading = 0, slices = 0;
};

// Sets the engine up, loads and corrects every view, reconstructs slices first .. last and
// stores each as dravik does, printing its line. Releases the paths as the views are loaded.
// With progress, views loaded and slices done are shown on a terminal; a volume's ranges run
// in child processes whose error stream is captured, so they show none.
void ReconstructSlices(SliceArgs& args, int first, int last, Loading loading,
                       SliceTimes* times = nullptr, bool progress = false);

// Makes the run's profiles (args.profiles) from the top margin of every view, reading no other
// row, and stores them: for ranges that run at once elsewhere (a job array's tasks), which then
// only read them. "I0 profiles not stored." when they cannot be.
void StoreProfiles(const SliceArgs& args);

// The peak memory of ReconstructSlices(args, first, last, HeldRowsOnly) with K workers, in bytes:
// the engine, the held rows, one view's read rows, the output slice and the profile, besides a
// fixed allowance for the program itself.
std::uint64_t SliceBytes(const SliceArgs& args, int first, int last, int K);
