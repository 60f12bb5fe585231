// ctphantom: makes what a parallel-beam scan of a phantom of ellipsoids and upright cylinders
// looks like (one TIFF per view plus the extra last file), its true slices, and prints the
// reconstruction commands that fit it. See docs/ctphantom.md.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "atomic_file.h"
#include "cli.h"
#include "error.h"
#include "file_bytes.h"
#include "paths.h"
#include "phantom.h"
#include "sif_f_fast.h"

namespace {

using phantom::Number;

constexpr char kSynopsis[] = "ctphantom [options] OUT_DIR";
// The defaults in parentheses are plain text. The values that apply are set in Options, in Parse
// and in phantom::Scan, so a changed default has to be changed here as well. Both Usage and --help
// print this string.
constexpr char kOptions[] =
    "  --width W        detector samples per row (512)\n"
    "  --height H       detector rows (40)\n"
    "  --views N        views over 180 degrees; N + 1 files are written (360)\n"
    "  --360            views over 360 degrees instead (the axis may lie near a row end)\n"
    "  --pitch P        detector sample pitch = Dr, the unit of every length (1)\n"
    "  --rc C           detector column of the rotation axis ((W - 1) / 2)\n"
    "  --rc-offset D    rotation axis D columns right of the middle\n"
    "  --angle0 A       angle of view 0, degrees (0)\n"
    "  --dz D           vertical displacement over the scan, rows; > 0 moves up (0)\n"
    "  --dz-rows        displace in whole rows, exactly as the reconstruction compensates\n"
    "  --tilt D         tilted axis: D columns further right at the bottom row than at the top\n"
    "  --phantom NAME   default, sphere, offcentre or none (default)\n"
    "  --contrast F     multiply the phantom's values by F (1; 20 makes the default opaque)\n"
    "  --object BODY    add ellipsoid:x,y,z,a,b,c,phi,value or cylinder:... (repeatable)\n"
    "  --top-air T      rows kept free above the default phantom (H / 6)\n"
    "  --sub S          sub-rays per sample across and along the rows (1)\n"
    "  --i0 I           open-beam counts (20000)\n"
    "  --drift A        amplitude of the smooth I0 drift, 0 .. 0.5 (0)\n"
    "  --noise          Poisson noise on the counts (refraction: Gaussian of --sigma)\n"
    "  --seed S         noise seed (1)\n"
    "  --float          32-bit float files instead of 16-bit ones with a pixel-value map\n"
    "  --refraction     beam-displacement profiles of the decrement (float files)\n"
    "  --sdd D          sample-detector distance, unit of the pitch (20000)\n"
    "  --background B   profile background level (0.2)\n"
    "  --sigma S        profile noise, detector samples (0.02)\n"
    "  --gain G         per-pixel detector gain 1 + G u, u fixed in [-1, 1) (0)\n"
    "  --dark-offset D  per-pixel dark offset of about D counts (0)\n"
    "  --flats DIR      also write DIR/dark, DIR/flat and DIR/flat-after (--flat-count each)\n"
    "  --flat-count K   frames of each kind under --flats (10)\n"
    "  --his FILE       also write the views as a HIS file of 16-bit frames (and the flats\n"
    "                   and darks of --flats as DIR/dark.his, flat.his, flat-after.his)\n"
    "  --prefix X       file name prefix (p)\n"
    "  --truth FILE     store the true map of slice --slice as a float TIFF\n"
    "  --slice I        slice index of --truth and of the sweep commands (H / 2)\n"
    "  --target DIR     slice directory in the printed commands (slices)\n"
    "  --threads K      worker threads (the processor's)\n"
    "  --help, --version\n"
    "OUT_DIR may be left out when --truth is given.";

// For malformed command lines: the whole option list goes to standard error and the run ends as a
// failure. A well-formed option with a bad value goes to Fail instead, which names the option.
[[noreturn]] void Usage() {
  std::fprintf(stderr, "usage : %s\n%s\n", kSynopsis, kOptions);
  ExitFailure();
}

// Callers count on this not returning: Real, Integer and Parse go straight on to use the value
// they have just checked.
[[noreturn]] void Fail(const std::string& message) { Error(("ctphantom : " + message).c_str()); }

// Filled by Parse, which also replaces the "not given" marks, so later code sees final values.
// Only main changes it afterwards, when it fits the drift to the margins.
struct Options {
  phantom::Scan scan;
  // Any number could be a real axis position, so no value of rc can stand for "not given". These
  // flags let Parse choose the default and refuse the two options together.
  bool rcGiven = false, rcOffsetGiven = false;
  double rcOffset = 0;
  std::string phantomName = "default";
  std::vector<std::string> objects;
  double contrast = 1;
  // -1 and 0 mean "not given". The lower bounds in Parse (0 for --top-air and --slice, 1 for
  // --threads) keep a user from entering the marks themselves.
  int topAir = -1, slice = -1, threads = 0;
  bool asFloat = false;
  std::string prefix = "p", truth, target = "slices", outDir;
  std::string flats;
  std::string his;
  int flatCount = 10;
};

// Checks only that the text is a number. The permitted range of each option is tested at the end
// of Parse, once all options are known.
double Real(const std::string& option, const char* text) {
  double v = 0;
  if (!ParseReal(text, &v)) Fail("bad value for " + option + ".");
  return v;
}

// Takes a whole decimal number within lo .. hi, both included.
long Integer(const std::string& option, const char* text, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // end == text catches text without digits, and *end catches a tail, as in "12x". A number too
  // large for long comes back from strtol as LONG_MAX or LONG_MIN, which the bounds reject as long
  // as they are narrower than long.
  if (end == text || *end != '\0' || v < lo || v > hi) Fail("bad value for " + option + ".");
  return v;
}

// Works in two passes. The loop stores the options as they come, a later one replacing an earlier
// one; the checks and derived defaults follow, so --rc-offset may stand before --width. What it
// returns meets the ranges the rest of the program relies on.
Options Parse(int argc, char** argv) {
  Options o;
  phantom::Scan& s = o.scan;
  using Setter = std::function<void(const std::string&, const char*)>;
  // The three factories turn a target address into a setter. The setters capture by value because
  // the parameter "to" is gone once the factory returns; the address itself points into o, which
  // outlives both maps.
  auto integer = [](int* to, long lo, long hi) -> Setter {
    return
        [=](const std::string& a, const char* v) { *to = static_cast<int>(Integer(a, v, lo, hi)); };
  };
  auto real = [](double* to) -> Setter {
    return [=](const std::string& a, const char* v) { *to = Real(a, v); };
  };
  auto text = [](std::string* to) -> Setter {
    return [=](const std::string&, const char* v) { *to = v; };
  };
  // Options without a value. Giving one can only switch its setting on, and repeating it changes
  // nothing.
  const std::map<std::string, bool*> flags = {{"--dz-rows", &s.wholeRows},
                                              {"--noise", &s.noise},
                                              {"--float", &o.asFloat},
                                              {"--360", &s.full},
                                              {"--refraction", &s.refraction}};
  // Options that take the next argument as their value. Integer ranges are enforced right here,
  // while real values are only parsed and get their range checks after the loop.
  const std::map<std::string, Setter> valued = {
      {"--width", integer(&s.width, 4, 8192)},
      {"--height", integer(&s.height, 1, 8192)},
      {"--views", integer(&s.views, 1, 100000)},
      {"--pitch", real(&s.pitch)},
      {"--rc",
       [&](const std::string& a, const char* v) {
         s.rc = Real(a, v);
         o.rcGiven = true;
       }},
      {"--rc-offset",
       [&](const std::string& a, const char* v) {
         o.rcOffset = Real(a, v);
         o.rcOffsetGiven = true;
       }},
      {"--angle0", real(&s.angle0)},
      {"--dz", real(&s.dz)},
      {"--tilt", real(&s.tilt)},
      {"--contrast", real(&o.contrast)},
      {"--phantom", text(&o.phantomName)},
      {"--object", [&](const std::string&, const char* v) { o.objects.push_back(v); }},
      {"--top-air", integer(&o.topAir, 0, 8192)},
      {"--sub", integer(&s.sub, 1, 8)},
      {"--i0", real(&s.i0)},
      {"--drift", real(&s.drift)},
      {"--seed",
       [&](const std::string& a, const char* v) { s.seed = Integer(a, v, 0, 2147483647); }},
      {"--sdd", real(&s.sdd)},
      {"--background", real(&s.background)},
      {"--sigma", real(&s.sigma)},
      {"--gain", real(&s.gain)},
      {"--dark-offset", real(&s.dark)},
      {"--flats", text(&o.flats)},
      {"--his", text(&o.his)},
      {"--flat-count", integer(&o.flatCount, 1, 10000)},
      {"--prefix", text(&o.prefix)},
      {"--truth", text(&o.truth)},
      {"--slice", integer(&o.slice, 0, 1 << 20)},
      {"--target", text(&o.target)},
      {"--threads", integer(&o.threads, 1, 256)},
  };
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    // rfind with position 0 is a prefix test. An argument that does not start with "--" is
    // OUT_DIR, and there can be only one.
    if (a.rfind("--", 0) != 0) {
      if (!o.outDir.empty()) Usage();
      o.outDir = a;
    } else if (a == "--help") {
      std::printf("Usage: %s\n\n%s\n\nThe manual: man ctphantom\n", kSynopsis, kOptions);
      // Standard output is buffered, so a full disk may show up only at the flush. Without this
      // check the program would report success for text that was never written.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) Fail("standard output not written.");
      std::exit(0);
    } else if (a == "--version") {
      PrintVersion("ctphantom");
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) Fail("standard output not written.");
      std::exit(0);
    } else if (const auto f = flags.find(a); f != flags.end()) {
      *f->second = true;
    } else if (const auto v = valued.find(a); v != valued.end() && k + 1 < argc) {
      // ++k consumes the value, so it is never looked at as an option itself: "--dz -3" works. An
      // option that comes last without its value fails the test on k + 1 and ends in Usage.
      v->second(a, argv[++k]);
    } else {
      Usage();
    }
  }
  // With --truth alone no views are written and no commands are printed.
  if (o.outDir.empty() && o.truth.empty()) Usage();

  // The limit is 2^25 pixels: 8192 x 4096 just passes, 8192 x 8192 does not. WriteViews gains from
  // it, since a float view then takes at most 128 MiB.
  if (static_cast<long>(s.width) * s.height > (1L << 25)) Fail("image too large.");
  // The range checks are written as "not inside" rather than "outside" because comparisons with
  // NaN are false: a NaN is refused in this form and would slip through the other.
  if (!(s.pitch >= 1e-9 && s.pitch <= 1e9)) Fail("bad value for --pitch.");
  if (o.rcGiven && o.rcOffsetGiven) Fail("give --rc or --rc-offset, not both.");
  // Has to wait until the loop is done, as the width may come after the offset. With width 512 and
  // an offset of 3 the axis is at 255.5 + 3 = 258.5.
  if (!o.rcGiven) s.rc = (s.width - 1) * 0.5 + o.rcOffset;
  // The reconstruction programs take the axis strictly inside the row.
  if (!(s.rc > 0 && s.rc < s.width - 1)) Fail("rotation axis outside the detector row.");
  if (!(std::fabs(s.tilt) <= 1e6)) Fail("bad value for --tilt.");
  // The tilt may have either sign, so either end of the axis can be the leftmost one; hence the
  // min and max below.
  const double topAxis = phantom::AxisColumn(s, 0), bottomAxis = phantom::AxisColumn(s, s.height - 1);
  if (!(std::min(topAxis, bottomAxis) > 0 && std::max(topAxis, bottomAxis) < s.width - 1))
    Fail("rotation axis outside the detector row.");
  if (!(o.contrast > 0 && o.contrast <= 1e6)) Fail("bad value for --contrast.");
  // The views at t and t + 180 degrees pair up only with an even count.
  if (s.full && s.views % 2 != 0) Fail("--360 needs an even number of views.");
  // The displacement is rounded up to whole rows before the comparison. With 40 rows a dz of 39
  // passes, while 39.2 counts as 40 and is refused.
  if (!(std::ceil(std::fabs(s.dz)) < s.height)) Fail("too large vertical displacement.");
  if (!(s.i0 > 0 && s.i0 <= 1e9)) Fail("bad value for --i0.");
  if (!(s.drift >= 0 && s.drift <= 0.5)) Fail("bad value for --drift.");
  if (!(s.sdd >= 1e-9 && s.sdd <= 1e12)) Fail("bad value for --sdd.");
  if (!(s.sigma >= 0)) Fail("bad value for --sigma.");
  if (!(s.gain >= 0 && s.gain <= 0.5)) Fail("bad value for --gain.");
  if (!(s.dark >= 0 && s.dark <= 1e9)) Fail("bad value for --dark-offset.");
  if (!o.flats.empty() && (o.outDir.empty() || s.refraction))
    Fail("--flats needs OUT_DIR and attenuation.");
  // Refraction profiles are written as displacements, not detector counts.
  if (s.refraction && s.gain != 0) Fail("--gain needs attenuation.");
  if (s.refraction && s.dark != 0) Fail("--dark-offset needs attenuation.");
  // HIS frames get the 16-bit samples, which WriteViews and WriteFlats do not produce when they
  // store floats.
  if (!o.his.empty() && (o.outDir.empty() || s.refraction || o.asFloat))
    Fail("--his needs OUT_DIR and 16-bit files.");
  // A slash would make the prefix part of the path, and the views would no longer lie directly in
  // OUT_DIR.
  if (o.prefix.empty() || o.prefix.find('/') != std::string::npos) Fail("bad value for --prefix.");
  // A displaced scan covers more slice positions than the detector has rows: 40 rows and a dz of
  // 2.5 or -2.5 give 43 slices, with indices 0 .. 42.
  const int slices = s.height + static_cast<int>(std::ceil(std::fabs(s.dz)));
  if (o.slice < 0) o.slice = s.height / 2;
  if (o.slice >= slices) Fail("slice index beyond the last slice position.");
  if (o.topAir < 0) o.topAir = s.height / 6;
  // hardware_concurrency may return 0 when the number is not known; WriteViews needs at least one
  // thread.
  if (o.threads == 0)
    o.threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return o;
}

