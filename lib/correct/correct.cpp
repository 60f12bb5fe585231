#include "correct.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "correct_rows.h"
#include "fill_row.h"

// The row work with eight (AVX2) or sixteen (AVX-512) samples per step, where the processor has
// them (same values).
int LogRowAVX2(float* v, const float* d, const float* g, const float* s, float w, int width);
int CountOddAVX2(const float* v, int width);
int LogRowAVX512(float* v, const float* d, const float* g, const float* s, float w, int width);
int CountOddAVX512(const float* v, int width);

namespace {

// A pixel is defective when its gain leaves [m / 2, 2 m] around the median m of its row
// neighbours: a gain map of a few per cent stays far inside, dead and hot pixels do not.
constexpr int kReach = 3;
constexpr float kLow = 0.5f, kHigh = 2.0f;

// Whether g[k], away from the row's ends, is surely no outlier: its six neighbours are all
// usable gains and it lies within [max / 2, 2 min] of them. Their median m lies between min
// and max, and halving and doubling keep the order of floats, so then m / 2 <= g[k] <= 2 m.
// Most pixels pass this test, which needs no sort (and runs in vector steps).
inline bool SurelyInside(const float* g, int k) {
  float lo = HUGE_VALF, hi = 0.0f;
  bool usable = true;
  for (int j = k - kReach; j <= k + kReach; ++j) {
    if (j == k) continue;
    usable = usable && g[j] > 0.0f && g[j] <= FLT_MAX;
    lo = std::min(lo, g[j]);
    hi = std::max(hi, g[j]);
  }
  return usable && g[k] >= kLow * hi && g[k] <= kHigh * lo;
}

void MarkOutliers(const float* gain, int width, int r0, int r1, std::uint8_t* mark) {
  float near[2 * kReach];
  for (int r = r0; r < r1; ++r) {
    const float* g = gain + static_cast<std::size_t>(r) * width;
    std::uint8_t* m = mark + static_cast<std::size_t>(r) * width;
    for (int k = 0; k < width; ++k) {
      if (k >= kReach && k < width - kReach && SurelyInside(g, k)) continue;
      if (!(g[k] > 0) || !std::isfinite(g[k])) {
        m[k] = 1;
        continue;
      }
      int n = 0;
      for (int j = std::max(0, k - kReach); j <= std::min(width - 1, k + kReach); ++j)
        if (j != k && g[j] > 0 && std::isfinite(g[j])) near[n++] = g[j];
      if (n == 0) continue;
      std::nth_element(near, near + n / 2, near + n);
      const float median = near[n / 2];
      if (g[k] < kLow * median || g[k] > kHigh * median) m[k] = 1;
    }
  }
}

struct RowPath {
  int (*logRow)(float*, const float*, const float*, const float*, float, int);
  int (*countOdd)(const float*, int);
};

constexpr RowPath kRowPaths[] = {
    {LogRow, CountOdd}, {LogRowAVX2, CountOddAVX2}, {LogRowAVX512, CountOddAVX512}};

// The path of CorrectFrame's row work.
CpuPathChoice gPath;

}  // namespace

bool UseCorrectPath(CorrectPath p) { return gPath.Use(p); }

CorrectPath CorrectPathInUse() { return gPath.InUse(); }

void FillRow(float* v, const std::uint8_t* bad, int width) {
  int k = 0;
  while (k < width) {
    if (!bad[k]) {
      // Most rows have no defective pixel: the search for one runs in vector steps.
      const void* next = std::memchr(bad + k, 1, static_cast<std::size_t>(width - k));
      if (!next) break;
      k = static_cast<int>(static_cast<const std::uint8_t*>(next) - bad);
    }
    int e = k;
    while (e < width && bad[e]) ++e;
    const bool left = k > 0, right = e < width;
    for (int j = k; j < e; ++j) {
      if (left && right)
        v[j] = v[k - 1] +
               (v[e] - v[k - 1]) * static_cast<float>(j - k + 1) / static_cast<float>(e - k + 1);
      else
        v[j] = left ? v[k - 1] : right ? v[e] : 0.0f;
    }
    k = e;
  }
}

