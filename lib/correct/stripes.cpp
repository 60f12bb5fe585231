#include "stripes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "fill_row.h"

namespace {

// Floats as unsigned keys of the same order (negative below positive, -0 as +0), so that sorts
// and median windows compare integers and a NaN cannot break their order.
inline std::uint32_t KeyOf(float x) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(x + 0.0f);
  return (u & 0x80000000u) ? ~u : u | 0x80000000u;
}
inline float ValueOf(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? k & 0x7FFFFFFFu : ~k);
}

// Index i reflected into 0 .. n - 1 (as the window of a median at either end sees the row).
inline int Reflect(int i, int n) {
  i = i < 0 ? -i : i;
  i = i >= n ? 2 * (n - 1) - i : i;
  return std::clamp(i, 0, n - 1);
}

// Median of the size keys around each of n keys (reflected at the ends), out of place. A sorted
// window slides along the row: one key leaves and one enters per step, by a binary search and
// a short move, instead of a selection over the whole window for every sample.
void MedianRow(const std::uint32_t* in, int n, int size, float* out,
               std::vector<std::uint32_t>& window) {
  const int h = size / 2;
  window.resize(static_cast<std::size_t>(size));
  std::uint32_t* w = window.data();
  for (int j = -h; j <= h; ++j) w[j + h] = in[Reflect(j, n)];
  std::sort(w, w + size);
  for (int k = 0;; ++k) {
    out[k] = ValueOf(w[h]);
    if (k + 1 >= n) break;
    const std::uint32_t gone = in[Reflect(k - h, n)], come = in[Reflect(k + h + 1, n)];
    if (gone == come) continue;
    const int p = static_cast<int>(std::lower_bound(w, w + size, gone) - w);
    // Plain loops: the moves are short, shorter than a library call's own cost.
    if (come > gone) {
      const int q = static_cast<int>(std::lower_bound(w + p, w + size, come) - w);
      for (int j = p; j < q - 1; ++j) w[j] = w[j + 1];
      w[q - 1] = come;
    } else {
      const int q = static_cast<int>(std::upper_bound(w, w + p, come) - w);
      for (int j = p; j > q; --j) w[j] = w[j - 1];
      w[q] = come;
    }
  }
}

void MedianRow(const float* in, int n, int size, float* out, StripeWork* work) {
  std::vector<std::uint32_t>& keys = work->sorted;
  keys.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) keys[k] = KeyOf(in[k]);
  MedianRow(keys.data(), n, size, out, work->window);
}

// Columns of a tile of the sinogram at a time: the transposes read and write whole cache lines.
constexpr int kTile = 16;

// Sorts every column over the views: keys[k * views + i] holds the value key of the i-th
// smallest sample of column k in its high half and its view in the low half (ties keep the
// order of the views), and sorted[i * width + k] its value key.
void SortColumns(int views, int width, const float* sinogram, StripeWork* work) {
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  work->keys.resize(V * W);
  work->sorted.resize(V * W);
  std::uint64_t* keys = work->keys.data();
  for (std::size_t k0 = 0; k0 < W; k0 += kTile) {
    const std::size_t k1 = std::min(W, k0 + kTile);
    for (std::size_t v = 0; v < V; ++v)
      for (std::size_t k = k0; k < k1; ++k)
        keys[k * V + v] = std::uint64_t{KeyOf(sinogram[v * W + k])} << 32 | v;
  }
  for (std::size_t k = 0; k < W; ++k) std::sort(keys + k * V, keys + (k + 1) * V);
  std::uint32_t* sorted = work->sorted.data();
  for (std::size_t k0 = 0; k0 < W; k0 += kTile) {
    const std::size_t k1 = std::min(W, k0 + kTile);
    for (std::size_t i = 0; i < V; ++i)
      for (std::size_t k = k0; k < k1; ++k)
        sorted[i * W + k] = static_cast<std::uint32_t>(keys[k * V + i] >> 32);
  }
}

// The view of the i-th smallest sample of column k.
inline std::size_t ViewOf(const StripeWork& work, std::size_t views, std::size_t k,
                          std::size_t i) {
  return static_cast<std::size_t>(work.keys[k * views + i] & 0xFFFFFFFFu);
}

void RemoveSorted(int views, int width, int size, float* sinogram, StripeWork* work) {
  SortColumns(views, width, sinogram, work);
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  work->smooth.resize(W);
  float* filtered = work->smooth.data();
  for (std::size_t i = 0; i < V; ++i) {
    MedianRow(work->sorted.data() + i * W, width, size, filtered, work->window);
    for (std::size_t k = 0; k < W; ++k) sinogram[ViewOf(*work, V, k, i) * W + k] = filtered[k];
  }
}

