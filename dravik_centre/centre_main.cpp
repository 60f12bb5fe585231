#include "centre_main.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "cbp_thread_int.h"
#include "centre.h"
#include "centre_pictures.h"
#include "cli.h"
#include "error.h"
#include "output_check.h"
#include "progress.h"
#include "rif_f.h"
#include "sif_f_fast.h"

namespace {

struct Options {
  bool ranged = false;
  double c0 = 0, c1 = 0;
  double step = 0.5;
  FocusMeasure measure = FocusMeasure::kEntropy;
  std::string plot, sheet;
  std::vector<int> layers;  // --layers: several layers instead of the positional one
  bool full = false;        // --360: views over 360 degrees
};

void PrintHelp(const CentreForm& form) {
  std::printf(
      "Usage: %s\n"
      "\n"
      "Estimates the rotation centre RC of one layer, as the reconstruction takes it.\n"
      "  --range C0 C1   search only centres from C0 to C1 (detector columns)\n"
      "  --step S        spacing of the candidate centres, samples (0.5)\n"
      "  --score NAME    focus score: entropy (default), gradient, variation, negative\n"
      "  --plot FILE     the score against the centre, estimate marked (PNG)\n"
      "  --sheet FILE    a region of the layer at the estimate and offsets either side (PNG)\n"
      "  --layers A,B,.. the centre of each of these layers and a line fitted through them\n"
      "  --360           the views span 360 degrees: views 180 degrees apart are compared\n"
      "  --help          this text\n"
      "  --version       the toolkit's version\n"
      "The manual: man %s\n",
      form.synopsis, form.program);
}

[[noreturn]] void Usage(const CentreForm& form) {
  const std::string text = std::string("Usage: ") + form.synopsis;
  Error(text.c_str());
}

double OptionReal(const CentreForm& form, const char* option, const char* text) {
  double v = 0;
  if (!ParseReal(text, &v)) {
    const std::string message = std::string(form.program) + " : bad value for " + option + ".";
    Error(message.c_str());
  }
  return v;
}

Options ParseOptions(int& argc, char**& argv, const CentreForm& form) {
  Options o;
  static const option kLong[] = {
      {"range", required_argument, nullptr, 'r'}, {"step", required_argument, nullptr, 's'},
      {"score", required_argument, nullptr, 'm'}, {"plot", required_argument, nullptr, 'p'},
      {"sheet", required_argument, nullptr, 'S'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'v'},     {"layers", required_argument, nullptr, 'l'},
      {"360", no_argument, nullptr, 'f'},         {nullptr, 0, nullptr, 0}};
  opterr = 0;
  // Options come before the layer arguments ("+"), so negative numbers among those stay
  // arguments.
  for (int c; (c = getopt_long(argc, argv, "+", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'r':
        if (optind >= argc) Usage(form);
        o.ranged = true;
        o.c0 = OptionReal(form, "--range", optarg);
        o.c1 = OptionReal(form, "--range", argv[optind++]);
        break;
      case 's':
        o.step = OptionReal(form, "--step", optarg);
        if (o.step < 0.01 || o.step > 64) {
          const std::string m = std::string(form.program) + " : bad value for --step.";
          Error(m.c_str());
        }
        break;
      case 'm':
        if (!FocusMeasureByName(optarg, &o.measure)) {
          const std::string m = std::string(form.program) + " : bad value for --score.";
          Error(m.c_str());
        }
        break;
      case 'p':
        o.plot = optarg;
        break;
      case 'S':
        o.sheet = optarg;
        break;
      case 'l': {
        // Whole numbers separated by commas; each is checked as a layer later, with the
        // positional layer's messages.
        o.layers.clear();
        const char* p = optarg;
        for (;;) {
          char* end = nullptr;
          const long v = std::strtol(p, &end, 10);
          if (end == p || v < 0 || v > 1000000 || (*end != ',' && *end != '\0') ||
              o.layers.size() >= 256) {
            const std::string m = std::string(form.program) + " : bad value for --layers.";
            Error(m.c_str());
          }
          o.layers.push_back(static_cast<int>(v));
          if (*end == '\0') break;
          p = end + 1;
        }
        break;
      }
      case 'f':
        o.full = true;
        break;
      case 'h':
        PrintHelp(form);
        CheckOutput();
        std::exit(0);
      case 'v':
        PrintVersion(form.program);
        CheckOutput();
        std::exit(0);
      default:
        Usage(form);
    }
  }
  // A 360-degree scan reconstructs nothing, so there is no range to search nor a slice to show;
  // several layers have no one plot.
  const bool pictures = !o.plot.empty() || !o.sheet.empty();
  if (o.full && (pictures || o.ranged)) {
    const std::string m = std::string(form.program) + " : --360 takes no --range, --plot or --sheet.";
    Error(m.c_str());
  }
  if (!o.layers.empty() && pictures) {
    const std::string m = std::string(form.program) + " : --plot and --sheet take one layer.";
    Error(m.c_str());
  }
  // The layer arguments as the sweeps' checks expect them: argv[0] before the first.
  argv += optind - 1;
  argc -= optind - 1;
  return o;
}

// The candidates evaluated so far and how they are scored.
class Search {
 public:
  Search(const LayerArguments& a, FocusMeasure measure, double radius) : a_(a), measure_(measure) {
    region_.radius = radius;
  }

  bool Known(double centre) const {
    for (double c : centres)
      if (std::fabs(c - centre) < 1e-9) return true;
    return false;
  }

  double Score(double centre) {
    for (std::size_t k = 0; k < centres.size(); ++k)
      if (std::fabs(centres[k] - centre) < 1e-9) return scores[k];
    const FloatImage& slice = Reconstruct(centre);
    if (centres.empty()) SetHistogramSpan(slice);
    const double s = FocusScore(measure_, slice, region_);
    // A slice that is not finite ranks nothing, and a NaN would make every comparison false.
    if (!std::isfinite(s))
      Error("the score is not a finite number: the rotation centre cannot be decided.");
    centres.push_back(centre);
    scores.push_back(s);
    if (progress_) progress_->Update(static_cast<long long>(centres.size() - counted_));
    return s;
  }

  const FloatImage& Reconstruct(double centre) {
    const FloatImage& slice = CBP(a_.divisor, -centre, a_.RA0, filtered_);
    filtered_ = true;
    return slice;
  }

  double radius() const { return region_.radius; }
  // Whether the scores fall all the way from the candidate nearest the peak to either end of the
  // run of evenly spaced candidates about it: a score that zigzags (a flat score, noise deciding
  // the order) has no peak to believe.
  bool Unimodal(double peak) const {
    std::vector<std::size_t> order(centres.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t p, std::size_t q) { return centres[p] < centres[q]; });
    std::size_t at = 0;
    for (std::size_t k = 0; k < order.size(); ++k)
      if (std::fabs(centres[order[k]] - peak) < std::fabs(centres[order[at]] - peak)) at = k;
    // Only the candidates at the finest spacing about the peak: a wide pass's far candidates are
    // compared with each other, not with the fine ones.
    const double gap = at + 1 < order.size() ? centres[order[at + 1]] - centres[order[at]]
                       : at > 0 ? centres[order[at]] - centres[order[at - 1]]
                                : 0;
    for (int dir : {-1, 1}) {
      for (std::size_t k = at;;) {
        const std::size_t next = k + static_cast<std::size_t>(dir);
        if ((dir < 0 && k == 0) || next >= order.size()) break;
        if (std::fabs(std::fabs(centres[order[next]] - centres[order[k]]) - gap) > 1e-6) break;
        if (scores[order[next]] > scores[order[k]]) return false;
        k = next;
      }
    }
    return true;
  }

  // The first slice's scored region held one value only: every score is that of an empty region.
  bool flat() const { return !centres.empty() && !(region_.hi > region_.lo); }
  // Progress of one pass: the candidates scored from now on.
  void SetProgress(Progress* progress) {
    progress_ = progress;
    counted_ = centres.size();
  }

  std::vector<double> centres, scores;

 private:
  void SetHistogramSpan(const FloatImage& slice) {
    const std::size_t n = slice.nx();
    const double cx = (static_cast<double>(n) - 1) * 0.5, r2 = region_.radius * region_.radius;
    bool any = false;
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t x = 0; x < n; ++x) {
        const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cx;
        if (dx * dx + dy * dy > r2) continue;
        const float v = slice[y][x];
        if (!any || v < region_.lo) region_.lo = v;
        if (!any || v > region_.hi) region_.hi = v;
        any = true;
      }
  }

