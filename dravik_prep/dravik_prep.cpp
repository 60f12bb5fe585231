// dravik_prep: detector frames (TIFF, HDF5 or HIS) with their flats and darks into the
// projection directory the reconstruction programs read with margins 0 0 0: one float TIFF of
// line integrals per frame. See docs/prep.md and man dravik_prep.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "cli.h"
#include "correct.h"
#include "error.h"
#include "file_bytes.h"
#include "frame_pipe.h"
#include "frames.h"
#include "large_buffer.h"
#include "output_check.h"
#include "paths.h"
#include "progress.h"
#include "regular_file.h"
#include "rif_f.h"
#include "run_owner.h"
#include "sif_f_fast.h"
#include "stored_rows.h"
#include "stripes.h"

namespace fs = std::filesystem;

namespace {

constexpr char kProgram[] = "dravik_prep";
constexpr char kSynopsis[] =
    "Usage: dravik_prep [--dark SRC] [--flat SRC] [--flat-after SRC] [--stripes none|auto|METHOD] "
    "[--zingers THRESHOLD] [--double-flat] [--rows A:B] [--memory SIZE] [--angles FILE] "
    "[--report FILE] PROJECTIONS OUT_DIR";
constexpr char kOptions[] =
    "  --dark SRC          dark frames, averaged\n"
    "  --flat SRC          flat (open-beam) frames, averaged; taken before the scan when\n"
    "                      --flat-after is given\n"
    "  --flat-after SRC    flat frames taken after the scan: the flat of frame v of n is\n"
    "                      interpolated with weight v / (n - 1) of these\n"
    "  --stripes MODE      stripe (ring) removal on each sinogram row: none (default),\n"
    "                      auto[:SIZE] (the striped columns only), sort[:SIZE] or mean[:SIZE]\n"
    "  --zingers THRESHOLD replace the samples of a projection brighter by more than\n"
    "                      THRESHOLD (relative, e.g. 0.2) than their 3 x 3 median and than\n"
    "                      the same pixel in the frames before and after, by that median\n"
    "  --double-flat       divide by a second flat: the mean transmission of all\n"
    "                      projections over its mean across nearby columns (needs --flat)\n"
    "  --rows A:B          keep detector rows A to B - 1 only\n"
    "  --memory SIZE       memory for stripe removal and HDF5 chunks, bytes with K, M or G\n"
    "                      (default 1G)\n"
    "  --angles FILE       the projections' rotation angles in degrees, one a line (instead\n"
    "                      of the HDF5 file's)\n"
    "  --report FILE       list the defective pixels in FILE (not inside OUT_DIR)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "SRC and PROJECTIONS: a directory of TIFF files, a TIFF file (all pages), FILE.his[:A-B]\n"
    "or FILE.h5[:/dataset] (.hdf5, .nxs; an NXtomo entry split by its image keys, else Data\n"
    "Exchange datasets by default); FILE.tif:A-B and FILE.h5[:/dataset]:A-B take frames A to B.";

// What a failure must take away: the staging directory of unfinished output. Kept in a plain
// buffer, since the fatal exit may come from any module.
char gStaging[4096];
char gReport[4096];  // the report, once stored: a failed run leaves none
// The storing threads of the frames, joined before a failure takes their files away.
constexpr int kStorers = 2;
std::thread* gStoring[kStorers] = {};
// Held while the staging directory becomes OUT_DIR: a signal's clean-up must not take files out
// of it while it moves.
std::mutex gPublishing;

// Takes the staging directory and the report away; whether the directory is gone (or was
// published).
bool TakeAway() {
  const std::lock_guard<std::mutex> lock(gPublishing);
  std::error_code ec;
  if (gStaging[0]) fs::remove_all(gStaging, ec);
  if (gReport[0]) unlink(gReport);
  return !gStaging[0] || !fs::exists(gStaging, ec);
}

void CleanUp() { TakeAway(); }

// What a signal takes away: as a failure does, again while threads still at work make files in
// the staging directory meanwhile, until it is gone (then no file can be made in it).
void CleanUpOnSignal() {
  for (int i = 0; i < 1000; ++i)
    if (TakeAway()) return;
}

[[noreturn]] void Fail(const std::string& message) {
  // A file taken away by a signal's clean-up under this thread is no failure of the run.
  if (EndingOnSignal()) AwaitSignalEnd();
  // A storing thread still at work finishes first, so that its file goes with the rest.
  for (std::thread* t : gStoring)
    if (t && t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  // A message that asks a question ends with its question mark.
  const char* end = !message.empty() && message.back() == '?' ? "" : ".";
  std::fprintf(stderr, "%s : %s%s\n", kProgram, message.c_str(), end);
  ExitFailure();  // the fatal hook cleans up
}

[[noreturn]] void Usage() {
  std::fprintf(stderr, "%s\nTry 'dravik_prep --help'.\n", kSynopsis);
  ExitFailure();
}

struct Options {
  std::string dark, flat, flatAfter, report, projections, outDir, angles;
  StripeRemoval stripes;
  int rowA = 0, rowB = -1;
  double zingers = 0;  // 0: no zinger removal
  bool doubleFlat = false;
  unsigned long long memory = 1ULL << 30;
};

bool ParseRows(const char* text, int* a, int* b) {
  const std::string t = text;
  const std::size_t colon = t.find(':');
  if (colon == std::string::npos) return false;
  auto number = [](const std::string& s, int* v) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *v = std::atoi(s.c_str());
    return true;
  };
  return number(t.substr(0, colon), a) && number(t.substr(colon + 1), b) && *a < *b;
}

// A relative threshold: a plain decimal number above 0 and at most 100.
bool ParseThreshold(const char* text, double* value) {
  const std::string t = text;
  if (t.empty() || t.size() > 16 || t.find_first_not_of("0123456789.") != std::string::npos)
    return false;
  char* end = nullptr;
  *value = std::strtod(text, &end);
  return end && *end == '\0' && *value > 0 && *value <= 100;
}

Options Parse(int argc, char** argv) {
  Options o;
  static const option longs[] = {{"dark", required_argument, nullptr, 'd'},
                                 {"flat", required_argument, nullptr, 'f'},
                                 {"flat-after", required_argument, nullptr, 'a'},
                                 {"stripes", required_argument, nullptr, 's'},
                                 {"rows", required_argument, nullptr, 'r'},
                                 {"memory", required_argument, nullptr, 'm'},
                                 {"report", required_argument, nullptr, 'p'},
                                 {"zingers", required_argument, nullptr, 'z'},
                                 {"double-flat", no_argument, nullptr, 'D'},
                                 {"angles", required_argument, nullptr, 'A'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, 'v'},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c, index = 0;
  std::string seen;
  while ((c = getopt_long(argc, argv, "", longs, &index)) != -1) {
    // An option given twice would silently keep its last value (a second --dark for more
    // darks, say): it is refused.
    if (c != '?' && c != 'h' && c != 'v') {
      if (seen.find(static_cast<char>(c)) != std::string::npos)
        Fail(std::string("--") + longs[index].name + " given more than once");
      seen.push_back(static_cast<char>(c));
    }
    switch (c) {
      case 'd':
        o.dark = optarg;
        break;
      case 'f':
        o.flat = optarg;
        break;
      case 'a':
        o.flatAfter = optarg;
        break;
      case 's':
        if (!ParseStripes(optarg, &o.stripes)) Fail("bad value for --stripes");
        break;
      case 'r':
        if (!ParseRows(optarg, &o.rowA, &o.rowB)) Fail("bad value for --rows (A:B, A < B)");
        break;
      case 'm':
        if (!ParseSize(optarg, &o.memory)) Fail("bad value for --memory");
        break;
      case 'p':
        o.report = optarg;
        break;
      case 'A':
        o.angles = optarg;
        break;
      case 'D':
        o.doubleFlat = true;
        break;
      case 'z':
        if (!ParseThreshold(optarg, &o.zingers)) Fail("bad value for --zingers");
        break;
      case 'h':
        std::printf("%s\n\n%s\nThe manual: man %s\n", kSynopsis, kOptions, kProgram);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("standard output not written.");
        std::exit(0);
      case 'v':
        PrintVersion(kProgram);
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("standard output not written.");
        std::exit(0);
      default:
        Usage();
    }
  }
  if (argc - optind != 2) Usage();
  o.projections = argv[optind];
  o.outDir = argv[optind + 1];
  return o;
}

std::unique_ptr<FrameSource> Open(const std::string& source, FrameRole role) {
  std::string error;
  std::unique_ptr<FrameSource> s = OpenFrames(source, role, &error);
  if (!s) Fail(error);
  return s;
}

// A second source of first's frames, for another thread: the same frames, from the same files
// as they were when first opened them (a file replaced or changed since would give frames of
// another size into first's buffers, or other frames).
std::unique_ptr<FrameSource> OpenAgain(const FrameSource& first, const std::string& source,
                                       FrameRole role) {
  // A reader that can be copied holds its files' identities and checks them as it opens them.
  if (std::unique_ptr<FrameSource> copy = first.Copy()) return copy;
  std::unique_ptr<FrameSource> s = Open(source, role);
  if (s->width() != first.width() || s->height() != first.height() ||
      s->frames() != first.frames() || s->identity() != first.identity())
    Fail(source + " : changed while being read");
  return s;
}

// How s is best read within memory bytes: 0 frame by frame, else in bands of that many rows.
int PlanReading(FrameSource& s, std::size_t memory) {
  std::string error;
  const int band = s.PlanReading(memory, &error);
  if (band < 0) Fail(error);
  return band;
}

// The bands of rows r0 .. r0 + rows - 1 that start at multiples of band (or the one block when
// band is 0): fn(first row, rows) for each, top to bottom.
template <class Fn>
void ForEachBand(int r0, int rows, int band, Fn fn) {
  for (int r = r0; r < r0 + rows;) {
    const int end = band > 0 ? std::min(r0 + rows, (r / band + 1) * band) : r0 + rows;
    fn(r, end - r);
    r = end;
  }
}

// Pixels of a band of rows that Average sums over every frame at a time: its sums in double
// and the samples read stay in the processor's second-level cache.
constexpr std::size_t kCalibrationBand = std::size_t{1} << 15;

// Mean of all frames of a source over the kept rows, accumulated in double precision; each frame
// is shown to stuck when given. Frames stored in chunks across frames are read by bands (the
// sums, and what stuck sees of each pixel, are those of the frames read whole).
// Frames read whole are summed in two halves of the rows, the lower one on a thread of its own
// through a second source of the same frames (again(s)): each pixel's sum is the same.
std::vector<float> Average(FrameSource& s,
                           const std::function<std::unique_ptr<FrameSource>(const FrameSource&)>& again,
                           int r0, int rows, int width, const char* what, std::size_t memory,
                           StuckPixels* stuck = nullptr) {
  const std::size_t n = static_cast<std::size_t>(rows) * width;
  const int band = PlanReading(s, memory);
  if (band > 0) {
    std::vector<float> mean(n), block(static_cast<std::size_t>(s.frames()) * band * width);
    Progress progress(what, rows);
    ForEachBand(r0, rows, band, [&](int r, int b) {
      std::string error;
      if (!s.ReadBand(0, s.frames(), r, b, block.data(), &error)) Fail(error);
      const std::size_t part = static_cast<std::size_t>(b) * width;
      FrameMean m(part);
      const std::size_t at = static_cast<std::size_t>(r - r0) * width;
      for (long k = 0; k < s.frames(); ++k) {
        m.Add(block.data() + static_cast<std::size_t>(k) * part);
        if (stuck) stuck->Add(block.data() + static_cast<std::size_t>(k) * part, at, part);
      }
      const std::vector<float> got = m.Mean();
      std::copy(got.begin(), got.end(), mean.begin() + static_cast<std::ptrdiff_t>(r - r0) * width);
      progress.Update(r + b - r0);
    });
    return mean;
  }
  // The halves meet at a block of the source's rows, so that none is decoded twice; a source
  // without such blocks is read whole on this thread.
  const int block = s.RowBlock();
  const int top = block > 0 ? (r0 + rows / 2) / block * block - r0 : 0;
  // Each half is summed a band of rows at a time over every frame (bands that start on the
  // source's blocks), so that the sums stay in the processor's cache and no whole frame of
  // samples or sums is made; a source without such blocks gives its half at once.
  int step = rows;
  if (block > 0) {
    const int fit = static_cast<int>(std::max<std::size_t>(1, kCalibrationBand / static_cast<std::size_t>(width)));
    step = (fit + block - 1) / block * block;
  }
  // The mean of rows r0 + a .. r0 + b - 1 over every frame of source into its place in mean,
  // shown to stuck (which counts a frame by its part at pixel 0); the error of the first frame
  // not read, if any.
  std::vector<float> mean = LargeVector<float>(n);
  auto half = [&](FrameSource& source, int a, int b, Progress* progress, std::string* error) {
    try {
      const std::size_t most = static_cast<std::size_t>(std::min(step, b - a)) * width;
      FrameMean sum(most);
      std::vector<float> frame = LargeVector<float>(most);
      bool ok = true;
      ForEachBand(r0 + a, b - a, step, [&](int r, int h) {
        if (!ok) return;
        const std::size_t m = static_cast<std::size_t>(h) * width;
        const std::size_t at = static_cast<std::size_t>(r - r0) * width;
        sum.Restart(m);
        for (long k = 0; k < source.frames(); ++k) {
          ok = source.Read(k, r, h, frame.data(), error);
          if (!ok) return;
          sum.Add(frame.data());
          if (stuck) stuck->Add(frame.data(), at, m);
        }
        sum.MeanInto(mean.data() + at);
        if (progress) progress->Update(r + h - r0 - a);
      });
    } catch (const std::bad_alloc&) {
      *error = "not enough memory";
    }
  };
  Progress progress(what, top <= 0 || top >= rows ? rows : top);
  std::string error, lowerError;
  if (top <= 0 || top >= rows) {
    half(s, 0, rows, &progress, &error);
  } else {
    std::unique_ptr<FrameSource> second = again(s);
    std::thread helper(half, std::ref(*second), top, rows, nullptr, &lowerError);
    half(s, 0, top, &progress, &error);
    helper.join();
  }
  if (!error.empty()) Fail(error);
  if (!lowerError.empty()) Fail(lowerError);
  return mean;
}

void CheckSize(const FrameSource& s, const FrameSource& p, const std::string& name) {
  if (s.width() != p.width() || s.height() != p.height())
    Fail(name + " : frames of " + std::to_string(s.width()) + " x " + std::to_string(s.height()) +
         " differ from the projections' " + std::to_string(p.width()) + " x " +
         std::to_string(p.height()));
}

// OUT_DIR must be empty (every entry would be listed as a view) or not exist yet. The output is
// staged in a hidden directory beside it (same parent, so same file system), which takes the
// name OUT_DIR in one rename once the whole run has succeeded: no reader ever sees part of it,
// and a killed run leaves nothing a scan of OUT_DIR would list.
std::string PrepareOutDir(const Options& o, std::string* target) {
  std::error_code ec;
  const fs::path dir(o.outDir);
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) Fail(o.outDir + " : not a directory");
    if (fs::directory_iterator(dir, ec) != fs::directory_iterator() || ec)
      Fail(o.outDir + " : directory not empty");
  }
  // "out/", "out/." and "." name their folder by its last real element.
  fs::path whole = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) whole = fs::absolute(dir, ec).lexically_normal();
  while (!whole.empty() && whole.filename().empty() && whole != whole.root_path())
    whole = whole.parent_path();
  if (whole.filename().empty() || whole == whole.root_path())
    Fail(o.outDir + " : directory not made");
  // ".NAME.dravik_prep-HOST-PID": the staging directory of an ended run is taken away, that of
  // a live one (on another host, one that cannot be looked at) means OUT_DIR is in use.
  const std::string prefix = "." + whole.filename().string() + ".dravik_prep-";
  const std::vector<Owner> live =
      RemoveStale(whole.parent_path().string(), prefix, kProgram, "staging directory");
  if (!live.empty())
    Fail(o.outDir + " : in use by another run (process " + std::to_string(live[0].pid) + " on " +
         live[0].host + ")");
  const std::string staging = (whole.parent_path() / (prefix + ThisOwner())).string();
  if (staging.size() >= sizeof gStaging - 64) Fail(o.outDir + " : path too long");
  if (!fs::create_directory(staging, ec)) Fail(o.outDir + " : directory not made");
  std::snprintf(gStaging, sizeof gStaging, "%s", staging.c_str());
  *target = whole.string();
  return staging;
}