void RemoveMean(int views, int width, int size, float* sinogram, StripeWork* work) {
  const std::size_t W = static_cast<std::size_t>(width);
  std::vector<double> sum(W, 0.0);
  for (int v = 0; v < views; ++v)
    for (std::size_t k = 0; k < W; ++k) sum[k] += sinogram[v * W + k];
  work->profile.resize(W);
  work->trend.resize(W);
  float* mean = work->profile.data();
  float* smooth = work->trend.data();
  for (std::size_t k = 0; k < W; ++k) mean[k] = static_cast<float>(sum[k] / views);
  MedianRow(mean, width, size, smooth, work);
  for (int v = 0; v < views; ++v)
    for (std::size_t k = 0; k < W; ++k) sinogram[v * W + k] += smooth[k] - mean[k];
}


// How far (in robust standard deviations of the whole row) a column's stripe measure must stand
// out before the column counts as striped; and the median of the six neighbours within this
// reach is what a column is measured against.
constexpr double kStripeLimit = 6.0;
constexpr int kNear = 3;
// A column whose sorted measure stands out this many times the limit is a stripe even when its
// median step does not show it: dead for part of the views only.
constexpr double kFar = 20.0;

// The median of n values (n > 0), reordering them.
double MedianOf(double* v, int n) {
  std::nth_element(v, v + n / 2, v + n);
  const double upper = v[n / 2];
  if (n % 2) return upper;
  return 0.5 * (upper + *std::max_element(v, v + n / 2));
}

// Sets the samples of the marked columns of every view by the line between the nearest
// unmarked columns (the one value next to an edge); with every column marked, nothing changes.
void BridgeColumns(int views, int width, const std::uint8_t* mark, float* sinogram) {
  if (std::find(mark, mark + width, 0) == mark + width) return;
  for (int v = 0; v < views; ++v)
    FillRow(sinogram + static_cast<std::size_t>(v) * static_cast<std::size_t>(width), mark, width);
}

// The columns whose measure a (sum over the ranks of sorted less smoothed value) stands out:
// a less the median of its six nearest neighbours' a, against the robust spread of that over the
// row. Sets mark to 1 for those and returns their number.
int FindStriped(int views, int width, StripeWork* work) {
  const std::size_t W = static_cast<std::size_t>(width);
  const double* a = work->sums.data();
  work->excess.resize(W);
  work->spread.resize(W);
  double* e = work->excess.data();
  double near[2 * kNear];
  for (int k = 0; k < width; ++k) {
    int n = 0;
    for (int j = -kNear; j <= kNear; ++j)
      if (j != 0) near[n++] = a[Reflect(k + j, width)];
    e[k] = (a[k] - MedianOf(near, n)) / static_cast<double>(views);
  }
  double* dev = work->spread.data();
  std::copy(e, e + W, dev);
  const double centre = MedianOf(dev, width);
  for (std::size_t k = 0; k < W; ++k) dev[k] = std::fabs(e[k] - centre);
  const double limit = std::max(kStripeLimit * 1.4826 * MedianOf(dev, width), 1e-6);
  // The second test: the column's median step from its two neighbours over the views, which the
  // object's edges pass only now and then (the edges of a body on the axis excepted, which the
  // sorted measure does not take).
  const double* r = work->step.data();
  std::copy(r, r + W, dev);
  const double stepCentre = MedianOf(dev, width);
  for (std::size_t k = 0; k < W; ++k) dev[k] = std::fabs(r[k] - stepCentre);
  const double stepLimit = std::max(kStripeLimit * 1.4826 * MedianOf(dev, width), 1e-6);
  work->mark.assign(W, 0);
  int found = 0;
  for (std::size_t k = 0; k < W; ++k) {
    const double de = e[k] - centre, dr = r[k] - stepCentre;
    if (std::fabs(de) > limit &&
        ((std::fabs(dr) > stepLimit && (de > 0) == (dr > 0)) || std::fabs(de) > kFar * limit)) {
      work->mark[k] = 1;
      ++found;
    }
  }
  return found;
}

