#include "sample_map.h"

#include <atomic>
#include <type_traits>

#include "sample_map_rows.h"

void MapSamplesAVX2(SampleKind kind, const std::uint8_t* in, std::size_t count, double offset,
                    double scale, float* out);
void MapSamplesAVX512(SampleKind kind, const std::uint8_t* in, std::size_t count, double offset,
                      double scale, float* out);

namespace {

bool Supported(SampleMapPath p) {
  __builtin_cpu_init();
  switch (p) {
    case SampleMapPath::AVX2:
      return __builtin_cpu_supports("avx2");
    case SampleMapPath::AVX512:
      return __builtin_cpu_supports("avx512f");
    default:
      return true;
  }
}

// The path in use: the best the processor has, chosen once, changed only by UseSampleMapPath.
std::atomic<int> gPath{-1};

SampleMapPath PathInUse() {
  int p = gPath.load();
  if (p < 0) {
    p = static_cast<int>(Supported(SampleMapPath::AVX512) ? SampleMapPath::AVX512
                         : Supported(SampleMapPath::AVX2) ? SampleMapPath::AVX2
                                                          : SampleMapPath::Plain);
    int unset = -1;
    if (!gPath.compare_exchange_strong(unset, p)) p = unset;
  }
  return static_cast<SampleMapPath>(p);
}

template <class T>
constexpr SampleKind KindOf() {
  if constexpr (std::is_same_v<T, std::int8_t>) return SampleKind::I8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return SampleKind::U8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return SampleKind::I16;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return SampleKind::U16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return SampleKind::I32;
  else return SampleKind::U32;
}

}  // namespace

bool UseSampleMapPath(SampleMapPath p) {
  if (!Supported(p)) return false;
  gPath.store(static_cast<int>(p));
  return true;
}

template <class T>
void MapSamples(const std::uint8_t* in, std::size_t count, double offset, double scale,
                float* out) {
  switch (PathInUse()) {
    case SampleMapPath::AVX512:
      return MapSamplesAVX512(KindOf<T>(), in, count, offset, scale, out);
    case SampleMapPath::AVX2:
      return MapSamplesAVX2(KindOf<T>(), in, count, offset, scale, out);
    default:
      return MapSamplesOf<T>(in, count, offset, scale, out);
  }
}

template void MapSamples<std::int8_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::uint8_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::int16_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::uint16_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::int32_t>(const std::uint8_t*, std::size_t, double, double, float*);
template void MapSamples<std::uint32_t>(const std::uint8_t*, std::size_t, double, double, float*);