  const LayerArguments& a_;
  FocusMeasure measure_;
  ScoreRegion region_;
  bool filtered_ = false;
  Progress* progress_ = nullptr;
  std::size_t counted_ = 0;
};

// The candidates lo, lo + step, ... up to hi that are not scored yet: what a pass evaluates
// before it moves on past an end.
long long NewCandidates(const Search& search, double lo, double hi, double step) {
  long long n = 0;
  for (int k = 0; lo + k * step <= hi + 1e-9; ++k) n += search.Known(lo + k * step) ? 0 : 1;
  return n;
}

// Evaluates the centres lo, lo + step, ... up to hi, then moves on past whichever end holds the
// best score (at most extra candidates, never beyond the limits). Returns the peak fitted below
// the step, or NAN when the best stays at an end.
double Pass(Search& search, double lo, double hi, double step, double limitLo, double limitHi,
            int extra) {
  std::vector<double> cs;
  for (int k = 0; lo + k * step <= hi + 1e-9; ++k) cs.push_back(lo + k * step);
  // The middle first: the histogram span of the entropy comes from the first slice scored.
  std::vector<double> ss(cs.size());
  std::vector<std::size_t> order(cs.size());
  for (std::size_t k = 0; k < cs.size(); ++k) order[k] = k;
  const double middle = 0.5 * (lo + hi);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    return std::fabs(cs[p] - middle) < std::fabs(cs[q] - middle);
  });
  for (std::size_t k : order) ss[k] = search.Score(cs[k]);
  for (int more = 0;; ++more) {
    const int best = static_cast<int>(std::max_element(ss.begin(), ss.end()) - ss.begin());
    const bool atLow = best == 0, atHigh = best + 1 == static_cast<int>(cs.size());
    if (!atLow && !atHigh) return PeakCentre(cs, ss, best);
    if (more == extra) return NAN;
    if (atLow && cs.front() - step >= limitLo - 1e-9) {
      cs.insert(cs.begin(), cs.front() - step);
      ss.insert(ss.begin(), search.Score(cs.front()));
    } else if (atHigh && cs.back() + step <= limitHi + 1e-9) {
      cs.push_back(cs.back() + step);
      ss.push_back(search.Score(cs.back()));
    } else {
      return NAN;
    }
  }
}


