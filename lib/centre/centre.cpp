#include "centre.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Rows of the circle of the given radius about the slice centre, with their first and last column.
template <typename Visit>
void ForEachInRegion(std::size_t n, double radius, Visit visit) {
  const double cx = (static_cast<double>(n) - 1) * 0.5;
  if (radius <= 0) return;
  const int y0 = std::max(0, static_cast<int>(std::ceil(cx - radius)));
  const int y1 = std::min(static_cast<int>(n) - 1, static_cast<int>(std::floor(cx + radius)));
  for (int y = y0; y <= y1; ++y) {
    const double d = cx - y, hw = std::sqrt(std::max(0.0, radius * radius - d * d));
    const int x0 = std::max(0, static_cast<int>(std::ceil(cx - hw)));
    const int x1 = std::min(static_cast<int>(n) - 1, static_cast<int>(std::floor(cx + hw)));
    if (x0 <= x1) visit(y, x0, x1);
  }
}

// The median of each sample and its two neighbours either side (fewer at the row's ends).
std::vector<float> Median5(const float* row, int width) {
  std::vector<float> out(static_cast<std::size_t>(std::max(width, 0)));
  float w[5];
  for (int i = 0; i < width; ++i) {
    int n = 0;
    for (int j = std::max(0, i - 2); j <= std::min(width - 1, i + 2); ++j) w[n++] = row[j];
    std::nth_element(w, w + n / 2, w + n);
    out[static_cast<std::size_t>(i)] = w[n / 2];
  }
  return out;
}

}  // namespace

bool FocusMeasureByName(const std::string& name, FocusMeasure* measure) {
  for (FocusMeasure m : {FocusMeasure::kGradientEnergy, FocusMeasure::kTotalVariation,
                         FocusMeasure::kEntropy, FocusMeasure::kNegativeMass})
    if (name == FocusMeasureName(m)) {
      *measure = m;
      return true;
    }
  return false;
}

const char* FocusMeasureName(FocusMeasure measure) {
  switch (measure) {
    case FocusMeasure::kGradientEnergy:
      return "gradient";
    case FocusMeasure::kTotalVariation:
      return "variation";
    case FocusMeasure::kEntropy:
      return "entropy";
    case FocusMeasure::kNegativeMass:
      return "negative";
  }
  return "";
}

double FocusScore(FocusMeasure measure, const FloatImage& slice, const ScoreRegion& region) {
  const std::size_t n = slice.nx();
  // Differences stay inside the region: the next pixel's own row extent is not checked, so the
  // region is shrunk by one pixel for them. The last row and column have no next pixel whatever
  // radius a caller passes.
  double sum = 0;
  if (measure == FocusMeasure::kGradientEnergy || measure == FocusMeasure::kTotalVariation) {
    const bool energy = measure == FocusMeasure::kGradientEnergy;
    const int last = static_cast<int>(n) - 2;
    ForEachInRegion(n, region.radius - 1.5, [&](int y, int x0, int x1) {
      if (y > last) return;
      x1 = std::min(x1, last);
      const float* row = slice[static_cast<std::size_t>(y)];
      const float* below = slice[static_cast<std::size_t>(y) + 1];
      for (int x = x0; x <= x1; ++x) {
        const double gx = double{row[x + 1]} - row[x], gy = double{below[x]} - row[x];
        const double g2 = gx * gx + gy * gy;
        sum += energy ? g2 : std::sqrt(g2);
      }
    });
    return energy ? sum : -sum;
  }
  if (measure == FocusMeasure::kNegativeMass) {
    ForEachInRegion(n, region.radius, [&](int y, int x0, int x1) {
      const float* row = slice[static_cast<std::size_t>(y)];
      for (int x = x0; x <= x1; ++x)
        if (row[x] < 0) sum += row[x];
    });
    return sum;
  }
  constexpr int kBins = 256;
  std::vector<double> histogram(kBins, 0.0);
  const double span = region.hi > region.lo ? region.hi - region.lo : 1.0;
  double count = 0;
  ForEachInRegion(n, region.radius, [&](int y, int x0, int x1) {
    const float* row = slice[static_cast<std::size_t>(y)];
    for (int x = x0; x <= x1; ++x) {
      const double at = (row[x] - region.lo) / span * kBins;
      // A value that is not a number belongs to no bin; it must not index outside them.
      const int bin = !(at >= 0) ? 0 : at >= kBins ? kBins - 1 : static_cast<int>(at);
      histogram[static_cast<std::size_t>(bin)] += 1;
      count += 1;
    }
  });
  double entropy = 0;
  for (double h : histogram)
    if (h > 0) entropy -= h / count * std::log(h / count);
  return -entropy;
}