bool DarksBelowFlats(const std::vector<float>& dark, const std::vector<float>& gain) {
  // Up to 65536 pixels spread over the detector give both figures closely enough.
  const std::size_t n = std::min(dark.size(), gain.size());
  const std::size_t step = std::max<std::size_t>(1, n / 65536);
  std::vector<double> d;
  double sum = 0;
  for (std::size_t i = 0; i < n; i += step)
    if (std::isfinite(dark[i]) && std::isfinite(gain[i])) {
      d.push_back(dark[i]);
      sum += gain[i];
    }
  if (d.empty()) return false;
  const double mean = sum / static_cast<double>(d.size());
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double middle = median(d);
  for (double& x : d) x = std::fabs(x - middle);
  const double spread = 1.4826 * median(d);
  return mean > 3 * spread;
}

StuckPixels::StuckPixels(std::size_t pixels)
    : low_(pixels, HUGE_VALF), high_(pixels, -HUGE_VALF) {}

void StuckPixels::Add(const float* frame) { Add(frame, 0, low_.size()); }

void StuckPixels::Add(const float* part, std::size_t at, std::size_t count) {
  for (std::size_t i = 0; i < count && at + i < low_.size(); ++i) {
    low_[at + i] = std::min(low_[at + i], part[i]);
    high_[at + i] = std::max(high_[at + i], part[i]);
  }
  if (at == 0) ++frames_;
}

long StuckPixels::Mark(Correction* c) const {
  const std::size_t n = low_.size();
  if (frames_ < 3 || c->defective.size() != n) return 0;
  std::size_t stuck = 0;
  for (std::size_t i = 0; i < n; ++i) stuck += low_[i] == high_[i] ? 1 : 0;
  if (stuck * 100 > n) return 0;
  for (std::size_t i = 0; i < n; ++i)
    if (low_[i] == high_[i]) c->defective[i] = 1;
  return static_cast<long>(stuck);
}

std::vector<long> StuckPixelFrames(long n) {
  const long shown = std::min<long>(n, 16);
  std::vector<long> frames;
  for (long i = 0; i < shown; ++i) frames.push_back(shown > 1 ? i * (n - 1) / (shown - 1) : 0);
  return frames;
}

std::string MakeCorrection(int width, int rows, std::vector<float> dark, std::vector<float> flat,
                           std::vector<float> after, const StuckPixels* stuck, Correction* c) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(rows);
  c->width = width;
  c->rows = rows;
  c->flats = !flat.empty();
  const bool darks = !dark.empty();
  c->dark = darks ? std::move(dark) : LargeVector<float>(n);
  c->gain0 = std::move(flat);
  c->gainStep.clear();
  if (c->flats) {
    if (!after.empty()) {
      c->gainStep = std::move(after);
      for (std::size_t i = 0; i < n; ++i) c->gainStep[i] -= c->gain0[i];
    }
    for (std::size_t i = 0; i < n; ++i) c->gain0[i] -= c->dark[i];
    if (darks) {
      if (!DarksBelowFlats(c->dark, c->gain0)) return kDarksNotDarker;
      // The flats after the scan, when there are any, must pass too.
      if (!c->gainStep.empty()) {
        std::vector<float> gain1 = c->gain0;
        for (std::size_t i = 0; i < c->gainStep.size(); ++i) gain1[i] += c->gainStep[i];
        if (!DarksBelowFlats(c->dark, gain1)) return kDarksNotDarker;
      }
    }
  }
  // As large as a frame: on huge pages, as the means it sits beside.
  c->defective = LargeVector<std::uint8_t>(n);
  if (stuck && !darks) stuck->Mark(c);
  FindDefects(c);
  return {};
}