// The plot and the contact sheet of a finished search.
void Pictures(Search& search, const Options& o, int width, double estimate) {
  if (!o.plot.empty() && !WriteScorePlot(o.plot, search.centres, search.scores, estimate)) {
    const std::string m = o.plot + " : file not stored.";
    Error(m.c_str());
  }
  if (!o.sheet.empty()) {
    // The estimate and offsets of one and two samples either side, as far as the domain allows.
    std::vector<double> shown;
    for (double d : {-2.0, -1.0, 0.0, 1.0, 2.0})
      if (estimate + d >= 1 && estimate + d <= width - 2) shown.push_back(estimate + d);
    const double r = std::min(*std::min_element(shown.begin(), shown.end()),
                              width - 1 - *std::max_element(shown.begin(), shown.end())) -
                     1;
    FloatImage first, last;
    const auto copy = [](const FloatImage& from, FloatImage& to) {
      if (!to.Allocate(from.nx(), from.ny())) Error("memory allocation error.");
      std::copy_n(from.data(), from.nx() * from.ny(), to.data());
    };
    copy(search.Reconstruct(shown.front()), first);
    copy(search.Reconstruct(shown.back()), last);
    const SheetRegion region = MostTelling(first, last, r);
    first.Reset();
    last.Reset();
    std::vector<SheetTile> tiles(shown.size());
    for (std::size_t k = 0; k < shown.size(); ++k) {
      const FloatImage& slice = search.Reconstruct(shown[k]);
      if (!tiles[k].crop.Allocate(static_cast<std::size_t>(region.size),
                                  static_cast<std::size_t>(region.size)))
        Error("memory allocation error.");
      for (int y = 0; y < region.size; ++y) {
        const int row = region.y0 + y;
        std::copy_n(slice[static_cast<std::size_t>(row)] + region.x0, region.size,
                    tiles[k].crop[static_cast<std::size_t>(y)]);
      }
      char label[32];
      std::snprintf(label, sizeof label, "%.2f", shown[k]);
      tiles[k].label = label;
    }
    if (!WriteContactSheet(o.sheet, tiles)) {
      const std::string m = o.sheet + " : file not stored.";
      Error(m.c_str());
    }
  }
}

// Where a message about a layer starts: empty for one layer, "layer A: " for several.
std::string gLayerPrefix;

