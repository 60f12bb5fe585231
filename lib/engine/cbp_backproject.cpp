// The plain back-projection path, the choice of path and the scratch sizes.
#include <cstdlib>
#include <cstring>

#include "cbp_tiles.h"

namespace cbp {
namespace {

// The engine's worker loop in its plain form: per pixel two shifts and a mask split the
// coordinate, one multiply-add interpolates, one addition accumulates. The coordinate is 64-bit
// here, so this path also serves widths whose coordinates do not fit 32 bits.
struct PlainSegment {
  static constexpr int kViews = 1;
  static void Add(std::int32_t* cells, int n, const std::int64_t* first, const std::int32_t* steps,
                  const std::int32_t* const* tables, int) {
    std::int64_t u = first[0];
    const std::int32_t cs = steps[0];
    const std::int32_t* table = tables[0];
    for (int k = 0; k < n; ++k) {
      const std::int64_t i = u >> kFractionBits;
      const std::int32_t w = static_cast<std::int32_t>((u >> 9) & 511);
      const std::int32_t pair = table[i];
      const std::int32_t s = static_cast<std::int16_t>(pair & 0xffff);
      const std::int32_t slope = pair >> 16;
      cells[k] += s * 512 + w * slope;
      u += cs;
    }
  }
};

}  // namespace

std::size_t TableStride(int nx) {
  const std::size_t cells = static_cast<std::size_t>(nx) + 2 + 2 * kTablePad;
  return (cells + 15) / 16 * 16;
}

std::int32_t PackSamples(std::int32_t s, std::int32_t next) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(s)) |
                                   (static_cast<std::uint32_t>(next - s) << 16));
}

std::size_t Cells64(int nx) {
  const int columns = nx < kTileColumns ? nx : kTileColumns;
  return static_cast<std::size_t>(kTileRows) *
         ((static_cast<std::size_t>(columns) + 15) / 16 * 16 + kLanePad);
}
// Fifteen more cells to align the tile rows.
std::size_t Cells32(int nx) { return Cells64(nx) + 15; }

const char* PathName(Path p) {
  switch (p) {
    case Path::AVX2:
      return "avx2";
    case Path::AVX512:
      return "avx512";
    default:
      return "plain";
  }
}

bool PlainPathForced() {
  const char* text = std::getenv("CBP_PLAIN");
  return text != nullptr && text[0] != '\0' && std::strcmp(text, "0") != 0;
}

bool PathSupported(Path p) {
  __builtin_cpu_init();
  switch (p) {
    case Path::AVX2:
      return __builtin_cpu_supports("avx2");
    case Path::AVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    default:
      return true;
  }
}

Path BestPath(int nx) {
  if (nx > kVectorWidthLimit) return Path::Plain;
  if (PathSupported(Path::AVX512)) return Path::AVX512;
  if (PathSupported(Path::AVX2)) return Path::AVX2;
  return Path::Plain;
}

void BackProjectPlain(const BackProjection& bp, int y0, int y1, float* out, std::size_t outStride,
                      std::int32_t* acc32, std::int64_t* acc64) {
  BackProjectTiles<PlainSegment>(bp, y0, y1, out, outStride, acc32, acc64);
}

void BackProject(Path path, const BackProjection& bp, int y0, int y1, float* out,
                 std::size_t outStride, std::int32_t* acc32, std::int64_t* acc64) {
  if (path != Path::Plain && (bp.nx > kVectorWidthLimit || !PathSupported(path)))
    path = Path::Plain;
  switch (path) {
    case Path::AVX2:
      BackProjectAVX2(bp, y0, y1, out, outStride, acc32, acc64);
      break;
    case Path::AVX512:
      BackProjectAVX512(bp, y0, y1, out, outStride, acc32, acc64);
      break;
    default:
      BackProjectPlain(bp, y0, y1, out, outStride, acc32, acc64);
      break;
  }
}

}  // namespace cbp
