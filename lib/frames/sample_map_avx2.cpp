// MapSamples with four doubles per step: compiled with -mavx2 for this file alone and
// called only when the processor has AVX2. No fused multiply-add, so every value is the one
// the baseline path gives.
#include "sample_map_rows.h"

void MapSamplesAVX2(SampleKind kind, const std::uint8_t* in, std::size_t count, double offset,
                      double scale, float* out) {
  MapSamplesOfKind(kind, in, count, offset, scale, out);
}