[[noreturn]] void Undecided(const std::string& why) {
  CheckOutput();
  const std::string m = gLayerPrefix + why + ": the rotation centre cannot be decided.";
  Error(m.c_str());
}

// Whether path is a closing view made up from view 0, by its description.
bool MadeUpClosingView(const std::string& path) {
  if (path.empty()) return false;
  std::unique_ptr<char[]> description;
  ReadImageFile_Float(path.c_str(), nullptr, nullptr, nullptr, &description);
  return description && std::strcmp(description.get(), kMadeUpClosingView) == 0;
}

// The mirror estimate from whole frames: rows about the layer (at most 16 either side, as many
// above as below so that a tilted axis gives the layer's own centre) of view 0 against the same
// rows of the view at 180 degrees (file path, its layer row that of view v). Not found when the
// file is missing, of another size, or its rows lie off the image.
MirrorFit FrameMirror(const LayerArguments& a, const std::string& path, int v, int sign) {
  if (path.empty() || a.set.paths.empty()) return MirrorFit{};
  const double row0 = LayerRow(a, 0), rowv = LayerRow(a, v);
  const int height = a.set.height, width = a.set.width;
  if (row0 < 0 || row0 >= height || rowv < 0 || rowv >= height) return MirrorFit{};
  const int r0 = static_cast<int>(row0), d = static_cast<int>(rowv) - r0;
  const int lo = std::max({a.margins.top, 0, -d}), hi = std::min(height - 1, height - 1 - d);
  const int k = std::min({16, r0 - lo, hi - r0});
  const int first = k >= 0 ? r0 - k : r0, last = k >= 0 ? r0 + k : r0;
  FloatImage view0, mirror;
  std::vector<double> profile = ProfileBuffer(a.margins.top, width);
  if (!LoadCorrectedFile(a.set.paths[0], width, height, first, last, a.margins, profile, &view0))
    return MirrorFit{};
  if (!LoadCorrectedFile(path, width, height, first + d, last + d, a.margins, profile, &mirror))
    return MirrorFit{};
  std::vector<const float*> ra, rb;
  for (int r = first; r <= last; ++r) {
    const int m = r + d;
    ra.push_back(view0[static_cast<std::size_t>(r)]);
    rb.push_back(mirror[static_cast<std::size_t>(m)]);
  }
  return MirrorCentreRows(ra, rb, width, sign);
}

// The two mirror estimates may differ by kAgreement samples and still confirm each other, the
// focus search and their mean by kFocusAgreement (mirror estimates of noisy refraction profiles
// scatter by about 0.2); beyond that one of them is wrong. A focus search that goes astray does
// so by whole samples.
constexpr double kAgreement = 0.3, kFocusAgreement = 0.4;
// Two estimates without a clear peak (noisy refraction profiles, the sinogram's ends among them
// extrapolated) scatter more: they confirm each other within this.
constexpr double kFairAgreement = 0.6;

struct LayerResult {
  double centre = 0;
  std::string how;  // the estimates and their agreement
  double agreement = 0;
};

