// centre: finding the rotation centre RC of one layer, as dravik takes it (the detector column,
// 0-based, that the rotation axis projects onto; the engine is given -RC).
//
// Coarse stage, without reconstructing: the view at 180 degrees (the last file of a usual scan)
// is the mirror image of view 0 about 2 RC, so correlating the mirrored row with view 0's gives
// 2 RC; where that view is missing or does not match, the centre of mass of every view, which
// runs on a sinusoid about RC, gives it. Fine stage: the layer is reconstructed at candidate
// centres around the coarse estimate and a focus score of the slices is maximised; the peak is
// refined below the candidate step by fitting a parabola through the best candidate and its
// neighbours.
#pragma once

#include <string>
#include <vector>

#include "image.h"

// Focus scores of a slice, each oriented so that a higher score means a better centre.
enum class FocusMeasure {
  kGradientEnergy,  // sum of squared differences of neighbouring pixels
  kTotalVariation,  // minus the sum of gradient magnitudes
  kEntropy,         // minus the entropy of the histogram of pixel values
  kNegativeMass,    // minus the sum of negative pixel values' magnitudes
};
// "gradient", "variation", "entropy", "negative"; false for any other name.
bool FocusMeasureByName(const std::string& name, FocusMeasure* measure);
const char* FocusMeasureName(FocusMeasure measure);

// Where the scores of one search are taken: the pixels within radius of the slice centre, the
// same for every candidate (the reconstruction circle shrinks as the centre nears a row end);
// histogram bins of the entropy span lo .. hi.
struct ScoreRegion {
  double radius = 0;
  double lo = 0, hi = 0;
};
double FocusScore(FocusMeasure measure, const FloatImage& slice, const ScoreRegion& region);

// The coarse estimate from view 0 (row a) and the view at 180 degrees (row b), width samples
// each. sign is -1 for refraction profiles, whose values change sign in the mirror view.
struct MirrorFit {
  bool found = false;
  double centre = 0;       // RC
  double correlation = 0;  // normalised cross-correlation at the best shift
  int overlap = 0;         // samples compared at the best shift
  // Correlation less the best one more than two samples of RC away (a 128th of the width when
  // that is more).
  double contrast = 0;
};
MirrorFit MirrorCentre(const float* a, const float* b, int width, int sign);
// The same over several pairs of rows at once (a[k] against b[k] mirrored), their products pooled
// per shift: rows of whole frames, where one row of a silhouette says too little, or the pairs of
// views 180 degrees apart in a 360-degree scan. Each pair's own mean is removed.
MirrorFit MirrorCentreRows(const std::vector<const float*>& a, const std::vector<const float*>& b,
                           int width, int sign);
// Whether a mirror fit is evidence: a fair correlation (0.6) whose peak stands clear of every
// shift that the contrast looks at, which misses by at least three times more (1 - r).
bool MirrorTrusted(const MirrorFit& fit);
// Weaker evidence, enough when a second estimate of its own agrees: a fair correlation 0.15
// above those shifts (noisy refraction profiles).
bool MirrorFair(const MirrorFit& fit);

// The estimate from the sinogram alone, which needs no 180-degree view: the view at 180 degrees
// is view 0 mirrored, so the last views (just short of 180 degrees) continue the mirrored first
// ones. Rows N - 1 and N - 2 extrapolated to 180 degrees are correlated with row 0 mirrored, and
// row N - 1 with rows 0 and 1 mirrored and extrapolated back to 180 - dt, pooled; the linear
// extrapolation removes the bias of the angle step. Not found below 60 views.
MirrorFit SinogramWrapCentre(const FloatImage& sinogram, int sign);

// The coarse estimate from the centres of mass of all views of the sinogram (N rows), view v at
// the angle t0 + v * pi / N. Refraction profiles (integrate) are summed along the row first.
struct MassFit {
  bool found = false;
  double centre = 0;
  // Relative spread of the views' masses: small when nothing leaves the field.
  double massSpread = 0;
  double residual = 0;  // rms distance of the centres of mass from the fitted sinusoid, samples
};
MassFit MassCentre(const FloatImage& sinogram, double t0, bool integrate);

// Whether the layer shows any structure: the variation along the detector rows exceeds what the
// noise of neighbouring samples explains.
bool LayerHasStructure(const FloatImage& sinogram);

// The peak below the candidate step: candidates sorted by centre, evenly spaced; best is the
// index of the highest score, not at either end. Parabola through best and its neighbours.
double PeakCentre(const std::vector<double>& centres, const std::vector<double>& scores, int best);

// Half the width of the score peak, in samples: the distance from the best candidate to where the
// score has fallen half-way to the lowest score of the candidates (interpolated, both sides
// averaged). Smaller is sharper.
double PeakHalfWidth(const std::vector<double>& centres, const std::vector<double>& scores,
                     int best);