MirrorFit MirrorCentre(const float* a, const float* b, int width, int sign) {
  return MirrorCentreRows({a}, {b}, width, sign);
}

MirrorFit MirrorCentreRows(const std::vector<const float*>& a, const std::vector<const float*>& b,
                           int width, int sign) {
  // Sample i of view 0 meets sample s - i of the mirror view, s = 2 RC. Shifts whose overlap is
  // shorter than an eighth of the row (at least 16 samples) say too little.
  const int least = std::max(16, width / 8);
  MirrorFit best;
  if (a.empty() || a.size() != b.size()) return best;
  // A median of five along each row first: samples behind an opaque body pass a count or none,
  // and those isolated spikes would drown the silhouette's edges. The median is symmetric, so it
  // moves no mirror centre.
  std::vector<std::vector<float>> fa, fb;
  for (std::size_t k = 0; k < a.size(); ++k) {
    fa.push_back(Median5(a[k], width));
    fb.push_back(Median5(b[k], width));
  }
  const float f = static_cast<float>(sign);
  std::vector<double> ncc(static_cast<std::size_t>(2 * width - 1), -2.0);
  for (int s = 0; s <= 2 * (width - 1); ++s) {
    const int i0 = std::max(0, s - (width - 1)), i1 = std::min(width - 1, s);
    const int n = i1 - i0 + 1;
    if (n < least) continue;
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t k = 0; k < a.size(); ++k) {
      const float* pa = fa[k].data();
      const float* pb = fb[k].data();
      double sa = 0, sb = 0;
      for (int i = i0; i <= i1; ++i) {
        sa += pa[i];
        sb += f * pb[s - i];
      }
      const double ma = sa / n, mb = sb / n;
      for (int i = i0; i <= i1; ++i) {
        const double da = pa[i] - ma, db = f * pb[s - i] - mb;
        ab += da * db;
        aa += da * da;
        bb += db * db;
      }
    }
    if (aa <= 0 || bb <= 0) continue;
    const double r = ab / std::sqrt(aa * bb);
    ncc[static_cast<std::size_t>(s)] = r;
    if (!best.found || r > best.correlation) {
      best.found = true;
      best.correlation = r;
      best.centre = s * 0.5;
      best.overlap = n;
    }
  }
  if (!best.found) return best;
  const int s = static_cast<int>(std::lround(best.centre * 2));
  // The rivals lie more than two samples of RC away, or a 128th of the width on wide detectors,
  // whose profiles are smooth over a few samples: beyond the peak's own slope.
  const int apart = 2 * std::max(2, width / 128);
  double second = -1;
  for (int t = 0; t <= 2 * (width - 1); ++t)
    if (std::abs(t - s) > apart) second = std::max(second, ncc[static_cast<std::size_t>(t)]);
  best.contrast = best.correlation - second;
  const std::size_t at = static_cast<std::size_t>(s);
  if (s > 0 && s < 2 * (width - 1) && ncc[at - 1] > -2 && ncc[at + 1] > -2) {
    const double l = ncc[at - 1], c = ncc[at], r = ncc[at + 1];
    const double curvature = l - 2 * c + r;
    if (curvature < 0) best.centre = (s + std::clamp(0.5 * (l - r) / curvature, -0.5, 0.5)) * 0.5;
  }
  return best;
}