std::string Text(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

// A 360-degree scan: views t and t + 180 degrees of the same scan are mirror images, in every
// pair. The sinogram's pairs (at most 64, spread over the half turn) give the layer's centre, the
// whole frames of views 0 and N / 2 a second estimate.
LayerResult FullTurnCentre(LayerArguments& a, const CentreForm& form) {
  const int width = a.set.width, N = a.set.N;
  if (N < 2 || N % 2 != 0) Undecided("a 360-degree scan needs an even number of views");
  const std::string half = a.set.paths[static_cast<std::size_t>(N / 2)];
  // The view at 180 degrees is a view of the set: its layer row is that of view N / 2.
  const MirrorFit frames = FrameMirror(a, half, N / 2, form.mirrorSign);
  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");
  BuildLayerSinogram(a, *sinogram, nullptr);
  if (!LayerHasStructure(*sinogram))
    Undecided("the layer shows no structure");
  std::vector<const float*> ra, rb;
  const int pairs = std::min(64, N / 2);
  for (int k = 0; k < pairs; ++k) {
    const int v = static_cast<int>(static_cast<long long>(k) * (N / 2) / pairs);
    const int opposite = v + N / 2;
    ra.push_back((*sinogram)[static_cast<std::size_t>(v)]);
    rb.push_back((*sinogram)[static_cast<std::size_t>(opposite)]);
  }
  const MirrorFit pooled = MirrorCentreRows(ra, rb, width, form.mirrorSign);
  TermCBP();
  if (!MirrorFair(pooled))
    Undecided("views 180 degrees apart do not mirror each other" +
              Text(" (correlation %.2f)", pooled.correlation));
  LayerResult r;
  r.centre = pooled.centre;
  r.how = "pairs " + Text("%.2f", pooled.centre) + Text(" (r %.3f)", pooled.correlation);
  if (MirrorFair(frames) && (MirrorTrusted(frames) || MirrorTrusted(pooled))) {
    r.agreement = std::fabs(frames.centre - pooled.centre);
    r.how += " frames " + Text("%.2f", frames.centre) + Text(" (r %.3f)", frames.correlation);
  } else {
    Undecided("the frames of views 0 and 180 degrees do not confirm the views' pairs");
  }
  if (r.agreement > kAgreement)
    Undecided("the estimates disagree by " + Text("%.2f", r.agreement) + " samples (pairs " +
              Text("%.2f", pooled.centre) + ", frames " + Text("%.2f", frames.centre) + ")");
  return r;
}

// One layer of a 180-degree scan: the mirror estimates, the focus search about the best of them,
// and the decision whether they confirm each other. verbose prints the candidates.
LayerResult HalfTurnCentre(LayerArguments& a, const Options& o, const CentreForm& form,
                           bool verbose) {
  const int width = a.set.width, N = a.set.N;
  // A centre leaves a reconstruction circle of radius min(RC, width - 1 - RC); the scored circle
  // keeps at least a sixteenth of the width (8 samples), so that no search can be won by a region
  // too small to hold anything.
  const double least = std::max(8.0, width / 16.0);
  const double limitLo = o.ranged ? o.c0 : 1.0, limitHi = o.ranged ? o.c1 : width - 2.0;
  if (o.ranged && (o.c0 <= 0 || o.c1 <= o.c0 || o.c1 >= width - 1))
    Error("bad range of rotation center.");
  if (limitHi < limitLo) Error("bad range of rotation center.");

  // The frames first: building the sinogram releases the views' paths. A closing view made up
  // from view 0 (dravik_prep, for a scan without one) would only mirror view 0 about the
  // detector's middle: it counts as no view at 180 degrees.
  const MirrorFit frames =
      FrameMirror(a, MadeUpClosingView(a.set.last) ? std::string() : a.set.last, N,
                  form.mirrorSign);
  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");
  BuildLayerSinogram(a, *sinogram, nullptr);
  if (!LayerHasStructure(*sinogram))
    Undecided("the layer shows no structure");
  const MirrorFit wrap = SinogramWrapCentre(*sinogram, form.mirrorSign);
  // The mirror estimates are evidence when one has a clear peak of its own (two such must agree),
  // or, with neither, both a fair one at about the same place; a fair estimate beside a clear
  // one is shown but not counted.
  const bool framesStrong = MirrorTrusted(frames), wrapStrong = MirrorTrusted(wrap);
  const bool framesFair = MirrorFair(frames), wrapFair = MirrorFair(wrap);
  if (framesStrong && wrapStrong && std::fabs(frames.centre - wrap.centre) > kAgreement)
    Undecided("the mirror of the 180-degree view (" + Text("%.2f", frames.centre) +
              ") and the sinogram's ends (" + Text("%.2f", wrap.centre) + ") disagree");
  const bool fairPair = !framesStrong && !wrapStrong && framesFair && wrapFair;
  if (fairPair && std::fabs(frames.centre - wrap.centre) > kFairAgreement)
    Undecided("the mirror of the 180-degree view (" + Text("%.2f", frames.centre) +
              ") and the sinogram's ends (" + Text("%.2f", wrap.centre) + ") disagree");
  const bool framesOk = framesStrong || fairPair, wrapOk = wrapStrong || fairPair;
  // A single fair estimate with nothing clear beside it only places the search; the focus must
  // then land within kAgreement of it.
  const bool framesAlone = !framesOk && !wrapOk && framesFair && !wrapFair;
  const bool wrapAlone = !framesOk && !wrapOk && wrapFair && !framesFair;

  // Coarse stage: a trusted mirror estimate, else the centres of mass where nothing leaves the
  // field of view, else the middle of the search with a wide window.
  const MassFit mass = MassCentre(*sinogram, a.RA0, form.mirrorSign < 0);
  double coarse, half, step = o.step;
  if (framesOk || wrapOk || framesAlone || wrapAlone) {
    coarse = framesOk || framesAlone ? frames.centre : wrap.centre;
    half = 2 * step;
  } else if (mass.found && mass.massSpread < 0.05 && mass.residual < 0.05 * width) {
    coarse = mass.centre;
    half = 6 * step;
  } else {
    coarse = mass.found ? mass.centre : (width - 1) * 0.5;
    half = std::max(4.0, width / 16.0);
    // A fixed number of wide candidates whatever the width: the fine pass refines the best.
    step = std::max({step, 1.0, 2 * half / 48});
  }
  if (o.ranged) {
    coarse = 0.5 * (o.c0 + o.c1);
    half = 0.5 * (o.c1 - o.c0);
    step = o.step;
  }
  const int extra = o.ranged ? 0 : 4;
  // Without a range the whole search stays where the scored circle keeps its least radius.
  const double keepLo = o.ranged ? limitLo : std::max(limitLo, least + 1),
               keepHi = o.ranged ? limitHi : std::min(limitHi, width - 2 - least);
  if (!o.ranged && (keepHi - keepLo < 2 * step || coarse < keepLo - 2 * step ||
                    coarse > keepHi + 2 * step))
    Undecided("the search reaches the detector's edge (about " + Text("%.2f", coarse) + ")");
  double lo = std::max(keepLo, coarse - half), hi = std::min(keepHi, coarse + half);
  if (hi - lo < 2 * step) {  // the window met a limit: keep three candidates
    lo = std::max(keepLo, std::min(lo, hi - 2 * step));
    hi = std::min(keepHi, std::max(hi, lo + 2 * step));
  }
  // Every candidate is scored over the same pixels: the circle left by the centre of the search
  // domain nearest a row end, one pixel in.
  const double domainLo = std::max(keepLo, lo - extra * step),
               domainHi = std::min(keepHi, hi + extra * step);
  const double radius = std::min(domainLo, width - 1 - domainHi) - 1;
  if (radius < 3 || hi - lo < 2 * step - 1e-9) Error("too narrow range of rotation center.");
  // Each candidate is a whole reconstruction: a search of thousands is a mistake, not a wish.
  if ((hi - lo) / step + 1 > 1000)
    Error("too many candidate centres: widen --step or narrow --range.");

  Search search(a, o.measure, radius);
  double estimate;
  {
    // Each pass counts the candidates it evaluates (a pass that moves past an end adds some).
    std::optional<Progress> progress;
    progress.emplace("centres", NewCandidates(search, lo, hi, step));
    search.SetProgress(&*progress);
    estimate = Pass(search, lo, hi, step, domainLo, domainHi, extra);
    progress->Done();
    if (std::isfinite(estimate) && step > o.step) {
      // A second pass at the fine step about the wide pass's peak, scored like the first.
      const double f = o.step;
      const double plo = std::max(domainLo, estimate - 2 * f),
                   phi = std::min(domainHi, estimate + 2 * f);
      const double pend = plo + std::floor((phi - plo) / f + 1e-9) * f;
      progress.reset();
      progress.emplace("centres, fine step", NewCandidates(search, plo, pend, f));
      search.SetProgress(&*progress);
      estimate = Pass(search, plo, pend, f, domainLo, domainHi, 4);
      progress->Done();
    }
    search.SetProgress(nullptr);
  }

  if (verbose) {
    // Candidates in order of centre.
    std::vector<std::size_t> order(search.centres.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t p, std::size_t q) { return search.centres[p] < search.centres[q]; });
    for (std::size_t k : order) std::printf("%.2f\t%.6g\n", search.centres[k], search.scores[k]);
  }
  if (search.flat())
    Undecided("the scored region shows no structure at the candidates");
  if (!std::isfinite(estimate)) Undecided("the score has no peak inside the search");
  if (!search.Unimodal(estimate))
    Undecided("the score has no clear peak: it rises again within the search");

  LayerResult r;
  r.centre = estimate;
  r.how = "focus " + Text("%.2f", estimate);
  const char* names[] = {"mirror", "sinogram"};
  const MirrorFit* fits[] = {&frames, &wrap};
  const bool confirmed = framesOk || wrapOk || framesAlone || wrapAlone;
  const bool evidence[] = {framesOk || framesAlone, wrapOk || wrapAlone};
  double sum = 0;
  int count = 0;
  for (int k = 0; k < 2; ++k) {
    if (!evidence[k]) continue;
    sum += fits[k]->centre;
    ++count;
    r.how += std::string(" ") + names[k] + " " + Text("%.2f", fits[k]->centre);
  }
  if (count > 0) r.agreement = std::fabs(sum / count - estimate);
  if (!confirmed)
    Undecided("neither the 180-degree view nor the sinogram's ends mirror view 0 clearly, so "
              "nothing confirms the focus search's " + Text("%.2f", estimate));
  if (r.agreement > (framesAlone || wrapAlone ? kAgreement : kFocusAgreement))
    Undecided("the focus search (" + Text("%.2f", estimate) +
              ") and the mirror estimates disagree by " + Text("%.2f", r.agreement) + " samples");
  if (verbose && (!o.plot.empty() || !o.sheet.empty())) {
    std::printf("estimates\t%s\tagreement %.2f\n", r.how.c_str(), r.agreement);
    std::printf("centre\t%.2f\n", r.centre);
    CheckOutput();
    Pictures(search, o, width, r.centre);
  }
  TermCBP();
  return r;
}

}  // namespace

