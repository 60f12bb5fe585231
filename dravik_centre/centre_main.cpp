#include "centre_main.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "cbp_thread_int.h"
#include "centre.h"
#include "centre_pictures.h"
#include "centre_search.h"
#include "cli.h"
#include "error.h"
#include "output_check.h"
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
        if (!CentreStepTaken(o.step)) {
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

// The layer reconstructed at a candidate centre by the engine set up for it; the first call
// filters the sinogram, the later ones reuse it.
class LayerSlices {
 public:
  explicit LayerSlices(const LayerArguments& a) : a_(a) {}
  const FloatImage& operator()(double centre) {
    const FloatImage& slice = CBP(a_.divisor, -centre, a_.RA0, filtered_);
    filtered_ = true;
    return slice;
  }

 private:
  const LayerArguments& a_;
  bool filtered_ = false;
};

// The plot and the contact sheet of a finished search.
void Pictures(const CentreDecision& search, LayerSlices& slices, const Options& o, int width,
              double estimate) {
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
    copy(slices(shown.front()), first);
    copy(slices(shown.back()), last);
    const SheetRegion region = MostTelling(first, last, r);
    first.Reset();
    last.Reset();
    std::vector<SheetTile> tiles(shown.size());
    for (std::size_t k = 0; k < shown.size(); ++k) {
      const FloatImage& slice = slices(shown[k]);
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

struct LayerResult {
  double centre = 0;
  std::string how;  // the estimates and their agreement
  double agreement = 0;
};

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
              CentreNumber(" (correlation %.2f)", pooled.correlation));
  LayerResult r;
  r.centre = pooled.centre;
  r.how = "pairs " + CentreNumber("%.2f", pooled.centre) + CentreNumber(" (r %.3f)", pooled.correlation);
  if (MirrorFair(frames) && (MirrorTrusted(frames) || MirrorTrusted(pooled))) {
    r.agreement = std::fabs(frames.centre - pooled.centre);
    r.how += " frames " + CentreNumber("%.2f", frames.centre) + CentreNumber(" (r %.3f)", frames.correlation);
  } else {
    Undecided("the frames of views 0 and 180 degrees do not confirm the views' pairs");
  }
  if (r.agreement > kCentreAgreement)
    Undecided("the estimates disagree by " + CentreNumber("%.2f", r.agreement) + " samples (pairs " +
              CentreNumber("%.2f", pooled.centre) + ", frames " + CentreNumber("%.2f", frames.centre) + ")");
  return r;
}

// One layer of a 180-degree scan: the mirror estimates, the focus search about the best of them,
// and the decision whether they confirm each other. verbose prints the candidates.
LayerResult HalfTurnCentre(LayerArguments& a, const Options& o, const CentreForm& form,
                           bool verbose) {
  const int width = a.set.width, N = a.set.N;
  CentreSearchSettings settings;
  settings.ranged = o.ranged;
  settings.c0 = o.c0;
  settings.c1 = o.c1;
  settings.step = o.step;
  settings.measure = o.measure;
  settings.progress = true;
  CheckCentreRange(settings, width);

  // The frames first: building the sinogram releases the views' paths. A closing view made up
  // from view 0 (dravik_prep, for a scan without one) would only mirror view 0 about the
  // detector's middle: it counts as no view at 180 degrees.
  CentreEvidence evidence;
  evidence.frames = FrameMirror(a, MadeUpClosingView(a.set.last) ? std::string() : a.set.last, N,
                                form.mirrorSign);
  FloatImage* sinogram = InitCBP(width, N);
  if (!sinogram) Error("memory allocation error.");
  BuildLayerSinogram(a, *sinogram, nullptr);
  if (!LayerHasStructure(*sinogram))
    Undecided("the layer shows no structure");
  evidence.wrap = SinogramWrapCentre(*sinogram, form.mirrorSign);
  evidence.mass = MassCentre(*sinogram, a.RA0, form.mirrorSign < 0);
  LayerSlices slices(a);
  const CentreDecision d = DecideCentre(evidence, width, settings, std::ref(slices));

  if (verbose) {
    // Candidates in order of centre.
    std::vector<std::size_t> order(d.centres.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::size_t p, std::size_t q) { return d.centres[p] < d.centres[q]; });
    for (std::size_t k : order) std::printf("%.2f\t%.6g\n", d.centres[k], d.scores[k]);
  }
  if (!d.decided) Undecided(d.why);
  LayerResult r;
  r.centre = d.centre;
  r.how = d.how;
  r.agreement = d.agreement;
  if (verbose && (!o.plot.empty() || !o.sheet.empty())) {
    std::printf("estimates\t%s\tagreement %.2f\n", r.how.c_str(), r.agreement);
    std::printf("centre\t%.2f\n", r.centre);
    CheckOutput();
    Pictures(d, slices, o, width, r.centre);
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
