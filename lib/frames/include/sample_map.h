// sample_map: integer detector samples through a linear pixel-value map (offset + scale * v,
// in double, rounded to float), in vector steps where the processor has them. Every path does
// the same double operations in the same order (no fused multiply-add), so all give the same
// bytes; the best one the processor has is taken unless one is chosen here (tests compare them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_path.h"

using SampleMapPath = CpuPath;
// False, and the path in use unchanged, when the processor lacks p.
bool UseSampleMapPath(SampleMapPath p);

// count samples of type T (std::int8_t to std::uint32_t, native byte order, any alignment) from
// in into out. For maps whose results all lie in the float range (the caller checks both ends
// of T's range).
template <class T>
void MapSamples(const std::uint8_t* in, std::size_t count, double offset, double scale,
                float* out);
