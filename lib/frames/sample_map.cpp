/*
 * Sends each MapSamples call to one of several builds of the same loop, chosen by the path in
 * gPath. T is known here at compile time, but the wider builds are plain functions, so it crosses
 * to them as a SampleKind.
 */
#include "sample_map.h"

#include <type_traits>

#include "sample_map_rows.h"

// Declared by hand, so a signature changed here must change at the definition too, or linking
// fails.
void MapSamplesAVX2(SampleKind kind, const std::uint8_t* in, std::size_t count, double offset,
                    double scale, float* out);
void MapSamplesAVX512(SampleKind kind, const std::uint8_t* in, std::size_t count, double offset,
                      double scale, float* out);

namespace {

// The path of MapSamples.
CpuPathChoice gPath;

template <class T>
constexpr SampleKind KindOf() {
  // The last else takes any remaining type as U32, so a seventh sample type needs its own branch.
  if constexpr (std::is_same_v<T, std::int8_t>) return SampleKind::I8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return SampleKind::U8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return SampleKind::I16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return SampleKind::U16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return SampleKind::I32;
  else return SampleKind::U32;
}

}  // namespace

bool UseSampleMapPath(SampleMapPath p) { return gPath.Use(p); }

template <class T>
void MapSamples(const std::uint8_t* in, std::size_t count, double offset, double scale,
                float* out) {
  switch (gPath.InUse()) {
    case SampleMapPath::AVX512:
      return MapSamplesAVX512(KindOf<T>(), in, count, offset, scale, out);
    case SampleMapPath::AVX2:
      return MapSamplesAVX2(KindOf<T>(), in, count, offset, scale, out);
    // Any path without a case above runs the baseline loop, with T passed directly.
    default:
      return MapSamplesOf<T>(in, count, offset, scale, out);
  }
}

// The template body is visible only here, so other files can link only to the types instantiated
// below.
template void MapSamples<std::int8_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::uint8_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::int16_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::uint16_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::int32_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::uint32_t>(const std::uint8_t*, std::size_t, double, double, float*);
