// stripes: removal of the stripes that detector pixels of a slightly different response leave
// in a sinogram (rings in the slice), one sinogram (views x width, view 0 first) at a time.
//
//   sort  sorting-based: each column's values are sorted over the views, the sorted image is
//         smoothed across the columns by a median of size columns, and every value goes back to
//         its view. Takes stripes of constant and of varying strength, but alters every column,
//         the object's own structure included.
//   mean  the column means over the views are compared with their median across size columns,
//         and each column is shifted by the difference. Takes constant stripes only.
//   auto  finds the columns that carry a stripe, without sorting, from the column means
//         against their running median and the columns' median step over the views (offset,
//         intensity-dependent, dead and partly dead ones, up to nine columns wide), and
//         corrects those alone: a line in the value fitted to their sorted values against the
//         sorted columns around them, or a bridge from the nearest good columns for dead ones;
//         every other column keeps its values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cpu_path.h"

enum class StripeMethod { None, Sort, Mean, Auto };

struct StripeRemoval {
  StripeMethod method = StripeMethod::None;
  int size = 0;  // odd median size in columns; 0: the default for the width
};

// Scratch space of RemoveStripes: one per thread, kept from sinogram to sinogram so that the
// work allocates nothing after the first one of a size.
struct StripeWork {
  std::vector<std::uint64_t> keys;  // width x views: value key and view of each column, sorted
  std::vector<std::uint32_t> sorted, window;
  std::vector<float> smooth, profile, raw, trend, diff, columns, gathered, before;
  std::vector<double> sums, excess, spread, steps;
  std::vector<std::pair<int, int>> stepEnds;
  std::vector<std::uint8_t> mark;
  std::vector<int> slot, count;
};

// Reads "none", "auto", "sort", "mean", or "sort:SIZE" / "mean:SIZE" / "auto:SIZE" (SIZE odd,
// 3 .. 101); false for anything else.
bool ParseStripes(const char* text, StripeRemoval* stripes);
// The median size used for a detector row of width samples.
int StripeSize(const StripeRemoval& stripes, int width);
std::string StripeName(const StripeRemoval& stripes, int width);

// Removes the stripes of one sinogram in place; returns the number of columns changed ("auto")
// or width (the other methods, which change every column).
int RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram,
                  StripeWork* work);
int RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram);
// The same for a sinogram whose view v starts at sinogram + v * stride (stride >= width), as the
// rows of a block of frames lie; "auto" then reads the views where they are and writes only the
// columns it changes (none when it returns 0). sums, when given, are the sinogram's column sums
// as "auto" takes them (which it then need not add again): see FirstSums.
int RemoveStripes(const StripeRemoval& stripes, int views, int width, std::size_t stride,
                  float* sinogram, StripeWork* work, const double* sums = nullptr);
// Adds to sums[k] column k of a sinogram laid out as above, view after view in double precision
// (the order "auto" adds them in, so that sums added for many rows at once give its bytes).
void ColumnSums(int views, int width, std::size_t stride, const float* sinogram, double* sums);
// "auto" sums the columns in two halves, each by ColumnSums: views 0 .. FirstSums(views) - 1,
// and the others; the second half's sums are then added to the first's. So two threads that
// hold half the views each can add them as they come, and get its bytes.
constexpr int FirstSums(int views) { return views / 2; }
// The vector path of ColumnSums (tests force each in turn; every path gives the same sums): false,
// and the path unchanged, when the processor lacks p.
bool UseStripesPath(CpuPath p);
CpuPath StripesPathInUse();