bool MirrorTrusted(const MirrorFit& fit) {
  // Smooth profiles keep a high correlation a few samples off the peak, so the contrast alone
  // says little; what tells a true peak is that every other shift misses by several times more
  // (1 - r) than the best. A flat correlation (a silhouette drowned in spikes) fails that.
  if (!fit.found || fit.correlation < 0.6) return false;
  const double rival = fit.correlation - fit.contrast;
  return 1 - rival >= 3 * (1 - fit.correlation) && fit.contrast >= 0.01;
}

bool MirrorFair(const MirrorFit& fit) {
  return MirrorTrusted(fit) || (fit.found && fit.correlation >= 0.6 && fit.contrast >= 0.15);
}

MirrorFit SinogramWrapCentre(const FloatImage& sinogram, int sign) {
  const std::size_t N = sinogram.ny(), width = sinogram.nx();
  // Extrapolating over a coarse angle step would move the profiles more than the axis: at least
  // 60 views (3 degrees a step).
  if (N < 60) return MirrorFit{};
  // Mirroring is linear, so a row extrapolated from two mirrored rows is the mirror of the same
  // extrapolation of the rows themselves.
  // The median first, as MirrorCentreRows does, so that an isolated spike is not doubled by the
  // extrapolation before it is removed.
  const int w = static_cast<int>(width);
  std::vector<float> ahead(width), back(width);
  const std::vector<float> m0 = Median5(sinogram[0], w), m1 = Median5(sinogram[1], w);
  const std::vector<float> mLast = Median5(sinogram[N - 1], w), mBefore = Median5(sinogram[N - 2], w);
  const float* r0 = m0.data();
  const float* r1 = m1.data();
  const float* last = mLast.data();
  const float* before = mBefore.data();
  for (std::size_t i = 0; i < width; ++i) {
    ahead[i] = 2 * last[i] - before[i];  // 180 degrees
    back[i] = 2 * r0[i] - r1[i];         // -dt, mirrored: 180 - dt
  }
  return MirrorCentreRows({ahead.data(), last}, {r0, back.data()}, static_cast<int>(width), sign);
}

MassFit MassCentre(const FloatImage& sinogram, double t0, bool integrate) {
  const int N = static_cast<int>(sinogram.ny()), width = static_cast<int>(sinogram.nx());
  const double dt = std::numbers::pi / N;
  std::vector<double> mass, centre, angle;
  std::vector<double> line(static_cast<std::size_t>(width));
  for (int v = 0; v < N; ++v) {
    const float* row = sinogram[static_cast<std::size_t>(v)];
    double running = 0;
    for (int i = 0; i < width; ++i) {
      running += row[i];
      line[static_cast<std::size_t>(i)] = integrate ? running : row[i];
    }
    if (integrate) {
      // A profile integrates to the projection up to a constant and a slope (the background the
      // margins left); both ends of the field are taken as zero.
      const double first = line.front(), last = line.back();
      for (int i = 0; i < width; ++i)
        line[static_cast<std::size_t>(i)] -= first + (last - first) * i / (width - 1);
      for (double& x : line) x = -x;
    }
    double m = 0, mi = 0;
    for (int i = 0; i < width; ++i) {
      m += line[static_cast<std::size_t>(i)];
      mi += line[static_cast<std::size_t>(i)] * i;
    }
    if (integrate && m < 0) {
      m = -m;
      mi = -mi;
    }
    mass.push_back(m);
    if (m > 0) {
      centre.push_back(mi / m);
      angle.push_back(t0 + v * dt);
    }
  }
  MassFit fit;
  if (centre.size() < 3 || centre.size() < static_cast<std::size_t>(N) / 2) return fit;
  double mean = 0;
  for (double m : mass) mean += m;
  mean /= N;
  if (mean <= 0) return fit;
  double spread = 0;
  for (double m : mass) spread += (m - mean) * (m - mean);
  fit.massSpread = std::sqrt(spread / N) / mean;
  // Least squares of c(t) = RC + p cos t + q sin t (normal equations, 3 x 3).
  double A[3][4] = {};
  for (std::size_t k = 0; k < centre.size(); ++k) {
    const double f[3] = {1.0, std::cos(angle[k]), std::sin(angle[k])};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) A[i][j] += f[i] * f[j];
      A[i][3] += f[i] * centre[k];
    }
  }
  for (int i = 0; i < 3; ++i) {
    int pivot = i;
    for (int r = i + 1; r < 3; ++r)
      if (std::fabs(A[r][i]) > std::fabs(A[pivot][i])) pivot = r;
    if (std::fabs(A[pivot][i]) < 1e-12) return fit;
    for (int j = 0; j < 4; ++j) std::swap(A[i][j], A[pivot][j]);
    for (int r = 0; r < 3; ++r) {
      if (r == i) continue;
      const double f = A[r][i] / A[i][i];
      for (int j = i; j < 4; ++j) A[r][j] -= f * A[i][j];
    }
  }
  const double rc = A[0][3] / A[0][0], p = A[1][3] / A[1][1], q = A[2][3] / A[2][2];
  double residual = 0;
  for (std::size_t k = 0; k < centre.size(); ++k) {
    const double e = centre[k] - (rc + p * std::cos(angle[k]) + q * std::sin(angle[k]));
    residual += e * e;
  }
  fit.found = std::isfinite(rc);
  fit.centre = rc;
  fit.residual = std::sqrt(residual / static_cast<double>(centre.size()));
  return fit;
}