// The median over the views of each column's step from the mean of its two neighbours, into
// work->step.
void MedianSteps(int views, int width, const float* sinogram, StripeWork* work) {
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  work->steps.resize(V * W);
  float* steps = work->steps.data();
  for (std::size_t v = 0; v < V; ++v) {
    const float* x = sinogram + v * W;
    for (std::size_t k0 = 0; k0 < W; k0 += kTile) {
      const std::size_t k1 = std::min(W, k0 + kTile);
      for (std::size_t k = k0; k < k1; ++k) {
        const float left = x[Reflect(static_cast<int>(k) - 1, width)];
        const float right = x[Reflect(static_cast<int>(k) + 1, width)];
        steps[k * V + v] = x[k] - 0.5f * (left + right);
      }
    }
  }
  work->step.resize(W);
  for (std::size_t k = 0; k < W; ++k) {
    float* c = steps + k * V;
    std::nth_element(c, c + V / 2, c + V);
    work->step[k] = c[V / 2];
  }
}

// Smooths every rank row of work->sorted into work->smooth and sums, per column, the original
// sorted values (from keys) less the smoothed ones into work->sums.
void SmoothSorted(int views, int width, int size, const std::uint8_t* replaced,
                  StripeWork* work) {
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  work->smooth.resize(V * W);
  work->sums.assign(W, 0.0);
  double* a = work->sums.data();
  for (std::size_t i = 0; i < V; ++i) {
    float* m = work->smooth.data() + i * W;
    const std::uint32_t* s = work->sorted.data() + i * W;
    MedianRow(s, width, size, m, work->window);
    for (std::size_t k = 0; k < W; ++k) a[k] += static_cast<double>(ValueOf(s[k])) - m[k];
  }
  if (!replaced) return;
  // The replaced columns are measured by their own values.
  for (std::size_t k = 0; k < W; ++k)
    if (replaced[k]) {
      double sum = 0;
      for (std::size_t i = 0; i < V; ++i)
        sum += static_cast<double>(ValueOf(static_cast<std::uint32_t>(work->keys[k * V + i] >> 32))) -
               work->smooth[i * W + k];
      a[k] = sum;
    }
}

// "auto": the sorted image against its smoothed copy gives each column the mean difference of
// its sorted values from those of its neighbours at the same rank. The object's own structure
// gives differences that change slowly from column to column (a body on the axis included,
// whose columns hold the same values at every view), a faulty pixel a difference of its own.
// A first pass finds the clear stripes; their sorted values are replaced by the smoothed ones,
// so that they no longer pull the smoothing of their neighbours, and a second pass measures
// every column again. Striped columns take their smoothed sorted values back to their views, as
// "sort" gives every column; dead and partly dead ones (nearly constant where their neighbours
// vary, or off by a good part of their range) are bridged from the nearest good columns instead,
// since their ranks carry no order of the views.
int RemoveFound(int views, int width, int size, float* sinogram, StripeWork* work) {
  SortColumns(views, width, sinogram, work);
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  MedianSteps(views, width, sinogram, work);
  SmoothSorted(views, width, size, nullptr, work);
  if (FindStriped(views, width, work) == 0) return 0;
  work->first = work->mark;
  // The clear stripes leave the smoothing: at every rank they take the line between their
  // nearest unmarked neighbours.
  work->profile.resize(W);
  for (std::size_t i = 0; i < V; ++i) {
    std::uint32_t* s = work->sorted.data() + i * W;
    float* row = work->profile.data();
    for (std::size_t k = 0; k < W; ++k) row[k] = ValueOf(s[k]);
    BridgeColumns(1, width, work->first.data(), row);
    for (std::size_t k = 0; k < W; ++k)
      if (work->first[k]) s[k] = KeyOf(row[k]);
  }
  // The clear stripes and their neighbours take their steps again, from their nearest
  // unmarked neighbours.
  const std::uint8_t* first = work->first.data();
  for (int k = 0; k < width; ++k) {
    if (!first[k] && !((k > 0 && first[k - 1]) || (k + 1 < width && first[k + 1]))) continue;
    int l = k - 1, r = k + 1;
    while (l >= 0 && first[l]) --l;
    while (r < width && first[r]) ++r;
    if (l < 0 && r >= width) continue;
    float* c = work->steps.data() + static_cast<std::size_t>(k) * V;
    for (std::size_t v = 0; v < V; ++v) {
      const float* x = sinogram + v * W;
      const float around =
          l < 0 ? x[r] : r >= width ? x[l]
                                    : x[l] + (x[r] - x[l]) * static_cast<float>(k - l) /
                                                 static_cast<float>(r - l);
      c[v] = x[k] - around;
    }
    std::nth_element(c, c + V / 2, c + V);
    work->step[static_cast<std::size_t>(k)] = c[V / 2];
  }
  SmoothSorted(views, width, size, work->first.data(), work);
  const int found = FindStriped(views, width, work);

  const float* smooth = work->smooth.data();
  std::uint8_t* mark = work->mark.data();
  int dead = 0;
  for (std::size_t k = 0; k < W; ++k) {
    if (!mark[k]) continue;
    const double own = static_cast<double>(ValueOf(static_cast<std::uint32_t>(work->keys[k * V + V - 1] >> 32))) -
                       ValueOf(static_cast<std::uint32_t>(work->keys[k * V] >> 32));
    const double theirs = static_cast<double>(smooth[(V - 1) * W + k]) - smooth[k];
    const bool flat = theirs > 0 && own < 0.1 * theirs;
    const bool far = std::fabs(work->sums[k] / static_cast<double>(views)) >
                     0.25 * std::max(theirs, 1e-6);
    if (flat || far) {
      ++dead;  // stays marked for the bridge
      continue;
    }
    mark[k] = 0;
    // The stripe as a line in the value, d = c0 + c1 x, fitted to the differences of the
    // sorted values from their smoothed copy over the ranks, and taken off every sample: the
    // column keeps its own structure.
    double sx = 0, sd = 0, sxx = 0, sxd = 0;
    for (std::size_t i = 0; i < V; ++i) {
      const double x = ValueOf(static_cast<std::uint32_t>(work->keys[k * V + i] >> 32));
      const double d = x - smooth[i * W + k];
      sx += x;
      sd += d;
      sxx += x * x;
      sxd += x * d;
    }
    const double n = static_cast<double>(V), spread = sxx - sx * sx / n;
    const double c1 = spread > 1e-12 * std::max(sxx, 1.0) ? (sxd - sx * sd / n) / spread : 0.0;
    const double c0 = (sd - c1 * sx) / n;
    for (std::size_t v = 0; v < V; ++v) {
      float& x = sinogram[v * W + k];
      x = static_cast<float>(x - (c0 + c1 * x));
    }
  }
  if (dead) BridgeColumns(views, width, mark, sinogram);
  return found;
}

}  // namespace

