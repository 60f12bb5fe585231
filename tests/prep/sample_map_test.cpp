// The pixel-value map of integer samples: every processor path gives the bytes of offset +
// scale * v computed in double and rounded to float, for every sample type, at the ends of its
// range and at lengths that leave the vector steps a remainder.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "sample_map.h"

namespace {

template <class T>
void CheckType() {
  struct Map {
    double offset, scale;
  };
  // ctphantom's map, an identity, a negative step and a range that rounds at every sample.
  const Map maps[] = {{-1000, 0.36083333333333334}, {0, 1}, {5e3, -0.125}, {1e-3, 1.0 / 3}};
  std::mt19937 rng(7);
  for (const std::size_t count : {std::size_t{1}, std::size_t{15}, std::size_t{67}, std::size_t{4099}}) {
    std::vector<T> samples(count);
    for (T& v : samples) v = static_cast<T>(rng());
    samples[0] = std::numeric_limits<T>::lowest();
    samples[count - 1] = std::numeric_limits<T>::max();
    // From a byte buffer one byte off alignment, as a strip may lie in a file.
    std::vector<std::uint8_t> bytes(count * sizeof(T) + 1);
    std::memcpy(bytes.data() + 1, samples.data(), count * sizeof(T));
    for (const Map& m : maps) {
      for (SampleMapPath p : {SampleMapPath::Plain, SampleMapPath::AVX2, SampleMapPath::AVX512}) {
        if (!UseSampleMapPath(p)) continue;
        std::vector<float> out(count);
        MapSamples<T>(bytes.data() + 1, count, m.offset, m.scale, out.data());
        for (std::size_t i = 0; i < count; ++i) {
          const float want = static_cast<float>(m.offset + m.scale * static_cast<double>(samples[i]));
          ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
              << "path " << static_cast<int>(p) << ", " << sizeof(T) << "-byte sample " << i
              << " of " << count << ", map " << m.offset << " " << m.scale;
        }
      }
    }
  }
}

TEST(SampleMap, EveryPathAndTypeGivesTheBytesOfTheDoubleMap) {
  CheckType<std::int8_t>();
  CheckType<std::uint8_t>();
  CheckType<std::int16_t>();
  CheckType<std::uint16_t>();
  CheckType<std::int32_t>();
  CheckType<std::uint32_t>();
  // The best path again, as the programs take it.
  UseSampleMapPath(SampleMapPath::AVX512) || UseSampleMapPath(SampleMapPath::AVX2);
}

}  // namespace
