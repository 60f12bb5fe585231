/*
 * Cuts a span of slices into ranges whose estimated memory fits a budget, and finds which slices
 * of a range still have to be made. Split first learns how few ranges can do, then evens out their
 * lengths. Inspect accepts a slice only when both its layout and its recorded checksum agree.
 */
#include "volume_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "drive.h"
#include "error.h"
#include "run_record.h"
#include "slice_check.h"

std::string Size(std::uint64_t bytes) {
  char s[32];
  if (bytes >= (1ull << 30))
    std::snprintf(s, sizeof s, "%.2fG", static_cast<double>(bytes) / (1ull << 30));
  else
    std::snprintf(s, sizeof s, "%.1fM", static_cast<double>(bytes) / (1ull << 20));
  return s;
}

std::uint64_t DefaultMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key >> kb) {
    // Dividing first keeps the product small; the result is four fifths of the available bytes.
    if (key == "MemAvailable:") return kb * 1024 / 5 * 4;
    in.ignore(1 << 10, '\n');
  }
  // Used when the file cannot be read or has no such entry: 4 GiB.
  return 4ull << 30;
}

bool ParseRange(const char* text, int* first, int* last) {
  char* end = nullptr;
  errno = 0;
  const long a = std::strtol(text, &end, 10);
  if (end == text || *end != '-' || errno) return false;
  const char* second = end + 1;
  const long b = std::strtol(second, &end, 10);
  // Rejects trailing text, a reversed range and values beyond int: "7-3" and "3-7x" both fail, and
  // the outputs stay untouched.
  if (end == second || *end != '\0' || errno || a < 0 || b < a || b > 0x7FFFFFFF) return false;
  *first = static_cast<int>(a);
  *last = static_cast<int>(b);
  return true;
}

namespace {

// Sizes that round to the same text are given in bytes, so the message never contradicts itself.
[[noreturn]] void TooLittleMemory(std::uint64_t need, std::uint64_t budget) {
  std::string a = Size(need), b = Size(budget);
  if (a == b) {
    a = std::to_string(need) + " bytes";
    b = std::to_string(budget) + " bytes";
  }
  const std::string text = "a range of one slice needs " + a + ", more than the memory " + b + ".";
  ErrorAbout("dravik_volume", text.c_str());
}

}  // namespace

std::vector<Range> Split(const SliceArgs& args, int K, std::uint64_t budget) {
  const int a = args.layer1, b = args.layer2;
  auto cost = [&](int first, int last) { return SliceBytes(args, first, last, K); };
  if (cost(a, a) > budget) TooLittleMemory(cost(a, a), budget);
  // Greedy: each range as long as fits.
  std::vector<Range> greedy;
  for (int first = a; first <= b;) {
    // The bisection relies on the cost not falling as a range grows.
    int lo = first, hi = b;  // lo fits
    while (lo < hi) {
      // Rounded up so that the search ends: lo 4 and hi 5 give 5, while rounding down would give 4
      // again and again.
      const int mid = lo + (hi - lo + 1) / 2;
      if (cost(first, mid) <= budget)
        lo = mid;
      else
        hi = mid - 1;
    }
    // The bisection never tests its starting slice alone, so a later slice that is too large by
    // itself is caught here.
    if (cost(first, lo) > budget) TooLittleMemory(cost(first, lo), budget);
    greedy.push_back({first, lo, cost(first, lo)});
    first = lo + 1;
  }
  // The same number of ranges (or a few more) of equal length, when they fit.
  const long long total = static_cast<long long>(b) - a + 1;
  for (long long n = static_cast<long long>(greedy.size());
       n <= std::min<long long>(total, static_cast<long long>(greedy.size()) + 8); ++n) {
    std::vector<Range> even;
    int first = a;
    bool fits = true;
    for (long long k = 0; k < n && fits; ++k) {
      // The first total % n ranges take one slice more: 10 slices in 3 ranges give 4, 3 and 3.
      const long long length = total / n + (k < total % n ? 1 : 0);
      const int last = static_cast<int>(first + length - 1);
      const std::uint64_t bytes = cost(first, last);
      fits = bytes <= budget;
      even.push_back({first, last, bytes});
      first = last + 1;
    }
    if (fits) return even;
  }
  // No even division tried fits the budget, but the greedy ranges were each checked.
  return greedy;
}

std::string SliceNames::Path(int i) const {
  return directory + "/" + ZeroPadded(i, digits) + ".tif";
}

RangeState Inspect(const Range& r, const SliceNames& names, int width) {
  RangeState s;
  const int count = r.last - r.first + 1;
  s.lines.resize(static_cast<std::size_t>(count));
  // Starts as an empty span. If slices 6 and 8 of 5 .. 9 are not accepted, it becomes 6 .. 8, and
  // slice 7 inside it keeps its line.
  s.from = r.last + 1;
  s.to = r.first - 1;
  for (int i = r.first; i <= r.last; ++i) {
    std::string description;
    // Whole in its layout and in the bytes recorded when this run stored it.
    if (SliceComplete(names.Path(i), width, &description) && SliceRecorded(names, i)) {
      s.lines[static_cast<std::size_t>(i - r.first)] =
          std::to_string(i) + "\t" + description + "\n";
    } else {
      s.from = std::min(s.from, i);
      s.to = std::max(s.to, i);
    }
  }
  return s;
}
