// ctoolkit: the toolkit's library on numpy arrays. Arrays come in and go out as float32,
// C-contiguous; anything else is refused rather than converted behind the caller's back. Each
// result is a new array the caller owns. The work runs with the GIL released, each call on an
// engine of its own, so calls from several Python threads run at once; the file readers and the
// TIFF writer keep state of their own and take turns. Every failure of the library arrives as
// ctoolkit.Error carrying the message the programs print.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cbp_thread_int.h"
#include "correct.h"
#include "dpc.h"
#include "drive.h"
#include "error.h"
#include "frames.h"
#include "i0c.h"
#include "rif_r.h"
#include "sif_f_fast.h"
#include "slices.h"
#include "stripes.h"
#include "sweep.h"
#ifdef CTOOLKIT_FOURIER
#include "fourier.h"
#endif
#ifdef CTOOLKIT_CENTRE
#include "centre.h"
#include "centre_search.h"
#endif

namespace py = pybind11;

namespace {

using Shape = std::vector<py::ssize_t>;

// The TIFF reader and writer and the frame readers keep state between calls: one at a time.
std::mutex io_mutex;

// Runs f with the GIL released and the fatal path throwing on this thread.
template <typename F>
auto Work(F f) {
  // f must not touch Python objects, since the GIL is free while it runs; data pointers are
  // fetched and numpy arrays created outside it. The locals end in reverse order, also when f
  // throws: FatalThrows first, then the GIL is taken back, so an exception reaches pybind11 with
  // the GIL held.
  py::gil_scoped_release release;
  FatalThrows throwing;
  return f();
}

// The array as float32, C-contiguous, of ndim dimensions (one of ndims); refused otherwise.
const py::array& Checked(const py::array& a, const char* name, std::initializer_list<int> ndims) {
  // The bindings take plain py::array because py::array_t<float> would convert other dtypes before
  // this check could see them. The comparison is by object identity with numpy's native float32,
  // so a byte-swapped float32 is refused as well.
  if (!a.dtype().is(py::dtype::of<float>()))
    throw py::type_error(std::string(name) + ": float32 array wanted, got dtype " +
                         std::string(py::str(a.dtype())) + " (use .astype(numpy.float32))");
  if (std::find(ndims.begin(), ndims.end(), static_cast<int>(a.ndim())) == ndims.end()) {
    std::string want;
    // For ndims {2, 3}, want grows from "2" to "2 or 3", and the message reads "2 or 3-dimensional
    // array wanted".
    for (int n : ndims) want += (want.empty() ? "" : " or ") + std::to_string(n);
    throw py::value_error(std::string(name) + ": " + want + "-dimensional array wanted, got " +
                          std::to_string(a.ndim()) + " dimensions");
  }
  // Data hands out one bare pointer and the callers step through it as packed rows, so gaps or
  // another axis order would give wrong samples.
  if (!(a.flags() & py::array::c_style))
    throw py::value_error(std::string(name) +
                          ": C-contiguous array wanted (use numpy.ascontiguousarray)");
  // 2^29 fits an int, so Dim can narrow the extents of a checked array without loss. The lower
  // bound means that the code after this check need not handle an empty array.
  for (py::ssize_t d = 0; d < a.ndim(); ++d)
    if (a.shape(d) < 1 || a.shape(d) > (1 << 29))
      throw py::value_error(std::string(name) + ": every dimension must hold 1 .. 2^29 samples");
  return a;
}

// The pointer borrows the caller's buffer without a copy: it holds as long as the array does, and
// the samples are read through it, not written. It is taken with the GIL held, before Work starts.
const float* Data(const py::array& a) { return static_cast<const float*>(a.data()); }

// Needs an array that has passed Checked, whose upper bound on the extents makes the cast
// lossless.
int Dim(const py::array& a, py::ssize_t d) { return static_cast<int>(a.shape(d)); }

// Creates a Python object, so it must be called with the GIL held, outside Work; the work then
// writes through the raw pointer from mutable_data. The samples start uninitialised, so the caller
// has to fill the whole array.
py::array_t<float> NewArray(const Shape& shape) { return py::array_t<float>(shape); }

// None falls back on CBPThreadCount, while an explicit 0 counts as given and is passed on. The
// range is not tested here, because the upper limit depends on the number of views, which this
// function does not get.
int Workers(std::optional<int> threads) { return threads ? *threads : CBPThreadCount(); }

// Maps a name to the kernel function handed to the engines, which lets one code path serve both
// attenuation and refraction. The two bindings that lead here pass fixed names, so the ValueError
// concerns new callers in this code rather than Python users.
double (*KernelByName(const std::string& name))(int) {
  if (name == "attenuation") return Chesler;
  if (name == "refraction") return DPC_R;
  throw py::value_error("kernel: \"attenuation\" or \"refraction\" wanted, got \"" + name + "\"");
}

// Whether the Fourier-domain engine is asked for; the exact engine is the default.
bool FourierByName(const std::string& engine) {
  // An unknown name throws instead of falling back on the exact engine. Without CTOOLKIT_FOURIER
  // even "fourier" throws, so true is returned only in builds that have that engine.
  if (engine == "exact") return false;
#ifdef CTOOLKIT_FOURIER
  if (engine == "fourier") return true;
  throw py::value_error("engine: \"exact\" or \"fourier\" wanted, got \"" + engine + "\"");
#else
  throw py::value_error("engine: \"exact\" wanted (this build has no Fourier engine), got \"" +
                        engine + "\"");
#endif
}

#ifdef CTOOLKIT_FOURIER
// Must be called inside Work, where Error throws on this thread. Takes is asked before anything is
// built, so a size out of range gets its own message, and a null engine is reported as lack of
// memory. The caller owns the engine.
std::unique_ptr<fourier::Engine> FourierEngine(int nx, int M, double (*h)(int), int K) {
  if (!fourier::Takes(nx, M, K)) Error(fourier::kRangeText);
  std::unique_ptr<fourier::Engine> e = fourier::MakeEngine(nx, M, h, K);
  if (!e) Error("memory allocation error.");
  return e;
}
#endif

// One slice from a sinogram (views x width), as the programs' engine makes it.
py::array_t<float> ReconstructSinogram(const py::array& sinogram, double divisor, double centre,
                                       double start_angle, const std::string& kernel,
                                       std::optional<int> threads, const std::string& engineName) {
  // The checks of array, kernel and engine name come first, with the GIL held, and raise Python's
  // own error types; the numeric checks run inside Work and report through the fatal path. The
  // result is square: nx detector samples give nx by nx pixels.
  Checked(sinogram, "sinogram", {2});
  const int M = Dim(sinogram, 0), nx = Dim(sinogram, 1);
  double (*h)(int) = KernelByName(kernel);
  const int K = Workers(threads);
  const bool useFourier = FourierByName(engineName);
  py::array_t<float> out = NewArray({nx, nx});
  float* o = out.mutable_data();
  const float* in = Data(sinogram);
  Work([&] {
    CheckCentre(centre, nx);
    const double t0 = StartAngle(start_angle);
#ifdef CTOOLKIT_FOURIER
    if (useFourier) {
      // This path compares K with the number of views itself; the exact engine receives K through
      // Init.
      if (K < 1 || K > M) Error("bad number of CBP_THREADS.");
      // The engine is a temporary that lives to the end of this statement, long enough for
      // Reconstruct to write o directly. It is given the caller's samples without a copy. Both
      // engines take the centre negated.
      FourierEngine(nx, M, h, K)->Reconstruct(in, divisor, -centre, t0, o);
      return;
    }
#else
    (void)useFourier;
#endif
    CBPEngine engine;
    // P points at the engine's own sinogram buffer, to be filled after Init and before Run.
    // Copying into it keeps the caller's array unchanged, and nothing is deleted here, since the
    // buffer stays with the engine.
    FloatImage* P = engine.Init(nx, M, K, h);
    if (!P) Error("memory allocation error.");
    // The cast comes first so that the product is formed in size_t; 50000 views of 50000 samples
    // would already exceed an int.
    std::memcpy(P->data(), in, static_cast<std::size_t>(M) * nx * sizeof(float));
    const FloatImage& slice = engine.Run(divisor, -centre, t0);
    std::memcpy(o, slice.data(), static_cast<std::size_t>(nx) * nx * sizeof(float));
  });
  return out;
}

py::array_t<float> Reconstruct(const py::array& sinogram, double centre, double pitch,
                               double start_angle, std::optional<int> threads,
                               const std::string& engine) {
  // Runs before the sinogram is looked at, so a bad pitch is reported ahead of a bad array. It
  // needs a Work of its own because CheckPitch reports through the fatal path, which throws while
  // FatalThrows is in force.
  Work([&] { CheckPitch(pitch); });
  return ReconstructSinogram(sinogram, pitch, centre, start_angle, "attenuation", threads, engine);
}

py::array_t<float> ReconstructPhase(const py::array& sinogram, double centre, double sdd,
                                    double pitch, double start_angle, std::optional<int> threads,
                                    const std::string& engine) {
  // Distance and pitch are reduced to one divisor here, so the shared function needs no phase case
  // beyond the kernel name.
  const double divisor = Work([&] { return CheckDistanceOverPitch(sdd, pitch); });
  return ReconstructSinogram(sinogram, divisor, centre, start_angle, "refraction", threads, engine);
}

// dravik on a projection stack held in memory: views x rows x columns of pixel values.
py::array_t<float> ReconstructStack(const py::array& projections, double centre, double pitch,
                                    double start_angle, double dz, std::vector<int> margins,
                                    std::optional<std::pair<int, int>> slices,
                                    std::optional<int> threads, const std::string& engineName) {
  // Works in two passes: each view is corrected and its needed rows are filed by detector row,
  // then each slice collects its sinogram from those rows and is reconstructed. Keeping the needed
  // rows of all views in memory lets the correction run once per view instead of once per slice.
  Checked(projections, "projections", {3});
  const bool useFourier = FourierByName(engineName);
  // The argument arrives as a vector, to which Python sequences of other lengths convert too, so
  // the count is tested before the three elements are indexed below.
  if (margins.size() != 3) throw py::value_error("margins: (top, left, right) wanted");
  const int N = Dim(projections, 0), height = Dim(projections, 1), width = Dim(projections, 2);
  const int K = Workers(threads);
  SliceArgs args;
  args.set.width = width;
  args.set.height = height;
  args.set.N = N;
  const int H = Work([&] {
    // CheckMargins takes its numbers as text, hence the conversions; the temporary strings live
    // until the call has returned.
    args.margins = CheckMargins(std::to_string(margins[0]).c_str(),
                                std::to_string(margins[1]).c_str(),
                                std::to_string(margins[2]).c_str(), width, height);
    CheckPitch(pitch);
    CheckCentre(centre, width);
    args.Dz = dz;
    return SlicePositions(dz, height);
  });
  // Both ends are included. With H = 103, None gives 0 and 102, (10, 19) gives ten slices, and 103
  // as the last index is refused.
  const int first = slices ? slices->first : 0, last = slices ? slices->second : H - 1;
  // This test runs outside Work, so FatalError is thrown directly; it still reaches Python as
  // ctoolkit.Error and not as ValueError.
  if (first < 0 || last < first || last >= H)
    throw FatalError("bad slice range.");
  const std::size_t nx = static_cast<std::size_t>(width);
  py::array_t<float> out = NewArray({last - first + 1, width, width});
  float* o = out.mutable_data();
  const float* in = Data(projections);
  Work([&] {
    const double t0 = StartAngle(start_angle);
    const Margins& m = args.margins;
    CBPEngine engine;
    FloatImage own;
#ifdef CTOOLKIT_FOURIER
    // Stays null for the exact engine; the slice loop below chooses the engine by testing this
    // pointer.
    std::unique_ptr<fourier::Engine> fe;
    if (useFourier) {
      if (K < 1 || K > N) Error("bad number of CBP_THREADS.");
      fe = FourierEngine(width, N, Chesler, K);
    }
#endif
    // The Fourier engine reads a sinogram of the caller's; the exact engine fills its own.
    FloatImage* sinogram = nullptr;
    if (!useFourier)
      sinogram = engine.Init(width, N, K, Chesler);
    else if (own.Allocate(nx, static_cast<std::size_t>(N)))
      sinogram = &own;
    // One test covers both engines: the pointer is null when Init fails and also when own cannot
    // be allocated.
    if (!sinogram) Error("memory allocation error.");
    // held describes the detector rows kept for slices first to last, starting at held.g, so a
    // narrow slice range needs less memory than the whole stack.
    const HeldRows held = RowsFor(args, first, last);
    const std::size_t R = held.Count();
    std::vector<float> stack;
    std::vector<double> profile = ProfileBuffer(m.top, width);
    FloatImage view;
    try {
      // With 10 held rows, 360 views and 2048 columns this makes 7372800 floats, about 29 MB. A
      // refusal for either buffer ends in the library's own message; an escaping std::bad_alloc
      // would reach Python as MemoryError instead.
      stack.resize(R * static_cast<std::size_t>(N) * nx);
      if (!view.Allocate(nx, static_cast<std::size_t>(height))) throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
      Error("memory allocation error.");
    }
    const std::size_t frame = static_cast<std::size_t>(height) * nx;
    // The rows the correction reads: the top margin and the held rows.
    const std::size_t top = static_cast<std::size_t>(std::max(0, m.top));
    for (int v = 0; v < N; ++v) {
      const float* p = in + static_cast<std::size_t>(v) * frame;
      // view has the full height so that rows keep their detector indices, but just the top margin
      // and the held rows are filled. They are copied afresh for every view because I0Correct
      // changes them in place; where the two ranges overlap, the same samples are written twice.
      std::copy_n(p, top * nx, view.data());
      if (R > 0) std::copy_n(p + held.g * nx, R * nx, view[static_cast<std::size_t>(held.g)]);
      // Rows held.g to held.e are corrected, both included. An empty profile buffer is passed on
      // as a null pointer.
      I0Correct(I0Mode::Log, width, held.g, held.e, view, m.top,
                profile.empty() ? nullptr : profile.data(), m.left, m.right);
      for (std::size_t r = 0; r < R; ++r)
        std::copy_n(view[static_cast<std::size_t>(held.g) + r], nx, &stack[(r * N + v) * nx]);
    }
    for (int i = first; i <= last; ++i) {
      FillSliceSinogram(stack.data(), held, N, width, dz, i, *sinogram);
      // The output counts from first: with first = 10, slice 12 goes to the third block of nx * nx
      // samples.
      float* to = o + static_cast<std::size_t>(i - first) * nx * nx;
#ifdef CTOOLKIT_FOURIER
      if (fe) {
        fe->Reconstruct(sinogram->data(), pitch, -centre, t0, to);
        continue;
      }
#endif
      const FloatImage& slice = engine.Run(pitch, -centre, t0);
      std::copy_n(slice.data(), nx * nx, to);
    }
  });
  return out;
}

py::array_t<float> I0CorrectArray(const py::array& projection, int top, int left, int right,
                                  const std::string& mode) {
  Checked(projection, "projection", {2});
  // An unknown mode throws, so m is set on each path that goes on.
  I0Mode m;
  if (mode == "log")
    m = I0Mode::Log;
  else if (mode == "offset")
    m = I0Mode::Offset;
  else
    throw py::value_error("mode: \"log\" or \"offset\" wanted");
  const int height = Dim(projection, 0), width = Dim(projection, 1);
  py::array_t<float> out = NewArray({height, width});
  float* o = out.mutable_data();
  const float* in = Data(projection);
  Work([&] {
    const Margins g = CheckMargins(std::to_string(top).c_str(), std::to_string(left).c_str(),
                                   std::to_string(right).c_str(), width, height);
    FloatImage rows;
    if (!rows.Allocate(static_cast<std::size_t>(width), static_cast<std::size_t>(height)))
      Error("memory allocation error.");
    // I0Correct works in place on a FloatImage, so the projection goes through a scratch copy and
    // the caller's array stays unchanged. The row range 0 to height - 1 passed below includes both
    // ends.
    std::copy_n(in, static_cast<std::size_t>(width) * height, rows.data());
    std::vector<double> profile = ProfileBuffer(g.top, width);
    I0Correct(m, width, 0, height - 1, rows, g.top, profile.empty() ? nullptr : profile.data(),
              g.left, g.right);
    std::copy_n(rows.data(), static_cast<std::size_t>(width) * height, o);
  });
  return out;
}

py::array_t<float> ReadProjection(const std::string& path) {
  // The size is known only once the file is read, so the image is loaded into a buffer of its own
  // and the numpy array is created afterwards, with the GIL held again.
  FloatImage image;
  int width = 0, height = 0;
  Work([&] {
    // The lock is taken after the GIL is released and given back before the GIL is taken again. A
    // thread waiting for its turn at the files therefore does not stop the interpreter, and the
    // lock is not held while waiting for the GIL.
    std::lock_guard<std::mutex> lock(io_mutex);
    ReadImageFile_Raw(path.c_str(), &width, &height, &image);
  });
  py::array_t<float> out = NewArray({height, width});
  std::copy_n(image.data(), static_cast<std::size_t>(width) * height, out.mutable_data());
  return out;
}

py::array_t<float> ReadFrames(const std::string& source, const std::string& role,
                              std::optional<std::pair<int, int>> rows) {
  FrameRole r;
  if (role == "projections")
    r = FrameRole::Projections;
  else if (role == "flats")
    r = FrameRole::Flats;
  else if (role == "darks")
    r = FrameRole::Darks;
  else
    throw py::value_error("role: \"projections\", \"flats\" or \"darks\" wanted");
  std::string error;
  std::unique_ptr<FrameSource> s;
  {
    // The same scopes as in Work, in the same order, with the lock innermost. Opening and reading
    // lock separately because the numpy array is created between them, once the source can tell
    // its size, and that needs the GIL.
    py::gil_scoped_release release;
    FatalThrows throwing;
    std::lock_guard<std::mutex> lock(io_mutex);
    s = OpenFrames(source, r, &error);
  }
  // OpenFrames reports failure by a null source and a text; it is thrown here, after the scope
  // above has taken the GIL back.
  if (!s) throw FatalError(error);
  // rows includes both ends: (10, 19) gives r0 = 10 and n = 10. A last row before the first makes
  // n less than 1 and is refused below.
  const int r0 = rows ? rows->first : 0;
  const int n = rows ? rows->second - rows->first + 1 : s->height();
  if (r0 < 0 || n < 1 || r0 + n > s->height())
    throw py::value_error("rows: (first, last) within 0 .. " + std::to_string(s->height() - 1) +
                          " wanted");
  const long frames = s->frames();
  const std::size_t per = static_cast<std::size_t>(n) * static_cast<std::size_t>(s->width());
  py::array_t<float> out = NewArray({static_cast<py::ssize_t>(frames), n, s->width()});
  float* o = out.mutable_data();
  bool ok = true;
  {
    py::gil_scoped_release release;
    FatalThrows throwing;
    std::lock_guard<std::mutex> lock(io_mutex);
    // Frame k is stored at offset k * per, so the frames lie one after another. The first failed
    // read ends the loop and is thrown below, so a partly filled array is not returned.
    for (long k = 0; k < frames && ok; ++k) ok = s->Read(k, r0, n, o + k * per, &error);
  }
  if (!ok) throw FatalError(error);
  return out;
}

// The mean of a stack of frames, summed in double precision as dravik_prep does.
// The frames of a calibration kind (one frame, or a stack) of the projections' size; each one
// also goes to stuck when there is one.
std::vector<float> MeanFrame(const py::array& frames, const char* name, int rows, int width,
                             StuckPixels* stuck) {
  // CorrectStack calls this before Work, so the GIL is held and refusals can be raised as
  // TypeError or ValueError.
  Checked(frames, name, {2, 3});
  const int n = frames.ndim() == 3 ? Dim(frames, 0) : 1;
  // Counting the dimensions from the end finds rows and columns alike in (n, rows, width) and in
  // (rows, width).
  if (Dim(frames, frames.ndim() - 2) != rows || Dim(frames, frames.ndim() - 1) != width)
    throw py::value_error(std::string(name) + ": frames of the projections' size wanted");
  const std::size_t count = static_cast<std::size_t>(rows) * width;
  const float* in = Data(frames);
  FrameMean mean(count);
  for (int k = 0; k < n; ++k) {
    mean.Add(in + static_cast<std::size_t>(k) * count);
    if (stuck) stuck->Add(in + static_cast<std::size_t>(k) * count);
  }
  return mean.Mean();
}

py::tuple CorrectStack(const py::array& projections, std::optional<py::array> dark,
                       std::optional<py::array> flat, std::optional<py::array> flat_after) {
  Checked(projections, "projections", {3});
  const long n = Dim(projections, 0);
  const int rows = Dim(projections, 1), width = Dim(projections, 2);
  if (flat_after && !flat) throw py::value_error("flat_after: wanted only with flat");
  const std::size_t count = static_cast<std::size_t>(rows) * width;
  const float* in = Data(projections);
  // Without darks, a stuck pixel is found by its value not changing over the flats and some
  // projections, as dravik_prep finds it.
  std::unique_ptr<StuckPixels> stuck;
  // With darks the pointer stays null, and MeanFrame and MakeCorrection are both given that null.
  if (!dark) stuck = std::make_unique<StuckPixels>(count);
  std::vector<float> darkMean, flatMean, afterMean;
  if (dark) darkMean = MeanFrame(*dark, "dark", rows, width, nullptr);
  // The flats have to be added to stuck before MakeCorrection reads it; the chosen projections
  // follow inside Work.
  if (flat) flatMean = MeanFrame(*flat, "flat", rows, width, stuck.get());
  if (flat_after) afterMean = MeanFrame(*flat_after, "flat_after", rows, width, stuck.get());
  py::array_t<float> out = NewArray({n, rows, width});
  float* o = out.mutable_data();
  long replaced = 0;
  Correction c;
  Work([&] {
    if (stuck)
      for (long k : StuckPixelFrames(n)) stuck->Add(in + static_cast<std::size_t>(k) * count);
    // An empty vector stands for a kind of frame that was not given. The means are moved in and
    // must not be used afterwards. A non-empty return tells why no correction could be made and
    // becomes the error message.
    const std::string nonsense = MakeCorrection(width, rows, std::move(darkMean),
                                                std::move(flatMean), std::move(afterMean),
                                                stuck.get(), &c);
    if (!nonsense.empty()) Error(nonsense.c_str());
    // CorrectFrame works in place, so the projections are copied to the output first and the
    // caller's stack is left as it was.
    std::copy_n(in, static_cast<std::size_t>(n) * count, o);
    // Each frame gets its position in the scan from 0 to 1, for the interpolation between the
    // flats before and after: with n = 5 the values are 0, 0.25, 0.5, 0.75 and 1. A single view
    // takes 0, which avoids dividing by 0.
    for (long k = 0; k < n; ++k)
      replaced += CorrectFrame(c, n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0.0,
                               o + k * count);
  });
  // Made after Work because it is a Python object; the map in c is converted element by element to
  // bool.
  py::array_t<bool> defective({rows, width});
  std::copy(c.defective.begin(), c.defective.end(), defective.mutable_data());
  return py::make_tuple(out, defective, replaced);
}

py::array_t<float> RemoveStripesArray(const py::array& sinogram, const std::string& method) {
  Checked(sinogram, "sinogram", {2, 3});
  StripeRemoval stripes;
  // ParseStripes fills stripes and reports a malformed method by returning false, which becomes a
  // ValueError before the output is allocated.
  if (!ParseStripes(method.c_str(), &stripes))
    throw py::value_error("method: none, auto, sort, mean, sort:SIZE or mean:SIZE wanted (SIZE "
                          "odd, 3 .. 101)");
  const int layers = sinogram.ndim() == 3 ? Dim(sinogram, 0) : 1;
  const int views = Dim(sinogram, sinogram.ndim() - 2), width = Dim(sinogram, sinogram.ndim() - 1);
  // The input's shape is reused, so a 2-dimensional sinogram comes back 2-dimensional and not as a
  // stack of one layer.
  Shape shape(sinogram.shape(), sinogram.shape() + sinogram.ndim());
  py::array_t<float> out = NewArray(shape);
  float* o = out.mutable_data();
  const float* in = Data(sinogram);
  const std::size_t count = static_cast<std::size_t>(views) * width;
  Work([&] {
    std::copy_n(in, count * static_cast<std::size_t>(layers), o);
    // Each layer is treated on its own, in place on the copy; layer l starts l * count samples in.
    for (int l = 0; l < layers; ++l) RemoveStripes(stripes, views, width, o + l * count);
  });
  return out;
}

py::tuple WriteTiff(const std::string& path, const py::array& image) {
  Checked(image, "image", {2});
  const int height = Dim(image, 0), width = Dim(image, 1);
  const float* in = Data(image);
  float lo = 0, hi = 0;
  Work([&] {
    // The writer takes one pointer per row; these point into the caller's array, so the image is
    // not copied here.
    std::vector<const float*> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = in + y * static_cast<std::size_t>(width);
    std::lock_guard<std::mutex> lock(io_mutex);
    StoreImageFile_Float(path.c_str(), width, height, rows.data(), SIF_F_desc);
    // The writer leaves the bounds in globals that a later write replaces, so they must be read
    // before the lock is released.
    lo = SIF_F_min;
    hi = SIF_F_max;
  });
  return py::make_tuple(lo, hi);
}

#ifdef CTOOLKIT_CENTRE
py::dict FitDict(const MirrorFit& f) {
  // A fit that was not found gives an empty dict, but FindCentre tests found first and returns
  // None in that case.
  if (!f.found) return {};
  return py::dict(py::arg("centre") = f.centre, py::arg("correlation") = f.correlation,
                  py::arg("overlap") = f.overlap, py::arg("contrast") = f.contrast);
}

py::dict FindCentre(const py::array& sinogram, std::optional<py::array> mirror, double start_angle,
                    const std::string& kind, std::optional<std::pair<double, double>> search_range,
                    double step, const std::string& measure, std::optional<int> threads) {
  Checked(sinogram, "sinogram", {2});
  const int M = Dim(sinogram, 0), nx = Dim(sinogram, 1);
  if (mirror) {
    // One dimension is required, and the length must match below because MirrorCentre is given a
    // single width for both rows.
    Checked(*mirror, "mirror", {1});
    if (Dim(*mirror, 0) != nx) throw py::value_error("mirror: one row of the sinogram's width");
  }
  const bool refraction = kind == "refraction";
  if (!refraction && kind != "attenuation")
    throw py::value_error("kind: \"attenuation\" or \"refraction\" wanted");
  CentreSearchSettings settings;
  if (!FocusMeasureByName(measure, &settings.measure))
    throw py::value_error("measure: gradient, variation, entropy or negative wanted");
  if (!CentreStepTaken(step)) throw py::value_error("step: 0.01 to 64 wanted");
  settings.step = step;
  // Without a range, ranged and the two bounds keep their defaults. Given bounds are stored as
  // they come and tested by CheckCentreRange inside Work.
  if (search_range) {
    settings.ranged = true;
    settings.c0 = search_range->first;
    settings.c1 = search_range->second;
  }
  const int K = Workers(threads);
  // Seen from the opposite side, a refraction profile is mirrored and changes sign, while an
  // attenuation profile is just mirrored; both mirror fits below are told which case holds.
  const int sign = refraction ? -1 : 1;
  const float* in = Data(sinogram);
  const float* row180 = mirror ? Data(*mirror) : nullptr;
  CentreEvidence evidence;
  CentreDecision decision;
  Work([&] {
    const double t0 = StartAngle(start_angle);
    CheckCentreRange(settings, nx);
    CBPEngine engine;
    FloatImage* P = engine.Init(nx, M, K, refraction ? DPC_R : Chesler);
    if (!P) Error("memory allocation error.");
    std::memcpy(P->data(), in, static_cast<std::size_t>(M) * nx * sizeof(float));
    // Tested before the fits and the search, since a layer without structure gives them nothing to
    // align or to focus on.
    if (!LayerHasStructure(*P))
      Error("the layer shows no structure: the rotation centre cannot be decided.");
    // The estimates need unfiltered samples, and two of them read the engine's buffer, so they are
    // gathered before the first Run.
    if (row180) evidence.frames = MirrorCentre(in, row180, nx, sign);
    evidence.wrap = SinogramWrapCentre(*P, sign);
    evidence.mass = MassCentre(*P, t0, refraction);
    bool filtered = false;
    // The first call passes false and later ones true, so the sinogram is filtered once and shared
    // by the candidate centres. The divisor is 1.0, as this function is given no pitch. The
    // explicit return type makes the lambda return a reference; without it each slice would be
    // copied.
    const SliceAtCentre sliceAt = [&](double c) -> const FloatImage& {
      const FloatImage& slice = engine.Run(1.0, -c, t0, filtered);
      filtered = true;
      return slice;
    };
    decision = DecideCentre(evidence, nx, settings, sliceAt);
    // An undecided search ends as ctoolkit.Error with its reason, so the dict below is built only
    // for a decided centre.
    if (!decision.decided) Error((decision.why + ": the rotation centre cannot be decided.").c_str());
  });
  // Candidates in order of centre.
  std::vector<std::size_t> order(decision.centres.size());
  // Indices are sorted instead of the centres themselves, so that each score stays with its
  // centre. Centres {101, 99, 100} with scores {3, 1, 2} give the order {1, 2, 0}, hence 99, 100,
  // 101 with scores 1, 2, 3.
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    return decision.centres[p] < decision.centres[q];
  });
  std::vector<double> centres, scores;
  for (std::size_t k : order) {
    centres.push_back(decision.centres[k]);
    scores.push_back(decision.scores[k]);
  }
  py::dict d;
  d["centre"] = decision.centre;
  d["estimates"] = decision.how;
  d["agreement"] = decision.agreement;
  d["coarse"] = decision.coarse;
  d["coarse_source"] = decision.coarseSource;
  // The cast to py::object gives the two branches of the conditional a common type.
  d["mirror"] = evidence.frames.found ? py::object(FitDict(evidence.frames)) : py::none();
  d["sinogram_ends"] = evidence.wrap.found ? py::object(FitDict(evidence.wrap)) : py::none();
  d["mass"] = py::none();
  if (evidence.mass.found)
    d["mass"] = py::dict(py::arg("centre") = evidence.mass.centre,
                         py::arg("mass_spread") = evidence.mass.massSpread,
                         py::arg("residual") = evidence.mass.residual);
  d["candidates"] = centres;
  d["scores"] = scores;
  d["measure"] = measure;
  return d;
}
#endif

}  // namespace