bool ParseStripes(const char* text, StripeRemoval* stripes) {
  const std::string t = text;
  if (t == "none") {
    *stripes = {StripeMethod::None, 0};
    return true;
  }
  const std::size_t colon = t.find(':');
  const std::string name = t.substr(0, colon);
  StripeRemoval s;
  if (name == "sort")
    s.method = StripeMethod::Sort;
  else if (name == "mean")
    s.method = StripeMethod::Mean;
  else if (name == "auto")
    s.method = StripeMethod::Auto;
  else
    return false;
  if (colon != std::string::npos) {
    const std::string n = t.substr(colon + 1);
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
      return false;
    s.size = std::atoi(n.c_str());
    if (s.size < 3 || s.size > 101 || s.size % 2 == 0) return false;
  }
  *stripes = s;
  return true;
}

int StripeSize(const StripeRemoval& stripes, int width) {
  if (stripes.size > 0) return std::min(stripes.size, width | 1);
  // About a fiftieth of the row, at least 11 and at most 31 samples.
  const int size = std::clamp(width / 50, 11, 31) | 1;
  return std::max(1, std::min(size, (width - 1) | 1));
}

std::string StripeName(const StripeRemoval& stripes, int width) {
  switch (stripes.method) {
    case StripeMethod::Sort:
      return "sort:" + std::to_string(StripeSize(stripes, width));
    case StripeMethod::Mean:
      return "mean:" + std::to_string(StripeSize(stripes, width));
    case StripeMethod::Auto:
      return "auto:" + std::to_string(StripeSize(stripes, width));
    default:
      return "none";
  }
}

int RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram,
                  StripeWork* work) {
  if (stripes.method == StripeMethod::None || views < 1 || width < 3) return 0;
  const int size = StripeSize(stripes, width);
  switch (stripes.method) {
    case StripeMethod::Mean:
      RemoveMean(views, width, size, sinogram, work);
      return width;
    case StripeMethod::Sort:
      RemoveSorted(views, width, size, sinogram, work);
      return width;
    default:
      return RemoveFound(views, width, size, sinogram, work);
  }
}

int RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram) {
  StripeWork work;
  return RemoveStripes(stripes, views, width, sinogram, &work);
}
