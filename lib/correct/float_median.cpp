#include "float_median.h"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace {

// The selection by comparisons: the middle value, and the largest of those before it.
double SelectedMedian(float* v, int n) {
  std::nth_element(v, v + n / 2, v + n);
  const double upper = static_cast<double>(v[n / 2]);
  if (n % 2) return upper;
  return 0.5 * (upper + static_cast<double>(*std::max_element(v, v + n / 2)));
}

// Floats as unsigned keys of the same order (negative below positive, -0 as +0).
inline std::uint32_t KeyOf(float x) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(x + 0.0f);
  return (u & 0x80000000u) ? ~u : u | 0x80000000u;
}
inline float ValueOf(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) ? k & 0x7FFFFFFFu : ~k);
}

constexpr int kDigitBits = 11;
constexpr std::size_t kBins = std::size_t{1} << kDigitBits;
// Below this many candidates a sort of them costs less than another counting pass.
constexpr std::size_t kFew = 48;

// The key of rank `rank` (0-based) among keys[0 .. n), all within lo .. hi; reorders keys.
// Each pass counts the keys by their bits just below the highest bit in which lo and hi differ
// and keeps only those of the bin that holds the rank. When the keys left at the end hold the
// one of rank - 1 too, *before is that key and *known is set.
std::uint32_t SelectKey(std::uint32_t* keys, std::size_t n, std::size_t rank, std::uint32_t lo,
                        std::uint32_t hi, std::uint32_t* before, bool* known) {
  std::uint32_t count[kBins];
  while (n > kFew && lo != hi) {
    const int spread = static_cast<int>(std::bit_width(hi - lo));
    const int shift = std::max(0, spread - kDigitBits);
    std::fill(count, count + kBins, 0u);
    for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] - lo) >> shift];
    std::size_t bin = 0, below = 0;
    while (below + count[bin] <= rank) below += count[bin++];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (((keys[i] - lo) >> shift) == bin) keys[m++] = keys[i];
    n = m;
    rank -= below;
    const std::uint32_t first = lo + (static_cast<std::uint32_t>(bin) << shift);
    const std::uint32_t last = first + ((std::uint32_t{1} << shift) - 1);
    lo = first;
    hi = std::min(hi, last);
  }
  *known = rank > 0;
  if (lo == hi) {
    *before = lo;
    return lo;
  }
  std::nth_element(keys, keys + rank, keys + n);
  if (rank > 0) *before = *std::max_element(keys, keys + rank);
  return keys[rank];
}

}  // namespace

double FloatMedian(float* v, int n, std::vector<std::uint32_t>* scratch) {
  const std::size_t N = static_cast<std::size_t>(n);
  scratch->resize(N);
  std::uint32_t* keys = scratch->data();
  std::uint32_t lo = 0xFFFFFFFFu, hi = 0;
  bool nan = false;
  for (std::size_t i = 0; i < N; ++i) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(v[i]);
    nan |= (u & 0x7FFFFFFFu) > 0x7F800000u;
    const std::uint32_t k = KeyOf(v[i]);
    keys[i] = k;
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  if (nan) return SelectedMedian(v, n);
  // The value just below the middle, for even n: found with the middle one when the selection
  // ends with both among its last keys (mostly); else the largest value less than the middle,
  // when at least n / 2 are, or the middle one itself, from the values (the selection
  // reordered the keys).
  std::uint32_t lower = 0;
  bool known = false;
  const std::uint32_t upper = SelectKey(keys, N, N / 2, lo, hi, &lower, &known);
  if (N % 2) return static_cast<double>(ValueOf(upper));
  if (!known) {
    std::size_t less = 0;
    std::uint32_t below = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const std::uint32_t k = KeyOf(v[i]);
      if (k < upper) {
        ++less;
        below = std::max(below, k);
      }
    }
    lower = less >= N / 2 ? below : upper;
  }
  return 0.5 * (static_cast<double>(ValueOf(upper)) + static_cast<double>(ValueOf(lower)));
}