// A path or name as one shell word.
std::string Quote(const std::string& text) {
  // An empty text must be quoted too, or the word would vanish from the command and the arguments
  // after it would move up.
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./+-=:,@%") == std::string::npos;
  if (plain) return text;
  std::string q = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the word, adds \'
  // and opens it again: it's becomes 'it'\''s'.
  for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Each piece except the last carries its own trailing space, so an optional one can be an empty
// string without leaving a double gap.
void PrintCommands(const Options& o, const phantom::Margins& m) {
  const phantom::Scan& s = o.scan;
  const std::string head = Quote(o.outDir) + " - " + std::to_string(m.top) + " " +
                           std::to_string(m.left) + " " + std::to_string(m.right) + " ";
  const std::string dz = s.dz != 0 ? Number(s.dz) + " " : "";
  const std::string ra0 = Number(s.angle0) + " ";
  // Nine centres around the axis, closer together when the axis lies near an end of the row.
  double half = 2;
  while (!(s.rc - half > 0 && s.rc + half < s.width - 1)) half /= 2;
  // Nine centres span eight steps of half / 4, which is rc - half to rc + half. For rc = 255.5
  // they run from 253.5 to 257.5 in steps of 0.5; for rc = 1.5 half shrinks to 1 and they run from
  // 0.5 to 2.5 in steps of 0.25. The halving ends because Parse keeps rc strictly inside the row.
  const std::string sweep = Number(s.rc - half) + " " + Number(half / 4) + " 9 ";
  const std::string layer = std::to_string(o.slice) + " ";
  if (s.full) {
    // The reconstruction programs take 180 degrees; the centre finder reads a 360-degree scan.
    if (s.refraction)
      std::printf("dravik_phase_centre --360 %s%s%s%s%s%s\n", head.c_str(), layer.c_str(),
                  (Number(s.sdd) + " ").c_str(), (Number(-s.pitch) + " ").c_str(), dz.c_str(),
                  Number(s.angle0).c_str());
    else
      std::printf("dravik_centre --360 %s%s%s%s%s\n", head.c_str(), layer.c_str(),
                  (Number(s.pitch) + " ").c_str(), dz.c_str(), Number(s.angle0).c_str());
    return;
  }
  if (s.refraction) {
    std::printf("dravik_phase %s%s%s%s%s%s%s%s\n", head.c_str(), layer.c_str(),
                (Number(s.sdd) + " ").c_str(), (Number(-s.pitch) + " ").c_str(), sweep.c_str(),
                dz.c_str(), ra0.c_str(), Quote(o.target + "-sweep").c_str());
    return;
  }
  std::printf("dravik %s%s%s%s%s%s\n", head.c_str(), (Number(s.pitch) + " ").c_str(),
              (Number(s.rc) + " ").c_str(), dz.c_str(), ra0.c_str(), Quote(o.target).c_str());
  // The sweep takes one layer and the range of centres where the full reconstruction takes the
  // single axis column. Its target has a suffix so that its images stay apart from the slices.
  std::printf("dravik_sweep %s%s%s%s%s%s%s\n", head.c_str(), layer.c_str(),
              (Number(s.pitch) + " ").c_str(), sweep.c_str(), dz.c_str(), ra0.c_str(),
              Quote(o.target + "-sweep").c_str());
}

// A HIS file of 16-bit frames (type 2, no comments, one run), written frame by frame; it appears
// under its name only when complete. HIS frames have no place for the pixel-value map: they hold
// the samples of the 16-bit files, whose map all files of a scan share.
class HisOut {
 public:
  // The number of frames goes into the first header, before the frames exist, so Add has to be
  // called exactly that many times before Commit.
  HisOut(const std::string& path, int frames, int width, int height)
      : path_(path), frames_(frames), width_(width), height_(height) {
    if (!file_.Open(path)) Fail(path + " : file not stored.");
  }
  // Appends one frame: a 64-byte header, zero where not set, then the samples row by row in
  // little-endian order. A frame of 512 x 40 takes 64 + 40960 bytes. The samples must hold width *
  // height values, as the header states that size.
  void Add(const std::vector<std::uint16_t>& samples) {
    std::vector<unsigned char> b(64, 0);
    b[0] = 'I';
    b[1] = 'M';
    PutLittleEndian(&b[4], static_cast<std::uint64_t>(width_), 2);
    PutLittleEndian(&b[6], static_cast<std::uint64_t>(height_), 2);
    PutLittleEndian(&b[12], 2, 2);
    // Only the first header carries the number of frames; in the later ones the field stays zero.
    if (written_++ == 0) PutLittleEndian(&b[14], static_cast<std::uint64_t>(frames_), 4);
    b.reserve(64 + 2 * samples.size());
    for (std::uint16_t v : samples) AppendLittleEndian(b, v, 2);
    if (std::fwrite(b.data(), 1, b.size(), file_.file()) != b.size())
      Fail(path_ + " : file not stored.");
  }
  void Commit() {
    if (!file_.Commit()) Fail(path_ + " : file not stored.");
  }

 private:
  AtomicFile file_;
  std::string path_;
  // written_ serves to recognise the first frame.
  int frames_, width_, height_, written_ = 0;
};

// Runs before anything is stored, so a refused run leaves no views behind, though OUT_DIR itself
// may have been made.
void PrepareDirectory(const Options& o) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir(o.outDir);
  fs::create_directories(dir, ec);
  // The result of create_directories is not looked at: what counts is that a directory is there
  // now, be it new or old. The test for entries below also asks ec, because a directory that can
  // not be read yields an end iterator just as an empty one does.
  if (!fs::is_directory(dir, ec)) Fail(o.outDir + " : directory not made.");
  // Every entry of the directory would be listed as a view.
  if (fs::directory_iterator(dir, ec) != fs::directory_iterator() || ec)
    Fail(o.outDir + " : directory not empty.");
  // The truth file is stored after the views, so the test for an empty directory would not notice
  // it; inside OUT_DIR it would be taken for one more view.
  if (!o.truth.empty() && PathWithin(o.truth, o.outDir))
    Fail("the truth file must not lie in " + o.outDir + ".");
  if (!o.his.empty() && PathWithin(o.his, o.outDir))
    Fail("the HIS file must not lie in " + o.outDir + ".");
  // Frames under OUT_DIR would be listed as views.
  if (!o.flats.empty() && PathWithin(o.flats, o.outDir))
    Fail("the flats must not lie in " + o.outDir + ".");
}