void FindDefects(Correction* c) {
  const std::size_t W = static_cast<std::size_t>(c->width);
  const std::size_t n = W * static_cast<std::size_t>(c->rows);
  // Pixels marked before (stuck ones) stay marked.
  if (c->defective.size() != n) c->defective.assign(n, 0);
  std::vector<float> after;
  if (c->flats && !c->gainStep.empty()) {
    after.resize(n);
    for (std::size_t i = 0; i < n; ++i) after[i] = c->gain0[i] + c->gainStep[i];
  }
  std::uint8_t* mark = c->defective.data();
  // Rows r0 .. r1 - 1, whose marks depend on their own row alone; returns how many are marked.
  auto search = [&](int r0, int r1) {
    const std::size_t from = static_cast<std::size_t>(r0) * W, to = static_cast<std::size_t>(r1) * W;
    for (std::size_t i = from; i < to; ++i)
      if (!std::isfinite(c->dark[i])) mark[i] = 1;
    if (c->flats) {
      MarkOutliers(c->gain0.data(), c->width, r0, r1, mark);
      if (!after.empty()) MarkOutliers(after.data(), c->width, r0, r1, mark);
    }
    const long marked = std::count(mark + from, mark + to, 1);
    // Defective pixels are filled from their row afterwards; until then they divide by 1, not
    // by a zero or NaN gain.
    for (std::size_t i = from; i < to; ++i)
      if (mark[i]) {
        c->dark[i] = 0;
        if (c->flats) c->gain0[i] = 1;
        if (!c->gainStep.empty()) c->gainStep[i] = 0;
      }
    return marked;
  };
  // The search runs before any frame is corrected, beside nothing else: the lower half of the
  // rows of a large detector is searched on a thread of its own.
  const int half = n >= (std::size_t{1} << 18) ? c->rows / 2 : c->rows;
  long lower = 0;
  std::thread helper;
  if (half < c->rows) {
    try {
      helper = std::thread([&] { lower = search(half, c->rows); });
    } catch (const std::system_error&) {
      lower = search(half, c->rows);
    }
  }
  const long upper = search(0, half);
  if (helper.joinable()) helper.join();
  c->defects = upper + lower;
}

void FlatDrift::Add(std::vector<float> gain, double place) {
  gains_.push_back(std::move(gain));
  places_.push_back(place);
}

namespace {

// c's gains between groups a and b, with the gains of its defective pixels made harmless as
// FindDefects leaves them.
void SetGains(const std::vector<float>& a, const std::vector<float>& b, Correction* c) {
  c->gain0 = a;
  c->gainStep.resize(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) c->gainStep[i] = b[i] - a[i];
  for (std::size_t i = 0; i < c->defective.size() && i < a.size(); ++i)
    if (c->defective[i]) {
      c->gain0[i] = 1;
      c->gainStep[i] = 0;
    }
}

}  // namespace

void FlatDrift::FindDefects(std::size_t i, Correction* c) const {
  const std::size_t j = std::min(i + 1, gains_.size() - 1);
  SetGains(gains_[i], gains_[j], c);
  ::FindDefects(c);
}

bool FlatDrift::Use(long k, Correction* c, double* w) {
  std::size_t i = 0;
  while (i + 2 < places_.size() && places_[i + 1] <= static_cast<double>(k)) ++i;
  const std::size_t j = std::min(i + 1, gains_.size() - 1);
  const double span = places_[j] - places_[i];
  *w = span > 0 ? std::clamp((static_cast<double>(k) - places_[i]) / span, 0.0, 1.0) : 0.0;
  if (i == used_) return false;
  SetGains(gains_[i], gains_[j], c);
  used_ = i;
  return true;
}

Correction RowsOf(const Correction& c, int r0, int n) {
  Correction part;
  part.width = c.width;
  part.rows = n;
  part.flats = c.flats;
  part.defects = c.defects;
  const std::size_t from = static_cast<std::size_t>(r0) * static_cast<std::size_t>(c.width);
  const std::size_t to = from + static_cast<std::size_t>(n) * static_cast<std::size_t>(c.width);
  auto cut = [&](const auto& all, auto* rows) {
    if (!all.empty())
      rows->assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                   all.begin() + static_cast<std::ptrdiff_t>(to));
  };
  cut(c.dark, &part.dark);
  cut(c.gain0, &part.gain0);
  cut(c.gainStep, &part.gainStep);
  cut(c.defective, &part.defective);
  return part;
}

long CorrectFrame(const Correction& c, double w, float* frame) {
  return CorrectRows(c, w, 0, c.rows, frame);
}

