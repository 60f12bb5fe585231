// The gridding on the baseline instruction set.
#include "spread_impl.h"

namespace fourier {
void SpreadPlain(const SpreadJob& job) { SpreadAny(job); }
}  // namespace fourier