// Computes, stores and, with --his, collects all files of the scan. It needs the drift already
// fitted by main, since both the views and the pixel-value map are made from o.scan.
void WriteViews(const Options& o, const std::vector<phantom::Body>& bodies) {
  const phantom::Scan& s = o.scan;
  const int files = s.views + 1;
  // The highest index is s.views itself, because of the extra last file. Padding with zeros makes
  // the order by name equal the view order: 360 views give p0000.tif .. p0360.tif, and 100000
  // views need six digits.
  const int digits = std::max(4, static_cast<int>(std::to_string(s.views).size()));
  const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
  const phantom::PixelMap map = phantom::IntensityMap(s);
  // The map is stored as text in each 16-bit TIFF: value = offset + scale * sample. The loop below
  // applies the inverse.
  const std::string description = "PV " + Number(map.offset) + " " + Number(map.scale);
  const bool asFloat = o.asFloat || s.refraction;

  // Views are computed in parallel in batches and stored in view order by this thread: the
  // float writer serves one caller at a time. A batch holds at most about 512 MiB of views.
  const long fit = std::max(1L, (1L << 29) / static_cast<long>(4 * pixels));
  // More threads than files, or than views that fit in memory, would have nothing to do. At the
  // largest image size fit is still 4.
  const int K =
      static_cast<int>(std::min({static_cast<long>(o.threads), static_cast<long>(files), fit}));
  // Up to four views per thread, so that threads are started less often, but never fewer than K
  // nor more than fit. With 8 threads and small images a batch is 32 views: 361 files make 11 full
  // batches and one of 9.
  const int batch = static_cast<int>(std::max(static_cast<long>(K), std::min(4L * K, fit)));
  // Allocated once and used again by each batch, so a batch must be stored completely before the
  // next one starts.
  std::vector<std::vector<float>> views(static_cast<std::size_t>(batch),
                                        std::vector<float>(pixels));
  std::vector<std::uint16_t> samples(asFloat ? 0 : pixels);
  std::vector<const float*> rows(static_cast<std::size_t>(s.height));
  std::unique_ptr<HisOut> his;
  if (!o.his.empty()) his = std::make_unique<HisOut>(o.his, files, s.width, s.height);
  for (int first = 0; first < files; first += batch) {
    const int count = std::min(batch, files - first);
    // Thread t computes views t, t + K, t + 2K and so on of the batch. No two threads get the same
    // buffer, so no lock is needed. In a last batch of 9 with K = 8, thread 0 takes views 0 and 8
    // and the others one each.
    auto work = [&](int t) {
      for (int k = t; k < count; k += K)
        phantom::ProjectView(s, bodies, first + k, views[k].data());
    };
    std::vector<std::thread> workers;
    try {
      // Starts at 1 because this thread does share 0 itself.
      for (int t = 1; t < K; ++t) workers.emplace_back(work, t);
    } catch (const std::system_error&) {
      Fail("can not create thread.");
    }
    work(0);
    // All buffers must be finished before the loop below reads them.
    for (std::thread& w : workers) w.join();

    for (int k = 0; k < count; ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "%0*d.tif", digits, first + k);
      const std::string path = o.outDir + "/" + o.prefix + name;
      const float* v = views[k].data();
      if (asFloat) {
        // The float writer takes one pointer per row, so the contiguous view is passed without
        // copying.
        for (int j = 0; j < s.height; ++j) rows[j] = v + static_cast<std::size_t>(j) * s.width;
        StoreImageFile_Float(path.c_str(), s.width, s.height, rows.data(), nullptr);
      } else {
        for (std::size_t p = 0; p < pixels; ++p) {
          // Rounds to the nearest sample: with offset 10 and scale 2 a value of 21 gives 5.5 and
          // is stored as 6. The clamp has to come before the cast, as converting a double outside
          // the 16-bit range is undefined.
          const double q = std::round((v[p] - map.offset) / map.scale);
          samples[p] = static_cast<std::uint16_t>(std::clamp(q, 0.0, 65535.0));
        }
        phantom::StoreImageFile_U16(path.c_str(), s.width, s.height, samples.data(),
                                    description.c_str());
        // Being in the storing loop, this adds the frames in view order, the extra last one
        // included, which makes up the count given to HisOut.
        if (his) his->Add(samples);
      }
    }
  }
  // Reached only after every view is stored, so a run that fails earlier leaves no HIS file under
  // that name.
  if (his) his->Commit();
}