long CorrectRows(const Correction& c, double w, int r0, int n, float* rows) {
  const RowPath& path = kRowPaths[static_cast<int>(CorrectPathInUse())];
  const int W = c.width;
  const float wf = static_cast<float>(w);
  std::vector<std::uint8_t> bad(static_cast<std::size_t>(W));
  long replaced = 0;
  for (int r = r0; r < r0 + n; ++r) {
    const std::size_t at = static_cast<std::size_t>(r) * W;
    float* v = rows + static_cast<std::size_t>(r - r0) * W;
    const float* d = c.dark.data() + at;
    const std::uint8_t* def = c.defective.data() + at;
    // Samples that are not numbers count as defective in this frame only: the row's marks are
    // then copied to be added to (most rows take the map's own).
    const std::uint8_t* fill = def;
    auto own = [&] {
      if (fill == def) std::memcpy(bad.data(), def, static_cast<std::size_t>(W));
      fill = bad.data();
    };
    if (path.countOdd(v, W)) {
      own();
      for (int k = 0; k < W; ++k)
        if (!std::isfinite(v[k]) && !def[k]) {
          bad[k] = 1;
          ++replaced;
        }
    }
    if (c.flats) {
      // No signal above the dark is clamped and counted; the NaN of a defective or non-finite
      // sample is clamped too, and filled below.
      const int clamped = path.logRow(v, d, c.gain0.data() + at,
                                      c.gainStep.empty() ? nullptr : c.gainStep.data() + at, wf, W);
      if (clamped)
        for (int k = 0; k < W; ++k)
          if (!fill[k] && v[k] >= -LogOf(kLeastTransmission)) ++replaced;
    } else {
      own();
      for (int k = 0; k < W; ++k) v[k] -= d[k];
      // Two large samples of opposite sign can leave the float range.
      for (int k = 0; k < W; ++k)
        if (!std::isfinite(v[k]) && !bad[k]) {
          bad[k] = 1;
          ++replaced;
        }
    }
    FillRow(v, fill, W);
  }
  return replaced;
}

long RemoveZingers(double threshold, int width, int rows, const float* before, const float* after,
                   float* frame) {
  return RemoveZingers(threshold, width, rows, 0, rows, before, after, frame);
}

long RemoveZingers(double threshold, int width, int rows, int r0, int r1, const float* before,
                   const float* after, float* frame) {
  const float factor = static_cast<float>(1.0 + threshold);
  const std::size_t W = static_cast<std::size_t>(width);
  // The tests read the frame as it was: replaced samples go in after the whole search.
  std::vector<std::pair<std::size_t, float>> found;
  float near[9];
  for (int r = std::max(0, r0); r < std::min(rows, r1); ++r)
    for (int k = 0; k < width; ++k) {
      const std::size_t i = static_cast<std::size_t>(r) * W + static_cast<std::size_t>(k);
      const float x = frame[i];
      // The cheap tests first: a feature of the sample is in the frames either side too.
      if ((before && !(x > factor * before[i])) || (after && !(x > factor * after[i]))) continue;
      int n = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dk = -1; dk <= 1; ++dk) {
          const int rr = std::clamp(r + dr, 0, rows - 1), kk = std::clamp(k + dk, 0, width - 1);
          near[n++] = frame[static_cast<std::size_t>(rr) * W + static_cast<std::size_t>(kk)];
        }
      std::nth_element(near, near + 4, near + 9);
      if (x > factor * near[4]) found.emplace_back(i, near[4]);
    }
  for (const auto& [i, median] : found) frame[i] = median;
  return static_cast<long>(found.size());
}

std::vector<float> SecondFlat(const std::vector<double>& sum, long frames, int width, int rows,
                              int size) {
  const std::size_t W = static_cast<std::size_t>(width);
  std::vector<float> shift(W * static_cast<std::size_t>(rows), 0.0f);
  std::vector<double> prefix(W + 1);
  // The window holds at most the whole row.
  const int h = std::min(size / 2, (width - 1) / 2);
  for (int r = 0; r < rows; ++r) {
    const double* m = sum.data() + static_cast<std::size_t>(r) * W;
    prefix[0] = 0;
    for (std::size_t k = 0; k < W; ++k) prefix[k + 1] = prefix[k] + m[k];
    for (int k = 0; k < width; ++k) {
      // The window is moved inside the row at its ends, so that it always holds 2h + 1 columns.
      const int a = std::clamp(k - h, 0, width - 1 - 2 * h), b = a + 2 * h + 1;
      const double mean = (prefix[static_cast<std::size_t>(b)] - prefix[static_cast<std::size_t>(a)]) /
                          (2 * h + 1);
      if (m[k] > 0 && mean > 0 && frames > 0)
        shift[static_cast<std::size_t>(r) * W + static_cast<std::size_t>(k)] =
            static_cast<float>(std::log(m[k] / mean));
    }
  }
  return shift;
}