// The corrected frames of the kept rows while stripes are removed: in memory when they fit
// the budget, else in a file of the staging directory that no name refers to.
class Stack {
 public:
  Stack(std::size_t frameFloats, long frames, bool inMemory, const std::string& staging)
      : floats_(frameFloats) {
    if (inMemory) {
      // Not value-initialised: every float is written before it is read, and zeroing the
      // whole stack first cost a fifth of the run.
      memory_.reset(new float[frameFloats * static_cast<std::size_t>(frames)]);
      return;
    }
    const std::string path = staging + "/stack";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd_ < 0) Fail(path + " : file not made");
    unlink(path.c_str());
  }
  ~Stack() {
    if (fd_ >= 0) close(fd_);
  }
  // The frames themselves when they are held in memory, else null.
  float* Data() { return memory_.get(); }
  // Rows r0 .. r0 + n - 1 of frame k, width floats each.
  void Put(long k, std::size_t at, std::size_t count, const float* from) {
    if (fd_ < 0) {
      std::memcpy(&memory_[k * floats_ + at], from, count * sizeof(float));
    } else if (!WriteAt(fd_, from, count * sizeof(float), Offset(k, at))) {
      Fail("scratch space for stripe removal not written");
    }
  }
  void Get(long k, std::size_t at, std::size_t count, float* to) {
    if (fd_ < 0) {
      std::memcpy(to, &memory_[k * floats_ + at], count * sizeof(float));
    } else if (ReadAt(fd_, to, count * sizeof(float), Offset(k, at)) != count * sizeof(float)) {
      Fail("scratch space for stripe removal not read");
    }
  }

 private:
  std::uint64_t Offset(long k, std::size_t at) const {
    return (static_cast<std::uint64_t>(k) * floats_ + at) * sizeof(float);
  }
  std::size_t floats_;
  std::unique_ptr<float[]> memory_;
  int fd_ = -1;
};

