// The gridding compiled for AVX2 (a row's run of 2W floats in one or two wide registers).
#include "spread_impl.h"

namespace fourier {
void SpreadAVX2(const SpreadJob& job) { SpreadAny(job); }
}  // namespace fourier