int CentreMain(int argc, char** argv, const CentreForm& form) {
  const Options o = ParseOptions(argc, argv, form);
  if (argc != form.layer.arguments && argc != form.layer.arguments + 1) Usage(form);
  // Each layer's arguments are checked afresh (building a sinogram releases the views' paths);
  // the positional layer comes first, so its checks and messages come first.
  LayerArguments a = CheckLayerArguments(argc, argv, form.layer, false, 0);
  // Neither picture may replace a view or its name list, or be listed as a view next time.
  for (const std::string* out : {&o.plot, &o.sheet})
    if (!out->empty())
      if (const std::string clash = OutputClash(*out, {argv[1], argv[2]}); !clash.empty())
        Error((std::string(form.program) + " : " + clash + ".").c_str());
  if (o.layers.empty()) {
    const bool pictures = !o.plot.empty() || !o.sheet.empty();
    const LayerResult r = o.full ? FullTurnCentre(a, form) : HalfTurnCentre(a, o, form, true);
    if (!pictures || o.full) {
      std::printf("estimates\t%s\tagreement %.2f\n", r.how.c_str(), r.agreement);
      std::printf("centre\t%.2f\n", r.centre);
      CheckOutput();
    }
    return 0;
  }
  // Several layers: each one's centre, and a line fitted through them (a tilted or moving axis
  // shows as a slope); the last line gives the line's centre at the positional layer.
  const int position = a.layer, height = a.set.height;
  std::vector<double> layers, centres;
  const int layerArg = 6;  // RI/ NF top left right layer: argv[6]
  for (int layer : o.layers) {
    std::vector<char*> args(argv, argv + argc);
    std::string text = std::to_string(layer);
    args[layerArg] = text.data();
    gLayerPrefix = "layer " + text + ": ";
    LayerArguments b = CheckLayerArguments(argc, args.data(), form.layer, false, 0);
    const LayerResult r = o.full ? FullTurnCentre(b, form) : HalfTurnCentre(b, o, form, false);
    std::printf("layer\t%d\t%.2f\t%s\tagreement %.2f\n", layer, r.centre, r.how.c_str(),
                r.agreement);
    layers.push_back(layer);
    centres.push_back(r.centre);
  }
  gLayerPrefix.clear();
  // Least squares of centre = c + slope * (layer - position).
  double slope = 0, at = centres[0];
  if (layers.size() >= 2) {
    double ml = 0, mc = 0;
    for (std::size_t k = 0; k < layers.size(); ++k) {
      ml += layers[k];
      mc += centres[k];
    }
    ml /= static_cast<double>(layers.size());
    mc /= static_cast<double>(layers.size());
    double lc = 0, ll = 0;
    for (std::size_t k = 0; k < layers.size(); ++k) {
      lc += (layers[k] - ml) * (centres[k] - mc);
      ll += (layers[k] - ml) * (layers[k] - ml);
    }
    slope = ll > 0 ? lc / ll : 0;
    at = mc + slope * (position - ml);
  }
  const double over = slope * (height - 1);
  std::printf("fit\tslope %.4f per layer, %.2f over the height", slope, over);
  if (std::fabs(over) > 1)
    std::printf(": the axis is tilted or moves, more than a sample over the height");
  std::printf("\n");
  std::printf("centre\t%.2f\n", at);
  CheckOutput();
  return 0;
}