// What the rotation angles of a file say about the output: whether a closing view must be made
// up, and the start angle. The reconstruction programs spread the views they keep (all files but
// the last) over 180 degrees in equal steps, so the angles must be just that.
struct Geometry {
  bool known = false;
  bool madeUpClosing = false;
  double start = 0, step = 0;
};

std::string Degrees(double a) {
  char b[64];
  std::snprintf(b, sizeof b, "%.6g", a);
  return b;
}

Geometry CheckAngles(const std::vector<double>& a, long n, const std::string& source) {
  Geometry g;
  if (a.empty()) return g;
  if (static_cast<long>(a.size()) != n)
    Fail(source + " : " + std::to_string(a.size()) + " angles for " + std::to_string(n) +
         " projections");
  if (n < 3) Fail(source + " : too few projections for a scan over 180 degrees");
  const double span = a.back() - a.front();
  const double step = span / static_cast<double>(n - 1);
  if (!(step > 0))
    Fail(source + " : the angles do not increase (" + Degrees(a.front()) + " to " +
         Degrees(a.back()) + " degrees)");
  // Equal steps: every angle within 2 % of a step of its place (files keep angles to a few
  // decimals, and encoders wobble by less).
  const double slack = 0.02 * step;
  for (long k = 0; k < n; ++k) {
    const double expected = a.front() + static_cast<double>(k) * step;
    if (std::fabs(a[static_cast<std::size_t>(k)] - expected) > slack)
      Fail(source + " : the angles are not in equal steps (view " + std::to_string(k) + " at " +
           Degrees(a[static_cast<std::size_t>(k)]) + " degrees, " + Degrees(expected) +
           " expected)");
  }
  g.known = true;
  g.start = a.front();
  g.step = step;
  if (std::fabs(span - 180) <= slack) return g;  // the closing view at 180 degrees is there
  if (std::fabs(span + step - 180) <= slack) {
    g.madeUpClosing = true;
    return g;
  }
  if (span + step >= 360 - slack)
    Fail(source + " : a scan over 360 degrees (" + Degrees(a.front()) + " to " +
         Degrees(a.back()) + " in steps of " + Degrees(step) +
         "); the reconstruction takes 180 degrees: give the frames of a half turn as a range "
         "(SRC:A-B) with its flats and darks");
  Fail(source + " : the angles span " + Degrees(span) + " degrees in steps of " + Degrees(step) +
       ", not 180 degrees");
}

