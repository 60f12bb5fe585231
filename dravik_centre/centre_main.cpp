#include "centre_main.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

namespace {

struct Options {
  bool ranged = false;
  double c0 = 0, c1 = 0;
  double step = 0.5;
  FocusMeasure measure = FocusMeasure::kEntropy;
  std::string plot, sheet;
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
      {"version", no_argument, nullptr, 'v'},     {nullptr, 0, nullptr, 0}};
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
  // The layer arguments as the sweeps' checks expect them: argv[0] before the first.
  argv += optind - 1;
  argc -= optind - 1;
  return o;
}

// The row of the view at 180 degrees (the dropped last file) for the layer, I0-corrected; false
// when there is no such file, its row lies off the image or its size differs from the views'.
bool LoadMirrorRow(const LayerArguments& a, std::vector<float>& line) {
  if (a.set.last.empty()) return false;
  const double r = LayerRow(a, a.set.N);
  if (r < 0 || r >= a.set.height) return false;
  const int row = static_cast<int>(r);
  FloatImage view;
  std::vector<double> profile = ProfileBuffer(a.margins.top, a.set.width);
  if (!LoadCorrectedFile(a.set.last, a.set.width, a.set.height, row, row, a.margins, profile,
                         &view))
    return false;
  line.assign(view[static_cast<std::size_t>(row)],
              view[static_cast<std::size_t>(row)] + a.set.width);
  return true;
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

}  // namespace

int CentreMain(int argc, char** argv, const CentreForm& form) {
  const Options o = ParseOptions(argc, argv, form);
  if (argc != form.layer.arguments && argc != form.layer.arguments + 1) Usage(form);
  LayerArguments a = CheckLayerArguments(argc, argv, form.layer, false, 0);
  // Neither picture may replace a view or its name list, or be listed as a view next time.
  for (const std::string* out : {&o.plot, &o.sheet})
    if (!out->empty())
      if (const std::string clash = OutputClash(*out, {argv[1], argv[2]}); !clash.empty())
        Error((std::string(form.program) + " : " + clash + ".").c_str());
  const int width = a.set.width, N = a.set.N;
  // A centre leaves a reconstruction circle of radius min(RC, width - 1 - RC).
  const double limitLo = o.ranged ? o.c0 : 1.0, limitHi = o.ranged ? o.c1 : width - 2.0;
  if (o.ranged && (o.c0 <= 0 || o.c1 <= o.c0 || o.c1 >= width - 1))
    Error("bad range of rotation center.");
  if (limitHi < limitLo) Error("bad range of rotation center.");

  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");
  BuildLayerSinogram(a, *sinogram, nullptr);
  std::vector<float> mirror;
  const bool hasMirror = LoadMirrorRow(a, mirror);

  if (!LayerHasStructure(*sinogram))
    Error("the layer shows no structure: the rotation centre cannot be decided.");

  // Coarse stage: the mirror view where it matches view 0 well, else the centres of mass where
  // nothing leaves the field of view, else the middle of the search with a wide window.
  const MirrorFit mf =
      hasMirror ? MirrorCentre((*sinogram)[0], mirror.data(), width, form.mirrorSign) : MirrorFit{};
  const MassFit mass = MassCentre(*sinogram, a.RA0, form.mirrorSign < 0);
  double coarse, half, step = o.step;
  if (mf.found && (mf.correlation >= 0.9 || (mf.correlation >= 0.6 && mf.contrast >= 0.15))) {
    coarse = mf.centre;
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
  double lo = std::max(limitLo, coarse - half), hi = std::min(limitHi, coarse + half);
  if (hi - lo < 2 * step) {  // the window met a limit: keep three candidates
    lo = std::max(limitLo, std::min(lo, hi - 2 * step));
    hi = std::min(limitHi, std::max(hi, lo + 2 * step));
  }
  // Every candidate is scored over the same pixels: the circle left by the centre of the search
  // domain nearest a row end, one pixel in.
  const double domainLo = std::max(limitLo, lo - extra * step),
               domainHi = std::min(limitHi, hi + extra * step);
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

  // Candidates in order of centre.
  std::vector<std::size_t> order(search.centres.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](std::size_t p, std::size_t q) { return search.centres[p] < search.centres[q]; });
  for (std::size_t k : order) std::printf("%.2f\t%.6g\n", search.centres[k], search.scores[k]);
  if (!std::isfinite(estimate)) {
    CheckOutput();
    Error("the score has no peak inside the search: the rotation centre cannot be decided.");
  }
  std::printf("centre\t%.2f\n", estimate);
  CheckOutput();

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
  TermCBP();
  return 0;
}
