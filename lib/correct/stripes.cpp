#include "stripes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cpu_path.h"
#include "fill_row.h"
#include "float_median.h"
#include "stripes_rows.h"

// ColumnSums with eight or sixteen floats per step where the processor has them (same sums).
void ColumnSumsAVX2(int views, int width, std::size_t stride, const float* s, double* sums);
void ColumnSumsAVX512(int views, int width, std::size_t stride, const float* s, double* sums);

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

// Median of the size keys around each of n keys (reflected at the ends), out of place, for the
// keys from .. to - 1 (all by default). A sorted window slides along the row: one key leaves and
// one enters per step, by a binary search and a short move, instead of a selection over the
// whole window for every sample. Each median is that of its window's keys, wherever the slide
// began.
void MedianRow(const std::uint32_t* in, int n, int size, float* out,
               std::vector<std::uint32_t>& window, int from = 0, int to = -1) {
  const int h = size / 2;
  if (to < 0) to = n;
  if (from >= to) return;
  window.resize(static_cast<std::size_t>(size));
  std::uint32_t* w = window.data();
  for (int j = -h; j <= h; ++j) w[j + h] = in[Reflect(from + j, n)];
  std::sort(w, w + size);
  for (int k = from;; ++k) {
    out[k] = ValueOf(w[h]);
    if (k + 1 >= to) break;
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

// MedianRow of in again where it differs from was (by its bits), out holding the medians of
// was: only the medians whose window (reflected at the ends) holds a changed value are taken
// again, each by a slide over its stretch of the row.
void MedianRowAgain(const float* in, const float* was, int n, int size, float* out,
                    StripeWork* work) {
  const int h = size / 2;
  // Windows that reflect twice (rows shorter than the median) are all taken again.
  if (h >= n - 1) return MedianRow(in, n, size, out, work);
  std::vector<int>& span = work->slot;  // +1 where a stretch to take again starts, -1 after it ends
  span.assign(static_cast<std::size_t>(n) + 1, 0);
  bool any = false;
  auto add = [&](int a, int b) {
    a = std::max(a, 0);
    b = std::min(b, n - 1);
    if (a > b) return;
    ++span[static_cast<std::size_t>(a)];
    --span[static_cast<std::size_t>(b) + 1];
    any = true;
  };
  for (int i = 0; i < n; ++i) {
    if (std::bit_cast<std::uint32_t>(in[i]) == std::bit_cast<std::uint32_t>(was[i])) continue;
    // The windows that read key i: at i itself, and where it is read reflected at either end.
    add(i - h, i + h);
    add(-i - h, -i + h);
    add(2 * (n - 1) - i - h, 2 * (n - 1) - i + h);
  }
  if (!any) return;
  std::vector<std::uint32_t>& keys = work->sorted;
  keys.resize(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) keys[k] = KeyOf(in[k]);
  for (int k = 0, depth = 0, from = -1; k <= n; ++k) {
    depth += span[static_cast<std::size_t>(k)];
    if (depth > 0 && from < 0) from = k;
    if (depth == 0 && from >= 0) {
      MedianRow(keys.data(), n, size, out, work->window, from, k);
      from = -1;
    }
  }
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


// How far (in standard deviations of the measure's noise) a column's measure must stand out
// before the column counts as striped; a column this many times the limit out is a stripe even
// when its median over the views does not show it (dead for part of the views).
constexpr double kStripeLimit = 6.0;
constexpr double kFar = 20.0;
// A column is measured against the three nearest unflagged columns at least this far away on
// either side; runs of striped columns are at most kWide wide.
constexpr int kGap = 2;
constexpr int kWide = 9;

// The median of n values (n > 0), reordering them.
template <typename T>
double MedianOf(T* v, int n) {
  std::nth_element(v, v + n / 2, v + n);
  const double upper = static_cast<double>(v[n / 2]);
  if (n % 2) return upper;
  return 0.5 * (upper + static_cast<double>(*std::max_element(v, v + n / 2)));
}

// MedianOf for the few values (n <= 8) a column is measured against: the same values picked,
// without a selection's set-up for every column of every row. Six values (all but the ends of a
// row) by a sorting network of minima and maxima, whose outcome branches cannot mispredict;
// fewer by an insertion sort.
[[gnu::always_inline]] inline double MedianOfSix(double* v) {
  constexpr int kNet[12][2] = {{0, 5}, {1, 3}, {2, 4}, {1, 2}, {3, 4}, {0, 3},
                               {2, 5}, {0, 1}, {2, 3}, {4, 5}, {1, 2}, {3, 4}};
  for (const auto& c : kNet) {
    const double a = v[c[0]], b = v[c[1]];
    v[c[0]] = std::min(a, b);
    v[c[1]] = std::max(a, b);
  }
  return 0.5 * (v[3] + v[2]);
}

double SmallMedianOf(double* v, int n) {
  if (n == 6) return MedianOfSix(v);
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
  const double upper = v[n / 2];
  return n % 2 ? upper : 0.5 * (upper + v[n / 2 - 1]);
}

}  // namespace

namespace {

// The path of ColumnSums.
CpuPathChoice gSumsPath;

}  // namespace

bool UseStripesPath(CpuPath p) { return gSumsPath.Use(p); }

CpuPath StripesPathInUse() { return gSumsPath.InUse(); }

void ColumnSums(int views, int width, std::size_t stride, const float* sinogram, double* sums) {
  switch (gSumsPath.InUse()) {
    case CpuPath::AVX512:
      return ColumnSumsAVX512(views, width, stride, sinogram, sums);
    case CpuPath::AVX2:
      return ColumnSumsAVX2(views, width, stride, sinogram, sums);
    default:
      return ColumnSumsOf(views, width, stride, sinogram, sums);
  }
}

namespace {

// The flagged columns of a sinogram whose views lie stride floats apart (the rows of a block of
// frames): 1 for a stripe found by the column means, 0 for every other column. Returns their
// number. Needs no sort of any column, so a sinogram without stripes costs one pass over its
// values and a few passes over its row of means.
//
// The column means (over the views) of an object change smoothly from column to column, and a
// running median of them keeps every rising and falling stretch as it is (an object centred on
// the axis, whose columns hold the same value in every view, included); a faulty pixel's column
// stands out of it: offset, intensity-dependent, dead and partly dead ones alike. What the
// median leaves (peaks of the profile) changes slowly, and is taken off by the median of the
// unflagged columns a few places away. A column so found must also stand out of the line between its
// nearest unflagged neighbours in most views (its median difference over the views), which the
// edges of bodies off the axis, crossing a column in a few views only, do not.
int FindStriped(int views, int width, std::size_t stride, int size, const float* s,
                const double* sums, StripeWork* work) {
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  if (sums) {
    work->sums.assign(sums, sums + W);
  } else {
    const int first = FirstSums(views);
    work->sums.assign(W, 0.0);
    work->spread.assign(W, 0.0);
    ColumnSums(first, width, stride, s, work->sums.data());
    ColumnSums(views - first, width, stride, s + static_cast<std::size_t>(first) * stride,
               work->spread.data());
    for (std::size_t k = 0; k < W; ++k) work->sums[k] += work->spread[k];
  }
  double* sum = work->sums.data();
  work->profile.resize(W);
  work->raw.resize(W);
  work->trend.resize(W);
  float* mean = work->profile.data();
  float* raw = work->raw.data();
  float* trend = work->trend.data();
  for (std::size_t k = 0; k < W; ++k) raw[k] = mean[k] = static_cast<float>(sum[k] / views);
  work->excess.resize(W);
  double* e = work->excess.data();
  work->mark.assign(W, 0);
  std::uint8_t* mark = work->mark.data();
  // e: each column's mean less the running median of the means (in mean, where the flagged
  // ones are bridged), less the median of that over the nearest unflagged columns kGap or more
  // away (three on either side).
  double scale = 0;
  // was: the means the trend was last taken from (null: none yet).
  auto leave = [&](const float* was) {
    if (was)
      MedianRowAgain(mean, was, width, size, trend, work);
    else
      MedianRow(mean, width, size, trend, work);
    for (std::size_t k = 0; k < W; ++k) {
      sum[k] = static_cast<double>(raw[k]) - trend[k];  // what the median leaves
      scale = std::max(scale, std::fabs(static_cast<double>(trend[k])));
    }
  };
  auto measureOne = [&](int k) {
    double near[6];
    int n = 0;
    for (int j = k - kGap, got = 0; j >= 0 && got < 3; --j)
      if (!mark[j]) near[n++] = sum[j], ++got;
    for (int j = k + kGap, got = 0; j < width && got < 3; ++j)
      if (!mark[j]) near[n++] = sum[j], ++got;
    e[k] = n ? sum[k] - SmallMedianOf(near, n) : sum[k];
  };
  // measureOne where no column within kGap + 2 places is flagged: the neighbours are then the
  // three on either side from kGap on, taken without a search, in the order measureOne takes
  // them (so that the median is the same bits, a NaN among them included).
  auto measureFree = [&](int k) {
    double near[6] = {sum[k - kGap], sum[k - kGap - 1], sum[k - kGap - 2],
                      sum[k + kGap], sum[k + kGap + 1], sum[k + kGap + 2]};
    e[k] = sum[k] - MedianOfSix(near);
  };
  constexpr int kReach = kGap + 2;
  auto measure = [&](const float* was) {
    leave(was);
    // flagged[k]: the flagged columns before k.
    std::vector<int>& flagged = work->count;
    flagged.assign(W + 1, 0);
    for (int k = 0; k < width; ++k) flagged[k + 1] = flagged[k] + mark[k];
    for (int k = 0; k < width; ++k) {
      if (k >= kReach && k + kReach < width && flagged[k + kReach + 1] == flagged[k - kReach])
        measureFree(k);
      else
        measureOne(k);
    }
  };
  leave(nullptr);
  // The noise of a sample, from the steps of four views or so from the mean of their two
  // neighbours (1.4826 x their median absolute value; a step holds 1.5 times a sample's
  // variance); the measure's noise is about 1.5 times that of a column mean.
  const std::size_t every = std::max<std::size_t>(1, V / 4);
  work->diff.resize((V + every - 1) / every * (W - 2));
  float* step = work->diff.data();
  for (std::size_t v = 0; v < V; v += every) {
    const float* x = s + v * stride;
    for (std::size_t k = 1; k + 1 < W; ++k) *step++ = std::fabs(x[k] - 0.5f * (x[k - 1] + x[k + 1]));
  }
  // Their median by a selection on the bits (the row's keys are free by now).
  const double noise =
      1.4826 / std::sqrt(1.5) *
      FloatMedian(work->diff.data(), static_cast<int>(work->diff.size()), &work->sorted);
  // Without noise, a ten-thousandth of the largest mean is the least a stripe must stand out.
  const double limit = std::max({kStripeLimit * 1.5 * noise / std::sqrt(static_cast<double>(V)),
                                 1e-4 * scale, 1e-6});
  // The first round measures only the columns that could stand out: with no column flagged,
  // a column's neighbours lie within kGap + 2 places, their median is no larger than the
  // largest of them, and so |e| is at most |what the median leaves| there plus the largest of
  // it within that reach (the roundings keep the order). The others get 0, which is all the
  // first round looks at; any later round measures every column again.
  {
    work->spread.resize(W);
    double* reach = work->spread.data();
    bool finite = true;
    for (std::size_t k = 0; k < W; ++k) {
      reach[k] = std::fabs(sum[k]);
      finite &= std::isfinite(sum[k]);
    }
    if (!finite) {
      for (int k = 0; k < width; ++k) measureOne(k);
    } else {
      // The largest within four places (kGap + 2): of three around each column, then of three
      // of those three apart.
      double* three = e;
      for (int k = 0; k < width; ++k)
        three[k] = std::max({reach[std::max(k - 1, 0)], reach[k], reach[std::min(k + 1, width - 1)]});
      static_assert(kGap + 2 == 4);
      for (int k = 0; k < width; ++k) {
        const double most = std::max({three[std::max(k - 3, 0)], three[k],
                                      three[std::min(k + 3, width - 1)]});
        reach[k] += most;
      }
      for (int k = 0; k < width; ++k) {
        if (reach[k] <= limit)
          e[k] = 0;
        else if (k >= kReach && k + kReach < width)
          measureFree(k);  // nothing is flagged yet
        else
          measureOne(k);
      }
    }
  }
  // The outliers leave the running median (their means bridged from their neighbours'), so
  // that a strong stripe does not shift the median of the columns near it, and every column is
  // measured again; three rounds at most, the outliers of each joining those before.
  for (int round = 0; round < 3; ++round) {
    bool more = false;
    for (std::size_t k = 0; k < W; ++k)
      if (!mark[k] && std::fabs(e[k]) > limit) {
        mark[k] = 1;
        more = true;
      }
    if (!more) break;
    if (std::find(mark, mark + width, 0) == mark + width) return 0;
    work->before.assign(mean, mean + W);
    std::copy(raw, raw + W, mean);
    FillRow(mean, mark, width);
    measure(work->before.data());
  }
  if (std::find(mark, mark + width, 1) == mark + width) return 0;

  std::fill(mark, mark + W, 0);
  work->diff.resize(V);
  float* d = work->diff.data();
  // The median over the views of column k's difference from the line between columns l and r
  // (the one of them inside the row when the other is not).
  // The checks below ask for the same column against the same ends more than once (a run
  // that passes one check is looked at again by the next): the last answer of each column is
  // kept with its ends. The sinogram does not change while the columns are found.
  work->stepEnds.assign(W, std::pair<int, int>{-2, -2});
  work->steps.resize(W);
  // Column k less the line between columns l and r in view x.
  auto stepOf = [&](const float* x, int k, int l, int r) {
    const float around =
        l < 0 ? x[r] : r >= width ? x[l]
                                  : x[l] + (x[r] - x[l]) * static_cast<float>(k - l) /
                                               static_cast<float>(r - l);
    return x[k] - around;
  };
  auto medianStep = [&](int k, int l, int r) {
    std::pair<int, int>& ends = work->stepEnds[static_cast<std::size_t>(k)];
    double& known = work->steps[static_cast<std::size_t>(k)];
    if (ends == std::pair<int, int>{l, r}) return known;
    for (std::size_t v = 0; v < V; ++v) d[v] = stepOf(s + v * stride, k, l, r);
    ends = {l, r};
    known = MedianOf(d, views);
    return known;
  };
  auto out = [&](int k) { return std::fabs(e[k]) > limit; };
  // A run of columns a whole limit out, of one sign: each must also stand out of the line
  // between the nearest columns that stand out by neither sign (by half the limit), its median
  // step beyond twice the limit of the run's sign. Whether it is needs no median: the median
  // lies beyond a bound exactly when more than half the steps do, and at most half the views
  // leave it within; so the views are counted, a row of each view for the whole run at once
  // (instead of a column gathered over the views for every column), and the median is taken
  // only where the count leaves the answer open (half the views of an even number beyond, or
  // a NaN among the steps). A column this far out is a stripe, whatever its steps.
  std::vector<int>& count = work->count;
  // Steps beyond the bound that put the median beyond it: more than half (of an even number,
  // one more than half, as the median is then the mean of the middle two).
  const int half = views - views / 2;
  for (int p = 0; p < width;) {
    if (!out(p)) {
      ++p;
      continue;
    }
    const bool up = e[p] > 0;
    int q = p + 1;
    while (q < width && out(q) && (e[q] > 0) == up) ++q;
    int l = p - 1, r = q;
    while (l >= 0 && std::fabs(e[l]) > 0.5 * limit) --l;
    while (r < width && std::fabs(e[r]) > 0.5 * limit) ++r;
    if (l >= 0 || r < width) {
      const double bound = up ? 2 * limit : -2 * limit;
      // The run's columns whose steps are counted (not those far out), then their counts.
      count.clear();
      for (int k = p; k < q; ++k) {
        mark[k] = std::fabs(e[k]) > kFar * limit;
        if (!mark[k]) count.push_back(k);
      }
      const std::size_t m = count.size();
      count.resize(3 * m, 0);
      const int* column = count.data();
      int* beyond = count.data() + m;
      int* nans = beyond + m;
      for (std::size_t v = 0; m > 0 && v < V; ++v) {
        const float* x = s + v * stride;
        for (std::size_t i = 0; i < m; ++i) {
          const double t = stepOf(x, column[i], l, r);
          beyond[i] += up ? t > bound : t < bound;
          nans[i] += t != t;
        }
      }
      const bool even = views % 2 == 0;
      for (std::size_t i = 0; i < m; ++i) {
        const int k = column[i], c = beyond[i];
        if (nans[i] == 0 && !(even && c == views / 2)) {
          mark[k] = c >= half + even;
        } else {
          const double median = medianStep(k, l, r);
          mark[k] = std::fabs(median) > 2 * limit && (median > 0) == up;
        }
      }
    }
    p = q;
  }
  // The runs found, of their sign (their largest measure's), are checked against the line
  // across the whole run: each column must stand out of it by half the limit, of the run's
  // sign (a column that only looked striped beside a stripe not yet found does not). Then
  // each run grows, up to kWide columns, by the columns beside it that stand out a whole limit
  // from the line across the run and them, and by at least half what the run does (the edges of
  // a wide stripe, which the measure sees by half; a stripe on a steep stretch of the profile
  // beside one that is seen), and is checked again.
  auto runSign = [&](int p, int q) {
    int top = p;
    for (int k = p; k < q; ++k)
      if (std::fabs(e[k]) > std::fabs(e[top])) top = k;
    return top;
  };
  // Visits each run [p, q) of marked columns; the visit returns where the search goes on.
  auto eachRun = [&](auto&& visit) {
    for (int p = 0; p < width;) {
      if (!mark[p]) {
        ++p;
        continue;
      }
      int q = p + 1;
      while (q < width && mark[q]) ++q;
      p = visit(p, q);
    }
  };
  auto check = [&] {
    eachRun([&](int p, int q) {
      const int top = runSign(p, q);
      const double sign = e[top] > 0 ? 1 : -1;
      // A stripe's measure falls off at its edges; the profile of an object's ring (a shell
      // centred on the axis) falls off gradually, and is left.
      const double beside = std::max(p > 0 ? sign * e[p - 1] : 0.0, q < width ? sign * e[q] : 0.0);
      const bool whole = q - p <= kWide && beside < 0.25 * std::fabs(e[top]) && (p > 0 || q < width);
      for (int k = p; k < q; ++k) {
        const double m = whole ? medianStep(k, p - 1, q) : 0.0;
        mark[k] = whole && ((std::fabs(m) > limit && m * sign > 0) || std::fabs(e[k]) > kFar * limit);
      }
      return q;
    });
    // A stripe stands out of the line across its run evenly; a bent stretch of the profile
    // stands out most in its middle.
    eachRun([&](int p, int q) {
      if (q - p > 1) {
        const double sign = e[runSign(p, q)] > 0 ? 1 : -1;
        double least = HUGE_VAL, most = 0;
        for (int k = p; k < q; ++k) {
          const double m = sign * medianStep(k, p - 1, q);
          least = std::min(least, m);
          most = std::max(most, m);
        }
        if (least < 0.5 * most)
          for (int k = p; k < q; ++k) mark[k] = std::fabs(e[k]) > kFar * limit;
      }
      return q;
    });
  };
  check();
  eachRun([&](int p, int q) {
    const int top = runSign(p, q);
    const bool up = e[top] > 0;
    const double least = std::max(limit, 0.5 * std::fabs(medianStep(top, p - 1, q)));
    auto grows = [&](double m) { return std::fabs(m) > least && (m > 0) == up; };
    while (q - p < kWide && p > 0 && !mark[p - 1] && grows(medianStep(p - 1, p - 2, q))) mark[--p] = 1;
    while (q - p < kWide && q + 1 < width && !mark[q] && grows(medianStep(q, p - 1, q + 1)))
      mark[q++] = 1;
    return q;
  });
  check();
  int found = 0;
  for (std::size_t k = 0; k < W; ++k) found += mark[k];
  return found;
}

// "auto": the flagged columns alone are corrected. Each flagged column and the columns within
// the median's reach of it are sorted over the views; the unflagged ones give, at every rank,
// the median that the flagged column is compared with (as "sort" smooths every column). A
// striped column is corrected by a line in the value, d = c0 + c1 x, fitted over the ranks to its
// sorted values less that median (a constant stripe, or one that grows with the attenuation),
// and taken off every sample: the column keeps its own structure. Dead and partly dead columns
// (nearly constant where their neighbours vary, or off by a good part of their range), and those
// with too few unflagged columns near, are bridged from the nearest good columns in every view
// instead, since their ranks carry no order of the views.
int RemoveFound(int views, int width, std::size_t stride, int size, float* s, const double* sums,
                StripeWork* work) {
  const int found = FindStriped(views, width, stride, size, s, sums, work);
  if (found == 0) return 0;
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  const int h = size / 2;
  std::uint8_t* mark = work->mark.data();
  // The nearest unflagged columns on either side of each flagged one (-1 or width: none).
  work->slot.assign(3 * W, -1);
  int* slot = work->slot.data();
  int* left = slot + W;
  int* right = left + W;
  for (int k = 0, last = -1; k < width; ++k) {
    if (!mark[k]) last = k;
    left[k] = last;
  }
  for (int k = width - 1, last = width; k >= 0; --k) {
    if (!mark[k]) last = k;
    right[k] = last;
  }
  // The columns to sort, each once: slot[k] is column k's place in work->columns, or -1. Those
  // within the median's reach of a flagged column, and the ends of the lines that stand in
  // for the flagged ones at every rank.
  int slots = 0;
  auto need = [&](int j) {
    if (j >= 0 && j < width && slot[j] < 0) slot[j] = slots++;
  };
  for (int k = 0; k < width; ++k)
    if (mark[k]) {
      for (int j = std::max(0, k - h); j <= std::min(width - 1, k + h); ++j) need(j);
      need(left[k]);
      need(right[k]);
    }
  work->columns.resize(static_cast<std::size_t>(slots) * V);
  work->window.resize(V);
  std::uint32_t* keys = work->window.data();
  for (int k = 0; k < width; ++k) {
    if (slot[k] < 0) continue;
    for (std::size_t v = 0; v < V; ++v) keys[v] = KeyOf(s[v * stride + static_cast<std::size_t>(k)]);
    std::sort(keys, keys + V);
    float* c = work->columns.data() + static_cast<std::size_t>(slot[k]) * V;
    for (std::size_t v = 0; v < V; ++v) c[v] = ValueOf(keys[v]);
  }
  // Sorted value i of column j, a flagged one's from the line between its nearest unflagged
  // ones at the same rank.
  auto sorted = [&](int j, std::size_t i) {
    const float* c = work->columns.data();
    if (!mark[j]) return c[static_cast<std::size_t>(slot[j]) * V + i];
    const int l = left[j], r = right[j];
    if (l < 0) return c[static_cast<std::size_t>(slot[r]) * V + i];
    if (r >= width) return c[static_cast<std::size_t>(slot[l]) * V + i];
    const float a = c[static_cast<std::size_t>(slot[l]) * V + i];
    const float b = c[static_cast<std::size_t>(slot[r]) * V + i];
    return a + (b - a) * static_cast<float>(j - l) / static_cast<float>(r - l);
  };
  work->smooth.resize(V);
  work->diff.resize(static_cast<std::size_t>(size));
  float* ref = work->smooth.data();
  float* near = work->diff.data();
  int dead = 0;
  for (int k = 0; k < width; ++k) {
    if (!mark[k]) continue;
    const float* own = work->columns.data() + static_cast<std::size_t>(slot[k]) * V;
    for (std::size_t i = 0; i < V; ++i) {
      int n = 0;
      for (int j = k - h; j <= k + h; ++j) near[n++] = sorted(Reflect(j, width), i);
      ref[i] = static_cast<float>(MedianOf(near, n));
    }
    const double ownRange = static_cast<double>(own[V - 1]) - own[0];
    const double theirs = static_cast<double>(ref[V - 1]) - ref[0];
    double sx = 0, sd = 0, sxx = 0, sxd = 0;
    for (std::size_t i = 0; i < V; ++i) {
      const double x = own[i], dx = x - ref[i];
      sx += x;
      sd += dx;
      sxx += x * x;
      sxd += x * dx;
    }
    const bool flat = theirs > 0 && ownRange < 0.1 * theirs;
    const bool far = std::fabs(sd / static_cast<double>(views)) > 0.25 * std::max(theirs, 1e-6);
    if (flat || far) {
      mark[k] = 2;
      ++dead;
      continue;
    }
    const double nv = static_cast<double>(V), spread = sxx - sx * sx / nv;
    const double c1 = spread > 1e-12 * std::max(sxx, 1.0) ? (sxd - sx * sd / nv) / spread : 0.0;
    const double c0 = (sd - c1 * sx) / nv;
    for (std::size_t v = 0; v < V; ++v) {
      float& x = s[v * stride + static_cast<std::size_t>(k)];
      x = static_cast<float>(x - (c0 + c1 * x));
    }
  }
  if (dead) {
    // Fitted columns count as good for the bridge.
    for (int k = 0; k < width; ++k) mark[k] = mark[k] == 2;
    if (std::find(mark, mark + width, 0) != mark + width)
      for (std::size_t v = 0; v < V; ++v) FillRow(s + v * stride, mark, width);
  }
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

int RemoveStripes(const StripeRemoval& stripes, int views, int width, std::size_t stride,
                  float* sinogram, StripeWork* work, const double* sums) {
  if (stripes.method == StripeMethod::None || views < 1 || width < 3) return 0;
  const int size = StripeSize(stripes, width);
  if (stripes.method == StripeMethod::Auto)
    return RemoveFound(views, width, stride, size, sinogram, sums, work);
  // The others work on a sinogram of its own.
  const std::size_t V = static_cast<std::size_t>(views), W = static_cast<std::size_t>(width);
  float* own = sinogram;
  if (stride != W) {
    work->gathered.resize(V * W);
    own = work->gathered.data();
    for (std::size_t v = 0; v < V; ++v)
      std::memcpy(own + v * W, sinogram + v * stride, W * sizeof(float));
  }
  if (stripes.method == StripeMethod::Mean)
    RemoveMean(views, width, size, own, work);
  else
    RemoveSorted(views, width, size, own, work);
  if (own != sinogram)
    for (std::size_t v = 0; v < V; ++v)
      std::memcpy(sinogram + v * stride, own + v * W, W * sizeof(float));
  return width;
}

int RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram,
                  StripeWork* work) {
  return RemoveStripes(stripes, views, width, static_cast<std::size_t>(width), sinogram, work);
}

int RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram) {
  StripeWork work;
  return RemoveStripes(stripes, views, width, sinogram, &work);
}