// The closing view of a scan that has none: view 0 (as stored) mirrored left to right, which is
// what a parallel beam sees at 180 degrees, marked in its description as made up.
void StoreClosingView(const std::string& view0, const std::string& path) {
  int width = 0, height = 0;
  FloatImage image;
  ReadImageFile_Float(view0.c_str(), &width, &height, &image, nullptr);
  std::vector<float> samples(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  std::vector<const float*> rows;
  for (int r = 0; r < height; ++r) {
    float* row = samples.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(width);
    const float* in = image[static_cast<std::size_t>(r)];
    for (int k = 0; k < width; ++k) row[k] = in[width - 1 - k];
    rows.push_back(row);
  }
  StoreImageFile_Float(path.c_str(), width, height, rows.data(), kMadeUpClosingView);
}

void WriteReport(const Options& o, const Correction& c) {
  AtomicFile f;
  if (!f.Open(o.report)) Fail(o.report + " : file not stored");
  std::fprintf(f.file(), "# defective detector pixels: column row (rows of the input frames)\n");
  for (int r = 0; r < c.rows; ++r)
    for (int k = 0; k < c.width; ++k)
      if (c.defective[static_cast<std::size_t>(r) * c.width + k])
        std::fprintf(f.file(), "%d %d\n", k, r + o.rowA);
  if (!f.Commit()) Fail(o.report + " : file not stored");
  std::snprintf(gReport, sizeof gReport, "%s", o.report.c_str());
}

// Rows of a band that StoreDirectly reads, corrects and stores at a time: about 256 KiB of
// floats, which stay in the processor's second-level cache with the samples they are read from.
constexpr std::size_t kBandFloats = std::size_t{1} << 16;
// Frames a worker corrects band by band together: the dark and gain rows of a band, read from
// memory for the first, are still in the cache for the others.
constexpr long kFramesTogether = 2;

// Frames 0 .. n - 1 of the kept rows r0 .. r0 + rows - 1 corrected by c (no flat drift) and
// stored under staging as name(k), on two workers: this thread takes the even groups of
// kFramesTogether frames through source, *helper (joined by Fail) the odd ones through second,
// a source of the same frames. Adds the samples replaced to *replaced. A failure ends the run
// with the message of the earliest frame that failed, once both workers have stopped.
template <class Name>
void StoreDirectly(FrameSource* source, std::unique_ptr<FrameSource> second, int r0, int rows,
                   const Correction& c, const std::string& staging, const Name& name,
                   std::thread* helper, long* replaced) {
  const long n = source->frames();
  const int W = source->width();
  // Bands start at multiples of the source's blocks of rows, so that none is decoded twice; a
  // source without such blocks is read a frame at a time.
  const int block = source->RowBlock();
  int band = rows;
  if (block > 0) {
    const int fit = static_cast<int>(std::max<std::size_t>(1, kBandFloats / static_cast<std::size_t>(W)));
    band = std::min(rows, (fit + block - 1) / block * block);
  }
  struct Worker {
    FrameSource* source = nullptr;
    std::vector<float> band;
    long replaced = 0;
    long failedAt = -1;
    std::string error;
  };
  Worker workers[2];
  workers[0].source = source;
  workers[1].source = second.get();
  std::atomic<bool> failed{false};
  std::atomic<long> done{0};
  Progress progress("frames", n);
  auto run = [&](Worker& w, long first, bool shows) {
    long k = first;
    try {
      w.band.resize(static_cast<std::size_t>(band) * static_cast<std::size_t>(W));
      for (; k < n && !failed; k += 2 * kFramesTogether) {
        // Frames k .. k + m - 1, each stored through its own file held open.
        const long m = std::min(kFramesTogether, n - k);
        std::string paths[kFramesTogether];
        double weights[kFramesTogether];
        std::vector<FloatImageInBands> images;
        images.reserve(static_cast<std::size_t>(m));
        for (long j = 0; j < m; ++j) {
          paths[j] = staging + "/" + name(k + j);
          weights[j] = n > 1 ? static_cast<double>(k + j) / static_cast<double>(n - 1) : 0.0;
          images.emplace_back(W, rows, true);
        }
        long bad = -1;  // the frame of the group that failed
        ForEachBand(r0, rows, band, [&](int r, int b) {
          for (long j = 0; j < m && bad < 0; ++j) {
            if (!w.source->Read(k + j, r, b, w.band.data(), &w.error)) {
              bad = j;
              return;
            }
            w.replaced += CorrectRows(c, weights[j], r - r0, b, w.band.data());
            if (!images[static_cast<std::size_t>(j)].Put(paths[j].c_str(), r - r0, b, w.band.data())) {
              w.error = paths[j] + " : file not stored";
              bad = j;
            }
          }
        });
        for (long j = 0; j < m && bad < 0; ++j)
          if (!images[static_cast<std::size_t>(j)].Finish(paths[j].c_str(), nullptr)) {
            w.error = paths[j] + " : file not stored";
            bad = j;
          }
        if (bad >= 0) {
          k += bad;
          break;
        }
        const long finished = done += m;
        if (shows) progress.Update(finished);
      }
    } catch (const std::bad_alloc&) {
      w.error = "not enough memory";
    }
    if (!w.error.empty()) {
      w.failedAt = k;
      failed = true;
    }
  };
  *helper = std::thread(run, std::ref(workers[1]), kFramesTogether, false);
  run(workers[0], 0, true);
  helper->join();
  const Worker* first = nullptr;
  for (const Worker& w : workers) {
    *replaced += w.replaced;
    if (w.failedAt >= 0 && (!first || w.failedAt < first->failedAt)) first = &w;
  }
  if (first) Fail(first->error);
}

// Floats of the band of rows of every frame that StripesByBands holds at a time (32 MiB): the
// sinograms of its rows, each whole. Smaller bands were measured slower: each band costs a read
// and a write of every frame, and the workers meet twice over it.
constexpr std::size_t kSinogramBandFloats = std::size_t{8} << 20;

// The scratch space one worker's stripe removal takes at most for a sinogram of views x width
// (the sort's keys and sorted values, and a copy of the sinogram).
std::size_t StripeWorkBytes(long views, int width) {
  return static_cast<std::size_t>(views) * static_cast<std::size_t>(width) * 20;
}

// The rows of a band for StripesByBands within memory bytes, beside every frame held open by
// both workers' readers and their stripe removal: bands start at multiples of the source's
// blocks of rows; 0 when the frames are best read whole, or a block of rows of every frame does
// not fit.
int SinogramBand(const FrameSource& source, int rows, std::size_t memory) {
  const int block = source.RowBlock();
  const std::size_t row = static_cast<std::size_t>(source.frames()) *
                          static_cast<std::size_t>(source.width());
  const std::size_t beside = static_cast<std::size_t>(source.frames()) * source.KeptBytes() +
                             2 * StripeWorkBytes(source.frames(), source.width());
  if (block <= 0 || row == 0 || beside >= memory) return 0;
  memory -= beside;
  if (row * static_cast<std::size_t>(block) * sizeof(float) > memory) return 0;
  const std::size_t floats = std::min(kSinogramBandFloats, memory / sizeof(float));
  const int fit = static_cast<int>(std::clamp<std::size_t>(floats / row, 1, rows));
  return std::max(1, fit / block) * block;
}

// Frames 0 .. n - 1 of the kept rows r0 .. r0 + rows - 1 corrected by c (no flat drift), their
// stripes removed, and stored under staging as name(k), all frames read by bands of band rows
// (SinogramBand): the sinograms of a band are whole in memory, so no frame is stored and read
// back before its stripes are taken. Two workers, each reading, correcting and storing its half
// of the frames (this thread the first through source, *helper, joined by Fail, the second
// through second) and both taking the band's sinograms in turn. Every file of either half stays
// open throughout (the caller has made room for them). Adds the samples replaced to *replaced;
// a failure ends the run with the message of the earliest frame that failed (a sinogram's,
// after every frame's), once both workers have stopped.
template <class Name>
void StripesByBands(FrameSource* source, std::unique_ptr<FrameSource> second, int r0, int rows,
                    int band, const Correction& c, const StripeRemoval& stripes,
                    const std::string& staging, const Name& name, std::thread* helper,
                    long* replaced) {
  const long n = source->frames();
  const int W = source->width();
  const std::size_t w = static_cast<std::size_t>(W);
  // (A band of the source's blocks may be taller than the rows kept.)
  const std::size_t span = static_cast<std::size_t>(std::min(band, rows)) * w;
  std::vector<float> block = LargeVector<float>(static_cast<std::size_t>(n) * span);
  std::vector<FloatImageInBands> images(static_cast<std::size_t>(n), FloatImageInBands(W, rows, true));
  // "auto" measures each sinogram by its column sums: each worker adds its half of the views
  // (the halves "auto" sums apart) while their rows are still in the cache.
  const bool sums = stripes.method == StripeMethod::Auto;
  struct Worker {
    FrameSource* source = nullptr;
    long k0 = 0, k1 = 0;
    std::vector<double> sums;  // of the band's rows over the worker's frames
    std::vector<double> row;   // a sinogram's sums, both halves
    StripeWork work;
    long replaced = 0;
    long failedAt = -1;  // the frame that failed, n for a sinogram
    std::string error;
  };
  Worker workers[2];
  workers[0].source = source;
  workers[0].k1 = workers[1].k0 = FirstSums(static_cast<int>(n));
  workers[1].source = second.get();
  workers[1].k1 = n;
  // The workers meet twice a band: once every frame of it is corrected, once its stripes are
  // removed. Whether to stop is decided as they meet, so that both see the same answer.
  std::atomic<bool> failed{false};
  std::atomic<int> nextRow{0};
  bool stop = false;
  auto met = [&]() noexcept {
    stop = failed;
    nextRow = 0;
  };
  std::barrier meet(2, met);
  Progress progress("frames by bands of rows", rows);
  auto run = [&](Worker& wk, bool shows) {
    auto fail = [&](long at, std::string error) {
      if (wk.failedAt < 0) {
        wk.failedAt = at;
        wk.error = std::move(error);
      }
      failed = true;
    };
    // Each step ends in the worker, never by an exception: the other worker waits for this one
    // where they meet.
    auto guarded = [&](long at, auto&& step) {
      try {
        step();
      } catch (const std::bad_alloc&) {
        fail(at, "not enough memory");
      }
    };
    guarded(n, [&] {
      wk.source->KeepFilesOpen();
      if (sums) {
        wk.sums.resize(span);
        wk.row.resize(w);
      }
    });
    ForEachBand(r0, rows, band, [&](int r, int b) {
      if (stop) return;
      // Each frame keeps its place in the block whatever the band's height, so that a worker
      // reading its frames of the next band never touches the other's still being stored.
      auto rowsOf = [&](long k) { return block.data() + static_cast<std::size_t>(k) * span; };
      guarded(wk.k0, [&] {
        if (!failed && sums) std::fill(wk.sums.begin(), wk.sums.end(), 0.0);
        // Frames in pairs: both go into a row's sums while it is in the cache.
        for (long k = wk.k0; k < wk.k1 && !failed; k += 2) {
          const long m = std::min<long>(2, wk.k1 - k);
          for (long j = k; j < k + m; ++j) {
            if (!wk.source->Read(j, r, b, rowsOf(j), &wk.error)) {
              fail(j, wk.error);
              return;
            }
            const double weight = n > 1 ? static_cast<double>(j) / static_cast<double>(n - 1) : 0.0;
            wk.replaced += CorrectRows(c, weight, r - r0, b, rowsOf(j));
          }
          if (sums)
            for (int i = 0; i < b; ++i)
              ColumnSums(static_cast<int>(m), W, span, rowsOf(k) + static_cast<std::size_t>(i) * w,
                         wk.sums.data() + static_cast<std::size_t>(i) * w);
        }
      });
      meet.arrive_and_wait();
      if (stop) return;
      guarded(n, [&] {
        for (int i; !failed && (i = nextRow++) < b;) {
          const std::size_t at = static_cast<std::size_t>(i) * w;
          if (sums)
            for (std::size_t k = 0; k < w; ++k)
              wk.row[k] = workers[0].sums[at + k] + workers[1].sums[at + k];
          RemoveStripes(stripes, static_cast<int>(n), W, span, block.data() + at, &wk.work,
                        sums ? wk.row.data() : nullptr);
        }
      });
      meet.arrive_and_wait();
      if (stop) return;
      guarded(wk.k0, [&] {
        for (long k = wk.k0; k < wk.k1; ++k) {
          const std::string path = staging + "/" + name(k);
          if (!images[static_cast<std::size_t>(k)].Put(path.c_str(), r - r0, b, rowsOf(k))) {
            fail(k, path + " : file not stored");
            break;
          }
        }
      });
      if (shows) progress.Update(r + b - r0);
    });
    guarded(wk.k0, [&] {
      for (long k = wk.k0; k < wk.k1 && !failed; ++k) {
        const std::string path = staging + "/" + name(k);
        if (!images[static_cast<std::size_t>(k)].Finish(path.c_str(), nullptr))
          fail(k, path + " : file not stored");
      }
    });
  };
  *helper = std::thread(run, std::ref(workers[1]), false);
  run(workers[0], true);
  helper->join();
  const Worker* first = nullptr;
  for (const Worker& wk : workers) {
    *replaced += wk.replaced;
    if (wk.failedAt >= 0 && (!first || wk.failedAt < first->failedAt)) first = &wk;
  }
  if (first) Fail(first->error);
}

}  // namespace

