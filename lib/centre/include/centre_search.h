// centre_search: the decision on the rotation centre of one layer of a 180-degree scan, shared by
// the centre finders and the Python module. The mirror estimates (the view at 180 degrees against
// view 0, the sinogram's ends) place a focus search; the layer is reconstructed at candidate
// centres, the peak of the focus score found, and the answer given only when the estimates
// confirm each other. Otherwise the decision says why not, and no centre is given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "centre.h"
#include "image.h"

// Two mirror estimates may differ by this many samples and still confirm each other; a focus
// search that goes astray does so by whole samples.
constexpr double kCentreAgreement = 0.3;

// "%.2f" and the like of one number, for the decision's texts.
std::string CentreNumber(const char* format, double v);

// The spacings of candidate centres a search takes, in samples.
inline bool CentreStepTaken(double step) { return step >= 0.01 && step <= 64; }

struct CentreSearchSettings {
  bool ranged = false;  // search only c0 .. c1
  double c0 = 0, c1 = 0;
  double step = 0.5;  // spacing of the candidate centres, samples
  FocusMeasure measure = FocusMeasure::kEntropy;
  bool progress = false;  // a progress line per pass on the error stream (a terminal only)
};

// What is known before any reconstruction.
struct CentreEvidence {
  MirrorFit frames;  // view 0 against the view at 180 degrees; not found without that view
  MirrorFit wrap;    // the sinogram's ends
  MassFit mass;
};

struct CentreDecision {
  bool decided = false;
  std::string why;  // when not decided: what stands against an answer
  double centre = 0;
  std::string how;  // the estimates that made the answer ("focus 31.52 mirror 31.50")
  double agreement = 0;
  double coarse = 0;  // where the search started
  std::string coarseSource;  // "mirror", "sinogram", "mass" or "middle"
  std::vector<double> centres, scores;  // the candidates in the order they were scored
};

// A range off the detector is an error ("bad range of rotation center."), before any work.
void CheckCentreRange(const CentreSearchSettings& settings, int width);

// The layer at a candidate centre: a (width x width) slice, valid until the next call.
using SliceAtCentre = std::function<const FloatImage&(double centre)>;

// Decides the centre of a layer of width samples. Contradictory settings (a range off the
// detector, too narrow or with too many candidates) and a score that is not finite are errors, as
// in every program; a layer whose evidence does not hold gives a decision that is not decided.
CentreDecision DecideCentre(const CentreEvidence& evidence, int width,
                            const CentreSearchSettings& settings, const SliceAtCentre& sliceAt);