// The name given here must equal the name the module is imported under, because Python finds the
// init function by it.
PYBIND11_MODULE(ctoolkit, m) {
  m.doc() = R"(The CT toolkit's library on numpy arrays.

Conventions: arrays are numpy float32 and C-contiguous, in and out (anything else is refused
with TypeError or ValueError; convert with numpy.ascontiguousarray(a, dtype=numpy.float32)).
Images are (rows, columns), row 0 first; a sinogram is (views, detector samples), view 0 first,
views spread evenly over 180 degrees; a projection stack is (views, rows, columns). Lengths are in
the unit of the detector pitch unless said otherwise; the rotation centre is the detector column
(0-based, fractional) the rotation axis projects onto; angles are in degrees. Every result is a
new array owned by the caller. Work runs with the GIL released; threads=None takes the worker
count from CBP_THREADS (default 2) as the programs do, and slices are bit-identical to the
programs' at the same worker count. Failures raise ctoolkit.Error with the programs' message.)";

  // Error derives from RuntimeError, so an except clause for RuntimeError catches it too. What is
  // thrown as py::value_error or py::type_error keeps its Python type and is not an Error.
  py::register_exception<FatalError>(m, "Error", PyExc_RuntimeError);

  // The py::arg entries are matched to the C++ parameters by position, so their order must follow
  // the function's signature. The default None for threads arrives as an empty std::optional.
  m.def("reconstruct", &Reconstruct, py::arg("sinogram"), py::arg("centre"),
        py::arg("pitch") = 1.0, py::arg("start_angle") = 0.0, py::arg("threads") = py::none(),
        py::arg("engine") = "exact",
        R"(Reconstructs one slice from an attenuation sinogram, as dravik does.

sinogram: (views, width) float32 line integrals (views over 180 degrees, view 0 first).
centre: rotation centre RC, detector column, 0 < centre < width - 1.
pitch: detector sampling interval Dr; slice values are per unit of this length.
start_angle: angle of view 0 (RA0), degrees.
threads: engine workers (None: CBP_THREADS, default 2); 1 <= threads <= views.
engine: "exact" (dravik's fixed-point engine, the same bytes as dravik) or "fourier" (the
  Fourier-domain engine of dravik_volume --engine fourier: several times faster on wide slices,
  within some 0.2 % of the exact engine; docs/benchmarks.md).
Returns a (width, width) float32 slice; pixels outside the reconstruction circle are 0.)");
  // Distance and pitch have no defaults here, unlike the pitch of reconstruct, so a call without
  // them is refused with TypeError.
  m.def("reconstruct_phase", &ReconstructPhase, py::arg("sinogram"), py::arg("centre"),
        py::arg("sdd"), py::arg("pitch"), py::arg("start_angle") = 0.0,
        py::arg("threads") = py::none(), py::arg("engine") = "exact",
        R"(Reconstructs one slice of the refractive-index decrement from a sinogram of refraction
profiles (background already subtracted), as dravik_phase does.

sdd: sample-detector distance; pitch: signed detector interval Dp, in the unit of sdd; the result
is scaled by sdd / pitch. centre, start_angle (degrees), threads and engine as for reconstruct.)");
  // The default for margins must keep its three elements, or a call that leaves it out would be
  // refused by the length test in ReconstructStack.
  m.def("reconstruct_stack", &ReconstructStack, py::arg("projections"), py::arg("centre"),
        py::arg("pitch") = 1.0, py::arg("start_angle") = 0.0, py::arg("dz") = 0.0,
        py::arg("margins") = std::vector<int>{0, 0, 0}, py::arg("slices") = py::none(),
        py::arg("threads") = py::none(), py::arg("engine") = "exact",
        R"(Reconstructs slices from a stack of projections of pixel values (intensities), as dravik
does: every view corrected by I0 from its margins (logarithm), the rows of each slice gathered
with the vertical displacement, and reconstructed.

projections: (views, rows, columns) float32, the N views only (not the extra file at 180 degrees).
centre, pitch, start_angle (degrees), threads, engine: as for reconstruct.
dz: vertical displacement Dz over the scan, in rows; slices 0 .. rows + ceil(|dz|) - 1 exist.
margins: (top, left, right) rows and columns the sample never shadows; (0, 0, 0) takes the
  values as line integrals already.
slices: (first, last) slice indices, both included (None: all).
Returns (slices, columns, columns) float32.)");
  m.def("i0_correct", &I0CorrectArray, py::arg("projection"), py::arg("top") = 0,
        py::arg("left") = 0, py::arg("right") = 0, py::arg("mode") = "log",
        R"(Normalises a projection (rows, columns) by the incident intensity I0 estimated from its
margins: top rows, left and right columns. mode "log" gives ln(I0 / value) (dravik), "offset"
gives value - I0 (dravik_phase). Returns a new array.)");
  m.def("read_projection", &ReadProjection, py::arg("path"),
        R"(Reads one projection file as the reconstruction programs do: pixel values, integer samples
mapped by the image description's pixel-value map. Returns (rows, columns) float32.)");
  m.def("read_frames", &ReadFrames, py::arg("source"), py::arg("role") = "projections",
        py::arg("rows") = py::none(),
        R"(Reads every frame of a source as dravik_prep does: a directory of TIFF files, one TIFF
file, FILE.his[:A-B], or FILE.h5[:/PATH] (HDF5 / NXtomo; without a path the Data Exchange
dataset of role: "projections", "flats" or "darks"). rows: (first, last) detector rows, both
included (None: all). Returns (frames, rows, columns) float32.)");
  // None for an array arrives as an empty std::optional, which CorrectStack tells apart from an
  // array that was given.
  m.def("correct", &CorrectStack, py::arg("projections"), py::arg("dark") = py::none(),
        py::arg("flat") = py::none(), py::arg("flat_after") = py::none(),
        R"(Flat and dark correction into line integrals, with defective pixels filled, as
dravik_prep does. projections: (views, rows, columns); dark, flat, flat_after: frames (n, rows,
columns) or one frame (rows, columns), averaged. Without flats the result is P - D. flat_after:
flats after the scan; the flat of view v is then interpolated linearly over the views.
Returns (corrected, defective, replaced): the line integrals, a (rows, columns) bool map of
defective pixels, and the number of samples replaced or clamped.)");
  m.def("remove_stripes", &RemoveStripesArray, py::arg("sinogram"), py::arg("method") = "auto",
        R"(Removes stripes (rings in the slice) from a sinogram (views, width) or a stack of them
(layers, views, width), as dravik_prep --stripes does. method: "none", "auto", "sort", "mean",
"sort:SIZE" or "mean:SIZE" (SIZE odd, 3 .. 101 columns). Returns a new array.)");
  m.def("write_tiff", &WriteTiff, py::arg("path"), py::arg("image"),
        R"(Stores a (rows, columns) float32 image as dravik stores slices: uncompressed 32-bit float
TIFF with its minimum and maximum in the description, under its final name only when complete.
Returns (minimum, maximum).)");
#ifdef CTOOLKIT_CENTRE
  // Bound only in builds with CTOOLKIT_CENTRE; without it the module has no such attribute, so
  // callers can test for it with hasattr.
  m.def("find_centre", &FindCentre, py::arg("sinogram"), py::arg("mirror") = py::none(),
        py::arg("start_angle") = 0.0, py::arg("kind") = "attenuation",
        py::arg("search_range") = py::none(), py::arg("step") = 0.5,
        py::arg("measure") = "entropy", py::arg("threads") = py::none(),
        R"(Finds the rotation centre of one layer, deciding as dravik_centre does. The mirror of view 0
against the view at 180 degrees (mirror: the layer's row of that view, when there is one) and
against the sinogram's last views place a focus search: the layer reconstructed at candidate
centres step apart (detector samples), scored by measure ("entropy", "gradient", "variation",
"negative"), the peak refined by a parabola. The answer comes only when the estimates confirm each
other; otherwise ctoolkit.Error says why ("...: the rotation centre cannot be decided.").
search_range: (c0, c1) to search only those centres. kind: "attenuation" or "refraction".
Returns a dict: centre, estimates (how it was made, as the program prints them), agreement
(samples), coarse and coarse_source ("mirror", "sinogram", "mass", "middle" or "range"), mirror,
sinogram_ends and mass (their fits, or None), candidates and scores (in order of centre),
measure.)");
#endif
}
