// The median of many floats by a selection on their bits: a few counting passes over keys of
// the same order as the values, instead of a selection by comparisons (whose outcome branches
// mispredict on every other value).
#pragma once

#include <cstdint>
#include <vector>

// The median of v[0 .. n) (n > 0): the middle value, or for even n the mean in double of the
// two middle ones; -0 counts as +0. Exactly what std::nth_element (the middle) and the largest
// value below it give. v is left as it is, unless it holds a NaN: then its median is taken by
// std::nth_element on v itself, as before this selection, so that the outcome does not change.
// keys is scratch space, kept by the caller so that repeated calls allocate nothing.
double FloatMedian(float* v, int n, std::vector<std::uint32_t>* keys);