bool LayerHasStructure(const FloatImage& sinogram) {
  // Noise from neighbouring samples: the median of squared differences is 0.455 of twice the
  // noise variance for Gaussian noise, whatever edges the row has.
  double variation = 0, noise = 0;
  const std::size_t n = sinogram.nx();
  if (n < 3) return false;
  std::vector<double> d2(n - 1);
  for (std::size_t v = 0; v < sinogram.ny(); ++v) {
    const float* row = sinogram[v];
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += row[i];
    mean /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) variation += (row[i] - mean) * (row[i] - mean);
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const double d = double{row[i + 1]} - row[i];
      d2[i] = d * d;
    }
    std::nth_element(d2.begin(), d2.begin() + static_cast<std::ptrdiff_t>(d2.size() / 2), d2.end());
    noise += d2[d2.size() / 2] / (2 * 0.455) * static_cast<double>(n);
  }
  return variation > 1.3 * noise && variation > 0;
}

double PeakCentre(const std::vector<double>& centres, const std::vector<double>& scores, int best) {
  const std::size_t b = static_cast<std::size_t>(best);
  if (best <= 0 || b + 1 >= centres.size()) return centres[b];
  const double l = scores[b - 1], c = scores[b], r = scores[b + 1];
  const double curvature = l - 2 * c + r;
  const double step = 0.5 * (centres[b + 1] - centres[b - 1]);
  if (!(curvature < 0)) return centres[b];
  return centres[b] + std::clamp(0.5 * (l - r) / curvature, -0.5, 0.5) * step;
}

double PeakHalfWidth(const std::vector<double>& centres, const std::vector<double>& scores,
                     int best) {
  const double top = scores[static_cast<std::size_t>(best)];
  const double low = *std::min_element(scores.begin(), scores.end());
  const double half = top - 0.5 * (top - low);
  double total = 0;
  int sides = 0;
  for (int dir : {-1, 1}) {
    for (int k = best + dir; k >= 0 && k < static_cast<int>(scores.size()); k += dir) {
      const double s = scores[static_cast<std::size_t>(k)];
      if (s <= half) {
        const double sp = scores[static_cast<std::size_t>(k - dir)];
        const double f = sp > s ? (sp - half) / (sp - s) : 0.0;
        const double cp = centres[static_cast<std::size_t>(k - dir)],
                     c = centres[static_cast<std::size_t>(k)];
        total += std::fabs(cp + f * (c - cp) - centres[static_cast<std::size_t>(best)]);
        ++sides;
        break;
      }
    }
  }
  if (sides == 0) return std::fabs(centres.back() - centres.front());
  return total / sides;
}