// Darks, flats before the scan and flats after it (the beam of the extra last file), each kind a
// directory of frames in the views' file form and pixel-value map.
void WriteFlats(const Options& o) {
  namespace fs = std::filesystem;
  const phantom::Scan& s = o.scan;
  const std::size_t pixels = static_cast<std::size_t>(s.width) * s.height;
  const phantom::PixelMap map = phantom::IntensityMap(s);
  const std::string description = "PV " + Number(map.offset) + " " + Number(map.scale);
  std::vector<float> frame(pixels);
  std::vector<std::uint16_t> samples(pixels);
  std::vector<const float*> rows(static_cast<std::size_t>(s.height));
  // The position in this list is also the kind passed to ProjectFlat, so the order can not be
  // changed here alone.
  const char* kinds[] = {"dark", "flat", "flat-after"};
  std::error_code ec;
  for (int kind = 0; kind < 3; ++kind) {
    const fs::path dir = fs::path(o.flats) / kinds[kind];
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec) || fs::directory_iterator(dir, ec) != fs::directory_iterator())
      Fail(dir.string() + " : directory not made or not empty.");
    std::unique_ptr<HisOut> his;
    // The HIS file lies beside the directory of its kind, not in it, so that directory holds
    // nothing but TIFF frames.
    if (!o.his.empty())
      his = std::make_unique<HisOut>(
          (fs::path(o.flats) / (std::string(kinds[kind]) + ".his")).string(), o.flatCount, s.width,
          s.height);
    for (int k = 0; k < o.flatCount; ++k) {
      phantom::ProjectFlat(s, kind, k, frame.data());
      char name[32];
      // The name begins with the first letter of the kind, as in d0000.tif. Both kinds of flats
      // get an f and are told apart by their directory. Parse limits the count to 10000, so four
      // digits are enough and the modulo leaves k as it is.
      std::snprintf(name, sizeof name, "%c%04d.tif", kinds[kind][0], k % 100000);
      const std::string path = (dir / name).string();
      // asFloat alone decides here, unlike in WriteViews, because Parse refuses --flats together
      // with refraction.
      if (o.asFloat) {
        for (int j = 0; j < s.height; ++j)
          rows[j] = frame.data() + static_cast<std::size_t>(j) * s.width;
        StoreImageFile_Float(path.c_str(), s.width, s.height, rows.data(), nullptr);
      } else {
        for (std::size_t p = 0; p < pixels; ++p) {
          const double q = std::round((frame[p] - map.offset) / map.scale);
          samples[p] = static_cast<std::uint16_t>(std::clamp(q, 0.0, 65535.0));
        }
        phantom::StoreImageFile_U16(path.c_str(), s.width, s.height, samples.data(),
                                    description.c_str());
        if (his) his->Add(samples);
      }
    }
    // Each kind has its own HIS file, completed before the next kind begins.
    if (his) his->Commit();
  }
}

}  // namespace

