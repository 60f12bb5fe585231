// The loop of MapSamples, shared by sample_map.cpp (baseline instructions) and its copies built
// for AVX2 and AVX-512. Internal linkage, so that no copy built for a wider processor can stand
// in for the baseline one at link time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum class SampleKind { I8, U8, I16, U16, I32, U32 };

namespace {

template <class T>
void MapSamplesOf(const std::uint8_t* __restrict in, std::size_t count, double offset,
                  double scale, float* __restrict out) {
  for (std::size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, in + i * sizeof(T), sizeof(T));
    out[i] = static_cast<float>(offset + scale * static_cast<double>(v));
  }
}

inline void MapSamplesOfKind(SampleKind kind, const std::uint8_t* in, std::size_t count,
                             double offset, double scale, float* out) {
  switch (kind) {
    case SampleKind::I8:
      return MapSamplesOf<std::int8_t>(in, count, offset, scale, out);
    case SampleKind::U8:
      return MapSamplesOf<std::uint8_t>(in, count, offset, scale, out);
    case SampleKind::I16:
      return MapSamplesOf<std::int16_t>(in, count, offset, scale, out);
    case SampleKind::U16:
      return MapSamplesOf<std::uint16_t>(in, count, offset, scale, out);
    case SampleKind::I32:
      return MapSamplesOf<std::int32_t>(in, count, offset, scale, out);
    case SampleKind::U32:
      return MapSamplesOf<std::uint32_t>(in, count, offset, scale, out);
  }
}

}  // namespace
