#include "centre_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "error.h"
#include "progress.h"

namespace {

// The focus search and the mean of the mirror estimates may differ by this much (mirror estimates
// of noisy refraction profiles scatter by about 0.2).
constexpr double kFocusAgreement = 0.4;
// Two estimates without a clear peak (noisy refraction profiles, the sinogram's ends among them
// extrapolated) scatter more: they confirm each other within this.
constexpr double kFairAgreement = 0.6;

// The candidates evaluated so far and how they are scored.
class Search {
 public:
  Search(const SliceAtCentre& sliceAt, FocusMeasure measure, double radius)
      : sliceAt_(sliceAt), measure_(measure) {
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
    const FloatImage& slice = sliceAt_(centre);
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

  const SliceAtCentre& sliceAt_;
  FocusMeasure measure_;
  ScoreRegion region_;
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

// One pass with its own progress line.
double CountedPass(Search& search, const char* what, bool shown, double lo, double hi, double step,
                   double limitLo, double limitHi, int extra) {
  std::optional<Progress> progress;
  if (shown) {
    progress.emplace(what, NewCandidates(search, lo, hi, step));
    search.SetProgress(&*progress);
  }
  const double estimate = Pass(search, lo, hi, step, limitLo, limitHi, extra);
  if (progress) progress->Done();
  search.SetProgress(nullptr);
  return estimate;
}

CentreDecision Undecided(CentreDecision d, std::string why) {
  d.decided = false;
  d.why = std::move(why);
  return d;
}

}  // namespace

std::string CentreNumber(const char* format, double v) {
  char b[64];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

void CheckCentreRange(const CentreSearchSettings& o, int width) {
  if ((o.ranged && (o.c0 <= 0 || o.c1 <= o.c0 || o.c1 >= width - 1)) || (!o.ranged && width < 3))
    Error("bad range of rotation center.");
}

CentreDecision DecideCentre(const CentreEvidence& evidence, int width,
                            const CentreSearchSettings& o, const SliceAtCentre& sliceAt) {
  const MirrorFit& frames = evidence.frames;
  const MirrorFit& wrap = evidence.wrap;
  const MassFit& mass = evidence.mass;
  CentreDecision d;
  // A centre leaves a reconstruction circle of radius min(RC, width - 1 - RC); the scored circle
  // keeps at least a sixteenth of the width (8 samples), so that no search can be won by a region
  // too small to hold anything.
  const double least = std::max(8.0, width / 16.0);
  const double limitLo = o.ranged ? o.c0 : 1.0, limitHi = o.ranged ? o.c1 : width - 2.0;
  CheckCentreRange(o, width);

  // The mirror estimates are evidence when one has a clear peak of its own (two such must agree),
  // or, with neither, both a fair one at about the same place; a fair estimate beside a clear
  // one is shown but not counted.
  const bool framesStrong = MirrorTrusted(frames), wrapStrong = MirrorTrusted(wrap);
  const bool framesFair = MirrorFair(frames), wrapFair = MirrorFair(wrap);
  const std::string disagree = "the mirror of the 180-degree view (" +
                               CentreNumber("%.2f", frames.centre) + ") and the sinogram's ends (" +
                               CentreNumber("%.2f", wrap.centre) + ") disagree";
  if (framesStrong && wrapStrong && std::fabs(frames.centre - wrap.centre) > kCentreAgreement)
    return Undecided(d, disagree);
  const bool fairPair = !framesStrong && !wrapStrong && framesFair && wrapFair;
  if (fairPair && std::fabs(frames.centre - wrap.centre) > kFairAgreement)
    return Undecided(d, disagree);
  const bool framesOk = framesStrong || fairPair, wrapOk = wrapStrong || fairPair;
  // A single fair estimate with nothing clear beside it only places the search; the focus must
  // then land within kCentreAgreement of it.
  const bool framesAlone = !framesOk && !wrapOk && framesFair && !wrapFair;
  const bool wrapAlone = !framesOk && !wrapOk && wrapFair && !framesFair;
  const bool confirmed = framesOk || wrapOk || framesAlone || wrapAlone;

  // Coarse stage: a trusted mirror estimate, else the centres of mass where nothing leaves the
  // field of view, else the middle of the search with a wide window.
  double coarse, half, step = o.step;
  if (confirmed) {
    const bool byFrames = framesOk || framesAlone;
    coarse = byFrames ? frames.centre : wrap.centre;
    d.coarseSource = byFrames ? "mirror" : "sinogram";
    half = 2 * step;
  } else if (mass.found && mass.massSpread < 0.05 && mass.residual < 0.05 * width) {
    coarse = mass.centre;
    d.coarseSource = "mass";
    half = 6 * step;
  } else {
    coarse = mass.found ? mass.centre : (width - 1) * 0.5;
    d.coarseSource = mass.found ? "mass" : "middle";
    half = std::max(4.0, width / 16.0);
    // A fixed number of wide candidates whatever the width: the fine pass refines the best.
    step = std::max({step, 1.0, 2 * half / 48});
  }
  if (o.ranged) {
    coarse = 0.5 * (o.c0 + o.c1);
    d.coarseSource = "range";
    half = 0.5 * (o.c1 - o.c0);
    step = o.step;
  }
  d.coarse = coarse;
  const int extra = o.ranged ? 0 : 4;
  // Without a range the whole search stays where the scored circle keeps its least radius.
  const double keepLo = o.ranged ? limitLo : std::max(limitLo, least + 1),
               keepHi = o.ranged ? limitHi : std::min(limitHi, width - 2 - least);
  if (!o.ranged && (keepHi - keepLo < 2 * step || coarse < keepLo - 2 * step ||
                    coarse > keepHi + 2 * step))
    return Undecided(d, "the search reaches the detector's edge (about " +
                            CentreNumber("%.2f", coarse) + ")");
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

  Search search(sliceAt, o.measure, radius);
  double estimate =
      CountedPass(search, "centres", o.progress, lo, hi, step, domainLo, domainHi, extra);
  if (std::isfinite(estimate) && step > o.step) {
    // A second pass at the fine step about the wide pass's peak, scored like the first.
    const double f = o.step;
    const double plo = std::max(domainLo, estimate - 2 * f),
                 phi = std::min(domainHi, estimate + 2 * f);
    const double pend = plo + std::floor((phi - plo) / f + 1e-9) * f;
    estimate = CountedPass(search, "centres, fine step", o.progress, plo, pend, f, domainLo,
                           domainHi, 4);
  }
  d.centres = search.centres;
  d.scores = search.scores;

  if (search.flat()) return Undecided(d, "the scored region shows no structure at the candidates");
  if (!std::isfinite(estimate)) return Undecided(d, "the score has no peak inside the search");
  if (!search.Unimodal(estimate))
    return Undecided(d, "the score has no clear peak: it rises again within the search");

  d.centre = estimate;
  d.how = "focus " + CentreNumber("%.2f", estimate);
  const char* names[] = {"mirror", "sinogram"};
  const MirrorFit* fits[] = {&frames, &wrap};
  const bool counted[] = {framesOk || framesAlone, wrapOk || wrapAlone};
  double sum = 0;
  int count = 0;
  for (int k = 0; k < 2; ++k) {
    if (!counted[k]) continue;
    sum += fits[k]->centre;
    ++count;
    d.how += std::string(" ") + names[k] + " " + CentreNumber("%.2f", fits[k]->centre);
  }
  if (count > 0) d.agreement = std::fabs(sum / count - estimate);
  if (!confirmed)
    return Undecided(d, "neither the 180-degree view nor the sinogram's ends mirror view 0 "
                        "clearly, so nothing confirms the focus search's " +
                            CentreNumber("%.2f", estimate));
  if (d.agreement > (framesAlone || wrapAlone ? kCentreAgreement : kFocusAgreement))
    return Undecided(d, "the focus search (" + CentreNumber("%.2f", estimate) +
                            ") and the mirror estimates disagree by " +
                            CentreNumber("%.2f", d.agreement) + " samples");
  d.decided = true;
  return d;
}