// The order matters: the bodies give the free margins, the margins fit the drift in o.scan, and
// only then may views, flats and truth be made from it.
int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  std::vector<phantom::Body> bodies;
  // The contrast is applied here only. Bodies from --object are added afterwards and keep the
  // values they were given.
  if (!phantom::MakePhantom(o.phantomName, o.scan, o.topAir, &bodies, o.contrast))
    Fail("unknown phantom " + o.phantomName + ".");
  for (const std::string& text : o.objects) {
    phantom::Body b;
    if (!phantom::ParseBody(text, &b)) Fail("bad object " + text + ".");
    bodies.push_back(b);
  }

  // Needs the complete list of bodies, those from --object included. The same margins are printed
  // in the commands later, so the commands fit the files.
  const phantom::Margins m = phantom::FreeMargins(o.scan, bodies);
  phantom::MatchDriftToMargins(m, &o.scan);
  if (!o.outDir.empty()) {
    // One free side is enough; the run is refused only when top, left and right are all covered.
    // With --truth alone no margin is needed and the test is skipped.
    if (m.top <= 0 && m.left <= 0 && m.right <= 0)
      Fail("no air margin is left: the sample covers the whole detector.");
    PrepareDirectory(o);
    WriteViews(o, bodies);
    if (!o.flats.empty()) WriteFlats(o);
  }
  if (!o.truth.empty()) {
    const std::vector<float> truth = phantom::TruthSlice(o.scan, bodies, o.slice);
    // The true slice is a square of width x width values, whatever the number of detector rows, so
    // both the row pointers and the stored image use the width twice.
    std::vector<const float*> rows(static_cast<std::size_t>(o.scan.width));
    for (int y = 0; y < o.scan.width; ++y)
      rows[y] = truth.data() + static_cast<std::size_t>(y) * o.scan.width;
    StoreImageFile_Float(o.truth.c_str(), o.scan.width, o.scan.width, rows.data(), nullptr);
  }
  // Comes last, so the commands appear only when everything they refer to has been stored.
  if (!o.outDir.empty()) PrintCommands(o, m);
  return 0;
}