namespace {
int Prepare(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  Options o = Parse(argc, argv);
  // Neither output may take the place of a frame source, before anything is read.
  const std::vector<std::string> inputs = {o.projections, o.dark, o.flat, o.flatAfter, o.angles};
  for (const std::string* out : {&o.report, &o.outDir})
    if (!out->empty())
      if (const std::string clash = OutputClash(*out, inputs); !clash.empty()) Fail(clash);
  SetFatalHook(CleanUp);
  EndOnSignals(CleanUpOnSignal);

  std::unique_ptr<FrameSource> proj = Open(o.projections, FrameRole::Projections);
  // A Data Exchange file given alone brings its own flats and darks.
  std::string companion;
  const bool ownFlats = o.flat.empty();
  if (o.flat.empty()) o.flat = CompanionFrames(o.projections, FrameRole::Flats, &companion);
  if (o.dark.empty()) o.dark = CompanionFrames(o.projections, FrameRole::Darks, &companion);
  // An NXtomo file, or a Data Exchange file with the flats' angles, also says which flats come
  // after the scan.
  if (o.flatAfter.empty() && ownFlats)
    o.flatAfter = CompanionFrames(o.projections, FrameRole::FlatsAfter, &companion);
  if (!companion.empty()) Fail(companion);
  if (!o.flatAfter.empty() && o.flat.empty()) Fail("--flat-after needs --flat");
  if (o.doubleFlat && o.flat.empty()) Fail("--double-flat needs --flat");
  std::unique_ptr<FrameSource> dark, flat, after;
  if (!o.dark.empty()) CheckSize(*(dark = Open(o.dark, FrameRole::Darks)), *proj, o.dark);
  if (!o.flat.empty()) CheckSize(*(flat = Open(o.flat, FrameRole::Flats)), *proj, o.flat);
  if (!o.flatAfter.empty())
    CheckSize(*(after = Open(o.flatAfter, o.flatAfter == o.flat ? FrameRole::FlatsAfter : FrameRole::Flats)), *proj, o.flatAfter);

  const int W = proj->width();
  if (o.rowB < 0) o.rowB = proj->height();
  if (o.rowB > proj->height())
    Fail("--rows beyond the " + std::to_string(proj->height()) + " rows of the frames");
  const int rows = o.rowB - o.rowA;
  const long n = proj->frames();
  const std::size_t frameFloats = static_cast<std::size_t>(rows) * W;
  // A frame is held a few times over in floats and doubles: a header that claims a huge frame
  // is refused before anything is allocated.
  if (frameFloats > (std::size_t{1} << 27)) Fail(o.projections + " : frames too large");
  std::string angleError;
  const std::vector<double> angles = o.angles.empty() ? ProjectionAngles(o.projections, &angleError)
                                                      : AnglesFromFile(o.angles, &angleError);
  if (!angleError.empty()) Fail(angleError);
  const Geometry geometry = CheckAngles(angles, n, o.angles.empty() ? o.projections : o.angles);
  const long files = n + (geometry.madeUpClosing ? 1 : 0);
  if (!o.report.empty() && PathWithin(o.report, o.outDir))
    Fail(o.report + " : the report must not lie in " + o.outDir);
  // The report's folder takes a file, checked before anything is loaded.
  if (!o.report.empty()) {
    const fs::path parent = fs::path(o.report).parent_path();
    if (o.report.size() >= sizeof gReport ||
        access(parent.empty() ? "." : parent.c_str(), W_OK | X_OK) != 0)
      Fail(o.report + " : file not stored");
  }
  std::string target;
  const std::string staging = PrepareOutDir(o, &target);

  // Without darks, a stuck pixel is found by its value not changing over the flats and 16
  // projections spread over the scan.
  std::unique_ptr<StuckPixels> stuck;
  if (!dark) stuck = std::make_unique<StuckPixels>(frameFloats);
  // The frame buffers and the correction take about eight frames of floats; the readers and
  // the stack of corrected frames share the rest.
  const std::size_t fixed = frameFloats * sizeof(float) * 8;
  const std::size_t budget = o.memory > fixed ? static_cast<std::size_t>(o.memory - fixed) : 0;
  std::vector<float> darkMean, flatMean, afterMean;
  auto again = [&](const std::string& source, FrameRole role) {
    return [&source, role](const FrameSource& first) { return OpenAgain(first, source, role); };
  };
  const FrameRole afterRole = o.flatAfter == o.flat ? FrameRole::FlatsAfter : FrameRole::Flats;
  if (dark)
    darkMean = Average(*dark, again(o.dark, FrameRole::Darks), o.rowA, rows, W, "darks", budget / 2);
  if (flat)
    flatMean = Average(*flat, again(o.flat, FrameRole::Flats), o.rowA, rows, W, "flats",
                       budget / 2, stuck.get());
  if (after)
    afterMean = Average(*after, again(o.flatAfter, afterRole), o.rowA, rows, W, "flats after",
                        budget / 2, stuck.get());
  if (stuck) {
    // The projections shown, band by band where the frames are stored in chunks across frames:
    // the reader's cache holds a band's chunks while each of these frames takes its rows.
    const int band = PlanReading(*proj, budget / 2);
    std::vector<float> part(band > 0 ? static_cast<std::size_t>(band) * W : frameFloats);
    ForEachBand(o.rowA, rows, band, [&](int r, int b) {
      const std::size_t count = static_cast<std::size_t>(b) * W;
      for (long k : StuckPixelFrames(n)) {
        std::string error;
        if (!proj->Read(k, r, b, part.data(), &error)) Fail(error);
        stuck->Add(part.data(), static_cast<std::size_t>(r - o.rowA) * W, count);
      }
    });
  }
  Correction c;
  const std::string nonsense = MakeCorrection(W, rows, std::move(darkMean), std::move(flatMean),
                                              std::move(afterMean), stuck.get(), &c);
  if (!nonsense.empty()) Fail(nonsense);
  // An NXtomo scan with flats taken between projections too: each group of flats is averaged
  // and the flat of a projection interpolated between the groups around it.
  FlatDrift drift;
  if (ownFlats && flat) {
    std::string error;
    for (const FlatGroup& g : FlatGroups(o.projections, &error)) {
      std::vector<float> gain = Average(*Open(g.source, FrameRole::AllFlats),
                                        again(g.source, FrameRole::AllFlats), o.rowA, rows, W,
                                        "flats", budget / 2);
      for (std::size_t i = 0; i < frameFloats; ++i) gain[i] -= c.dark[i];
      if (dark && !DarksBelowFlats(c.dark, gain)) Fail(kDarksNotDarker);
      drift.Add(std::move(gain), g.place);
    }
    if (!error.empty()) Fail(error);
  }
  for (std::size_t i = 0; !drift.empty() && (i == 0 || i + 1 < drift.size()); ++i)
    drift.FindDefects(i, &c);

  const int digits = std::max(4, static_cast<int>(std::to_string(files - 1).size()));
  auto name = [&](long k) {
    std::string number = std::to_string(k);
    number.insert(
        0, static_cast<std::size_t>(std::max(0, digits - static_cast<int>(number.size()))), '0');
    return "p" + number + ".tif";
  };
  // Storing a frame costs more than reading and correcting it: two storing threads write two
  // frames at once, each to its own file, while the next frame is corrected. Frame k is in
  // buffers[k % 3] (made when first needed: without zinger removal they come from the reader),
  // and the thread that stored frame k - 3 from the same buffer was joined when frame k - 1
  // went to the other storing thread. A storing thread never ends the run itself: its failure
  // is read when it is joined.
  std::vector<float> buffers[kStorers + 1];
  auto frameOf = [&](long k) {
    std::vector<float>& b = buffers[k % (kStorers + 1)];
    if (b.empty()) b = LargeVector<float>(frameFloats);
    return b.data();
  };
  struct Storing {
    std::thread thread;
    std::string error;
  };
  // Joined however Prepare is left (an exception included) and forgotten before it goes, so
  // that Fail never touches a thread that no longer exists.
  struct StoringThreads {
    Storing slot[kStorers];
    StoringThreads() {
      for (int i = 0; i < kStorers; ++i) gStoring[i] = &slot[i].thread;
    }
    ~StoringThreads() {
      for (int i = 0; i < kStorers; ++i) {
        if (slot[i].thread.joinable()) slot[i].thread.join();
        gStoring[i] = nullptr;
      }
    }
  } storing;
  auto finishStoring = [&](Storing& s) {
    if (s.thread.joinable()) s.thread.join();
    if (!s.error.empty()) Fail(s.error);
  };
  auto store = [&](long k) {
    Storing& s = storing.slot[k % kStorers];
    finishStoring(s);
    const float* frame = frameOf(k);
    s.thread = std::thread([&s, frame, path = staging + "/" + name(k), W, rows] {
      try {
        FloatImageInBands image(W, rows);
        if (!image.Put(path.c_str(), 0, rows, frame) || !image.Finish(path.c_str(), nullptr))
          s.error = path + " : file not stored";
      } catch (const std::bad_alloc&) {
        s.error = "not enough memory";
      }
    });
  };

  const bool stripes = o.stripes.method != StripeMethod::None;
  // The double flat needs every corrected frame before it can divide any: they are held as for
  // stripe removal, and the mean transmission is summed as they come. Stripe removal alone
  // holds them only when they fit the budget; else their stripes are taken band by band as
  // they are read (below), or, where they can not be read so, the frames are stored as
  // corrected, as without it, read back once by bands of rows for their sinograms, and the
  // rows that change written again (all before the staging directory is published), rather
  // than spilled to a scratch file, read back twice and stored.
  const bool fits = frameFloats * sizeof(float) * n <= budget / 2;
  const bool hold = o.doubleFlat || (stripes && fits);
  const bool inPlace = stripes && !hold;
  std::vector<double> transmission(o.doubleFlat ? frameFloats : 0, 0.0);
  std::unique_ptr<Stack> stack;
  if (hold)
    stack = std::make_unique<Stack>(frameFloats, n, fits, staging);
  long replaced = 0, zingers = 0;
  // With zinger removal each frame is read one step ahead, as it was, into a ring of three:
  // the tests of frame k look at frames k - 1 and k + 1 as read.
  const bool zap = o.zingers > 0;
  std::vector<float> read[3];
  // Frames in chunks across many frames are read in bands of rows, all frames at a time (the
  // readers' half of the budget is shared with the stack of held frames). The zinger tests of a
  // band's rows see one row more above and below it, as in the whole frame: those two rows of
  // every frame come out of the budget.
  const std::size_t halo = zap ? 2 * static_cast<std::size_t>(n) * W * sizeof(float) : 0;
  const std::size_t readers = hold ? budget / 4 : budget / 2;
  const int band = PlanReading(*proj, readers > halo ? readers - halo : 1);
  if (zap && band == 0)
    for (std::vector<float>& r : read) r = LargeVector<float>(frameFloats);
  // Otherwise frames are read in order on a thread of their own, ahead of the correction: four
  // buffers in the reader's pool, which also serve as the frame buffers above (one corrected,
  // two being stored, one read ahead). Zinger removal copies each frame out of the pool at once
  // into its ring of three, and two buffers serve it. The reader starts only once the reading
  // is planned: the source is then the reader's alone.
  // Frames that need nothing but their own correction go straight from source to file: two
  // workers take every other frame, each reading, correcting and storing it a band of rows at a
  // time through a source of its own. A band stays in the processor's cache from the read to
  // the write, where a whole frame of floats passed through memory four times over.
  const bool direct = band == 0 && !hold && !zap && drift.empty();
  // Their stripes too, where a band of rows of every frame fits half the budget and the source
  // reads rows without decoding whole frames: read by such bands, the sinograms are whole in
  // memory, and the frames need not be stored and read back before their stripes are taken.
  const int sinogramBand = direct && inPlace ? SinogramBand(*proj, rows, budget / 2) : 0;
  const bool byBands = sinogramBand > 0 && RoomForFiles(2 * static_cast<std::size_t>(n));
  // Frames read by bands of rows of every frame take their stripes band by band, the two
  // workers' scratch space beside the readers' half of the budget.
  const bool bandStripes = inPlace && band > 0 && 2 * StripeWorkBytes(n, W) <= budget / 2;
  const bool readBack = inPlace && !byBands && !bandStripes;
  std::unique_ptr<FramePipe> pipe =
      band > 0 || direct ? nullptr
                         : std::make_unique<FramePipe>(proj.get(), o.rowA, rows, zap ? 2 : 4);
  auto take = [&] {
    std::string error;
    std::vector<float> f = pipe->Take(&error);
    if (f.empty()) Fail(error);
    return f;
  };
  auto readInto = [&](long, float* to) {
    std::vector<float> f = take();
    std::memcpy(to, f.data(), frameFloats * sizeof(float));
    pipe->Give(std::move(f));
  };
  // The weight of frame k's flats after the scan, or between the flat groups around it (c's
  // gains then set to those groups, and newGains raised when they change).
  bool newGains = false;
  auto weight = [&](long k) {
    double w = n > 1 ? static_cast<double>(k) / static_cast<double>(n - 1) : 0.0;
    if (!drift.empty()) newGains = drift.Use(k, &c, &w) || newGains;
    return w;
  };
  if (band > 0) {
    std::vector<float> block(static_cast<std::size_t>(n) * (band + (zap ? 2 : 0)) * W);
    // With zinger removal, frame k - 1 and frame k of the band as read.
    std::vector<float> raw[2];
    std::vector<FloatImageInBands> parts(hold ? 0 : static_cast<std::size_t>(n),
                                         FloatImageInBands(W, rows));
    auto put = [&](long k, int r, int b, const float* f) {
      const std::string path = staging + "/" + name(k);
      if (!parts[static_cast<std::size_t>(k)].Put(path.c_str(), r - o.rowA, b, f))
        Fail(path + " : file not stored");
    };
    StripeWork bandWork[2];
    Progress progress("frames by bands of rows", rows);
    ForEachBand(o.rowA, rows, band, [&](int r, int b) {
      std::string error;
      const int above = zap && r > o.rowA ? 1 : 0, below = zap && r + b < o.rowB ? 1 : 0;
      const int high = above + b + below;
      if (!proj->ReadBand(0, n, r - above, high, block.data(), &error)) Fail(error);
      Correction part = RowsOf(c, r - o.rowA, b);
      const std::size_t count = static_cast<std::size_t>(b) * W;
      const std::size_t span = static_cast<std::size_t>(high) * W;
      const std::size_t at = static_cast<std::size_t>(r - o.rowA) * W;
      for (long k = 0; k < n; ++k) {
        float* f = block.data() + static_cast<std::size_t>(k) * span;
        if (zap) {
          // Frame k as read, for the tests of frame k + 1. Only the band's own rows are tested
          // and counted: the rows around it are theirs in their own bands.
          raw[k % 2].assign(f, f + span);
          zingers += RemoveZingers(o.zingers, W, high, above, above + b,
                                   k > 0 ? raw[(k - 1) % 2].data() : nullptr,
                                   k + 1 < n ? f + span : nullptr, f);
          f += static_cast<std::size_t>(above) * W;
        }
        const double w = weight(k);
        if (newGains) part = RowsOf(c, r - o.rowA, b);
        newGains = false;
        replaced += CorrectFrame(part, w, f);
        if (o.doubleFlat)
          for (std::size_t i = 0; i < count; ++i) transmission[at + i] += std::exp(-f[i]);
        if (hold)
          stack->Put(k, at, count, f);
        else if (!bandStripes)
          put(k, r, b, f);
      }
      // The band's sinograms are whole here: their stripes are taken before the frames'
      // rows are stored, rather than after storing every frame and reading it back.
      if (bandStripes) {
        float* own = block.data() + static_cast<std::size_t>(above) * W;  // the band's own rows
        std::atomic<int> next{0};
        bool failed[2] = {false, false};
        auto share = [&](int id) {
          try {
            for (int i; (i = next++) < b;)
              RemoveStripes(o.stripes, static_cast<int>(n), W, span, own + static_cast<std::size_t>(i) * W,
                            &bandWork[static_cast<std::size_t>(id)]);
          } catch (const std::bad_alloc&) {
            failed[id] = true;
          }
        };
        std::thread helper(share, 1);
        share(0);
        helper.join();
        if (failed[0] || failed[1]) Fail("not enough memory");
        for (long k = 0; k < n; ++k) put(k, r, b, own + static_cast<std::size_t>(k) * span);
      }
      progress.Update(r + b - o.rowA);
    });
    for (long k = 0; k < static_cast<long>(parts.size()); ++k) {
      const std::string path = staging + "/" + name(k);
      if (!parts[static_cast<std::size_t>(k)].Finish(path.c_str(), nullptr))
        Fail(path + " : file not stored");
    }
  } else if (byBands) {
    StripesByBands(proj.get(), OpenAgain(*proj, o.projections, FrameRole::Projections), o.rowA,
                   rows, sinogramBand, c, o.stripes, staging, name, &storing.slot[0].thread,
                   &replaced);
  } else if (direct) {
    StoreDirectly(proj.get(), OpenAgain(*proj, o.projections, FrameRole::Projections), o.rowA, rows, c,
                  staging, name, &storing.slot[0].thread, &replaced);
  } else {
    Progress progress("frames", n);
    if (zap && n > 0) readInto(0, read[0].data());
    for (long k = 0; k < n; ++k) {
      // Without zinger removal the reader's buffer takes the place of the frame buffer, and
      // the one it replaces (stored three frames ago; none for the first frames) goes back to
      // the reader.
      std::vector<float> taken = zap ? std::vector<float>() : take();
      if (!zap) buffers[k % (kStorers + 1)].swap(taken);
      float* frame = frameOf(k);
      if (zap) {
        if (k + 1 < n) readInto(k + 1, read[(k + 1) % 3].data());
        std::memcpy(frame, read[k % 3].data(), frameFloats * sizeof(float));
        zingers += RemoveZingers(o.zingers, W, rows, k > 0 ? read[(k - 1) % 3].data() : nullptr,
                                 k + 1 < n ? read[(k + 1) % 3].data() : nullptr, frame);
      }
      replaced += CorrectFrame(c, weight(k), frame);
      if (o.doubleFlat)
        for (std::size_t i = 0; i < frameFloats; ++i) transmission[i] += std::exp(-frame[i]);
      if (hold)
        stack->Put(k, 0, frameFloats, frame);
      else
        store(k);
      if (!taken.empty()) pipe->Give(std::move(taken));
      progress.Update(k + 1);
    }
  }
  pipe.reset();
  // ln of the second flat, added to every value of the kept rows r0 .. r0 + b - 1 of a frame.
  std::vector<float> second;
  if (o.doubleFlat) {
    second = SecondFlat(transmission, n, W, rows, 2 * StripeSize(StripeRemoval{}, W) + 1);
    std::vector<double>().swap(transmission);
  }
  auto divide = [&](float* part, int r0, int b) {
    const float* s = second.data() + static_cast<std::size_t>(r0) * W;
    for (std::size_t i = 0; i < static_cast<std::size_t>(b) * W; ++i) part[i] += s[i];
  };
  // Frames stored before their stripes are removed: all stored first, then read back by bands
  // of rows; each file's minimum and maximum are taken again from its rows as they end up, and
  // its directory stored again with them.
  std::unique_ptr<StoredRows> stored;
  std::vector<FloatImageInBands> retaken;
  if (readBack) {
    for (Storing& s : storing.slot) finishStoring(s);
    std::vector<std::string> paths;
    for (long k = 0; k < n; ++k) paths.push_back(staging + "/" + name(k));
    stored = std::make_unique<StoredRows>(std::move(paths), W, rows);
    std::string error;
    if (!stored->Open(&error)) Fail(error);
    retaken.assign(static_cast<std::size_t>(n), FloatImageInBands(W, rows));
  }
  if (stripes && (hold || readBack)) {
    // Sinograms of a block of detector rows at a time, within the memory budget: the block as
    // read (views x rows), and per worker one sinogram and the scratch space of its sort.
    const int workers = 2;
    const std::size_t perRow =
        readBack ? StoredRows::BandBytes(static_cast<std::size_t>(n), W, 1) + 2 * W * sizeof(double)
                : static_cast<std::size_t>(n) * W * sizeof(float) * 3;
    const std::size_t perWorker = StripeWorkBytes(n, W);
    const std::size_t left = budget / 2 > workers * perWorker ? budget / 2 - workers * perWorker : 0;
    // Frames held in memory are worked on where they are, all rows as one block. Stored ones
    // by bands of about kStoredBand bytes, which the processor's cache still partly holds when
    // their minimum and maximum are taken after the stripes.
    constexpr std::size_t kStoredBand = std::size_t{16} << 20;
    float* const held = hold ? stack->Data() : nullptr;
    const int block =
        held ? rows
             : static_cast<int>(std::clamp<std::size_t>(
                   std::min(left, readBack ? kStoredBand : left) / perRow, 1, rows));
    std::vector<float> copied(held || readBack ? 0 : static_cast<std::size_t>(n) * block * W);
    // "auto" on stored frames: the column sums of the band's sinograms, added view after view
    // over all its rows at once (long runs of each view read in order, rather than a row of
    // every view for each sinogram), half the rows on each thread.
    const bool sumsFirst = readBack && o.stripes.method == StripeMethod::Auto;
    std::vector<double> sums(sumsFirst ? static_cast<std::size_t>(block) * W : 0);
    std::vector<double> later(sums.size());  // the sums of the second half of the views
    const long firstSums = FirstSums(static_cast<int>(n));
    // Row r of frame k in the block: frames of b rows one after another when copied.
    auto rowOf = [&](long k, int r, int b) {
      return held      ? held + k * frameFloats + static_cast<std::size_t>(r) * W
             : readBack ? stored->Row(static_cast<std::size_t>(k), r)
                       : copied.data() + (static_cast<std::size_t>(k) * b + r) * W;
    };
    struct Worker {
      StripeWork work;
      bool failed = false;
    };
    std::vector<Worker> pool(workers);
    // Which rows of the block changed: only those go back to the stack ("auto" leaves most
    // sinograms as they are).
    std::vector<std::uint8_t> changed(static_cast<std::size_t>(block));
    // Rows r, r + workers, ... of the block go to worker r: each removes the stripes of its
    // sinograms where they lie in the block (view k of row r at rowOf(k, r, b)); the rows are
    // disjoint, so no lock is needed.
    auto work = [&](int id, int b) {
      Worker& w = pool[static_cast<std::size_t>(id)];
      const std::size_t stride = held      ? frameFloats
                                 : readBack ? stored->Stride()
                                           : static_cast<std::size_t>(b) * W;
      try {
        for (int r = id; r < b; r += workers)
          changed[static_cast<std::size_t>(r)] =
              RemoveStripes(o.stripes, static_cast<int>(n), W, stride, rowOf(0, r, b), &w.work,
                            sumsFirst ? sums.data() + static_cast<std::size_t>(r) * W : nullptr) > 0;
      } catch (const std::bad_alloc&) {
        w.failed = true;
      }
    };
    Progress progress("stripe removal, rows", rows);
    for (int r0 = 0; r0 < rows; r0 += block) {
      const int b = std::min(block, rows - r0);
      const std::size_t count = static_cast<std::size_t>(b) * W;
      // Work shared out between the two threads; a failure is read once both are done.
      std::string errors[workers];
      auto shared = [&](auto&& part) {
        std::thread helper(part, 1);
        part(0);
        helper.join();
        for (const std::string& e : errors)
          if (!e.empty()) Fail(e);
      };
      if (readBack) {
        // Half the band's rows on each thread, read frame after frame; with "auto" each frame's
        // rows go into the column sums as soon as they are read, while the processor's cache
        // holds them (the views of each half in order, as RemoveStripes adds them).
        stored->Band(r0, b);
        if (sumsFirst) {
          std::fill(sums.begin(), sums.end(), 0.0);
          std::fill(later.begin(), later.end(), 0.0);
        }
        shared([&](int id) {
          const int from = id * b / workers, to = (id + 1) * b / workers;
          for (long k = 0; k < n; ++k) {
            if (!stored->ReadRows(static_cast<std::size_t>(k), from, to, &errors[id])) return;
            if (sumsFirst)
              for (int r = from; r < to; ++r)
                ColumnSums(1, W, 0, rowOf(k, r, b),
                           (k < firstSums ? sums : later).data() + static_cast<std::size_t>(r) * W);
          }
          if (sumsFirst)
            for (std::size_t i = static_cast<std::size_t>(from) * W; i < static_cast<std::size_t>(to) * W; ++i)
              sums[i] += later[i];
        });
      }
      if (!held && !readBack)
        for (long k = 0; k < n; ++k)
          stack->Get(k, static_cast<std::size_t>(r0) * W, count, rowOf(k, 0, b));
      // The second flat goes first: its fixed pattern is a stripe of every sinogram.
      if (o.doubleFlat)
        for (long k = 0; k < n; ++k) divide(rowOf(k, 0, b), r0, b);
      {
        std::thread helper(work, 1, b);
        work(0, b);
        helper.join();
      }
      for (const Worker& w : pool)
        if (w.failed) Fail("not enough memory");
      if (o.doubleFlat) std::fill(changed.begin(), changed.end(), 1);
      if (readBack) {
        // The band's rows as they now are into each frame's minimum and maximum, half the
        // frames on each thread, then back to their files.
        shared([&](int id) {
          const long k0 = id * n / workers, k1 = (id + 1) * n / workers;
          for (long k = k0; k < k1; ++k)
            retaken[static_cast<std::size_t>(k)].Take(r0, b, rowOf(k, 0, b));
          stored->Write(changed.data(), static_cast<std::size_t>(k0), static_cast<std::size_t>(k1),
                        &errors[id]);
        });
      }
      // Runs of changed rows back, each in one piece per frame.
      if (!held && !readBack)
        for (int p = 0; p < b;) {
          if (!changed[static_cast<std::size_t>(p)]) {
            ++p;
            continue;
          }
          int q = p + 1;
          while (q < b && changed[static_cast<std::size_t>(q)]) ++q;
          for (long k = 0; k < n; ++k)
            stack->Put(k, static_cast<std::size_t>(r0 + p) * W,
                       static_cast<std::size_t>(q - p) * W, rowOf(k, p, b));
          p = q;
        }
      progress.Update(r0 + b);
    }
    progress.Done();
    std::vector<float>().swap(copied);
  }
  if (readBack) {
    std::string error;
    if (!stored->Close(&error)) Fail(error);
    stored.reset();
    for (long k = 0; k < n; ++k) {
      const std::string path = staging + "/" + name(k);
      if (!retaken[static_cast<std::size_t>(k)].Finish(path.c_str(), nullptr))
        Fail(path + " : file not stored");
    }
  }
  if (hold) {
    Progress putting("storing frames", n);
    for (long k = 0; k < n; ++k) {
      stack->Get(k, 0, frameFloats, frameOf(k));
      if (o.doubleFlat && !stripes) divide(frameOf(k), 0, rows);
      store(k);
      putting.Update(k + 1);
    }
  }
  for (Storing& s : storing.slot) finishStoring(s);
  stack.reset();
  if (geometry.madeUpClosing) StoreClosingView(staging + "/" + name(0), staging + "/" + name(n));

  // Everything is complete: the staging directory becomes OUT_DIR (replacing it when it exists,
  // which it may only do empty).
  bool published = false;
  {
    const std::lock_guard<std::mutex> lock(gPublishing);
    published = std::rename(staging.c_str(), target.c_str()) == 0;
    if (published) gStaging[0] = '\0';
  }
  if (!published) Fail(o.outDir + " : directory not made");
  // The report last: a run that fails before here leaves an earlier run's report as it was.
  if (!o.report.empty()) WriteReport(o, c);
  gReport[0] = '\0';

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr,
               "%s : %ld frames of %d x %d, %ld defective pixels, %ld samples clamped or "
               "filled, stripes %s%s%s, %.2f s\n",
               kProgram, n, W, rows, c.defects, replaced, StripeName(o.stripes, W).c_str(),
               zap ? (", " + std::to_string(zingers) + " zingers replaced").c_str() : "",
               o.doubleFlat ? ", double flat" : "", seconds);
  for (const FrameSource* s : {proj.get(), dark.get(), flat.get(), after.get()})
    if (s && s->valueMapped())
      std::fprintf(stderr, "%s : pixel values of %s mapped by their page descriptions\n",
                   kProgram,
                   s == proj.get() ? "the projections" : s == dark.get() ? "the darks" : "the flats");
  if (geometry.known) {
    std::fprintf(stderr, "%s : angles %s to %s degrees in steps of %s", kProgram,
                 Degrees(geometry.start).c_str(),
                 Degrees(geometry.start + geometry.step * static_cast<double>(n - 1)).c_str(),
                 Degrees(geometry.step).c_str());
    if (geometry.madeUpClosing)
      std::fprintf(stderr, "; the scan has no view at 180 degrees: %s is made up (view 0 "
                   "mirrored, so marked in its description) for the reconstruction to drop",
                   name(n).c_str());
    std::fprintf(stderr, "\n%s : the reconstruction uses %s to %s (%ld views over 180 degrees); "
                 "give RA0 %s\n", kProgram, name(0).c_str(),
                 name(geometry.madeUpClosing ? n - 1 : n - 2).c_str(),
                 geometry.madeUpClosing ? n : n - 1, Degrees(geometry.start).c_str());
  }
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    return Prepare(argc, argv);
  } catch (const std::bad_alloc&) {
    Fail("not enough memory");
  } catch (const std::system_error&) {
    Fail("can not create thread");
  }
}
