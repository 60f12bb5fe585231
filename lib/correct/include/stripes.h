// stripes: removal of the stripes that detector pixels of a slightly different response leave
// in a sinogram (rings in the slice), one sinogram (views x width, view 0 first) at a time.
//
//   sort  sorting-based: each column's values are sorted over the views, the sorted image is
//         smoothed across the columns by a median of size columns, and every value goes back to
//         its view. Takes stripes of constant and of varying strength; keeps edges, because a
//         column is only compared with its neighbours value rank by value rank.
//   mean  the column means over the views are compared with their median across size columns,
//         and each column is shifted by the difference. Takes constant stripes only.
#pragma once

#include <string>
#include <vector>

enum class StripeMethod { None, Sort, Mean };

struct StripeRemoval {
  StripeMethod method = StripeMethod::None;
  int size = 0;  // odd median size in columns; 0: the default for the width
};

// Reads "none", "auto", "sort", "mean", or "sort:SIZE" / "mean:SIZE" (SIZE odd, 3 .. 101);
// false for anything else.
bool ParseStripes(const char* text, StripeRemoval* stripes);
// The median size used for a detector row of width samples.
int StripeSize(const StripeRemoval& stripes, int width);
std::string StripeName(const StripeRemoval& stripes, int width);

// Removes the stripes of one sinogram in place.
void RemoveStripes(const StripeRemoval& stripes, int views, int width, float* sinogram);
