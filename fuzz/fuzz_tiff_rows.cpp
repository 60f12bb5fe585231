// The partial-row loader (ReadImageRows_Float) against a whole read of the same file: whenever
// the whole read succeeds, the partial read of a selection drawn from the input succeeds too and
// gives every wanted row bit for bit. A partial read may refuse nothing a whole read accepts.
#include <cstring>

#include "fuzz_common.h"
#include "rif_f.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  static const std::string path = fuzz::ScratchPath("rows.tif");
  fuzz::WriteScratch(path, data, size);
  int w = 0, h = 0;
  FloatImage whole;
  try {
    std::unique_ptr<char[]> description;
    ReadImageFile_Float(path.c_str(), &w, &h, &whole, &description);
  } catch (const fuzz::Refused&) {
    // Whatever a partial read does with a file a whole read refuses is its own: it must not crash.
    try {
      int pw = 0, ph = 0;
      FloatImage rows;
      RowSelection some;
      some.top = 1;
      some.first = 2;
      some.last = 3;
      ReadImageRows_Float(path.c_str(), &pw, &ph, &rows, nullptr, some);
    } catch (const fuzz::Refused&) {
    }
    return 0;
  }
  if (h < 1) return 0;
  // The selection: a top margin and a band of rows, drawn from the input's size and last bytes.
  const std::uint64_t seed = size * 0x9E3779B97F4A7C15ULL ^
                             (size > 0 ? data[size - 1] : 0) ^ (size > 1 ? data[size - 2] << 8 : 0);
  RowSelection wanted;
  wanted.top = static_cast<std::int64_t>(seed % static_cast<std::uint64_t>(h + 1));
  wanted.first = static_cast<std::int64_t>((seed >> 16) % static_cast<std::uint64_t>(h));
  wanted.last =
      wanted.first + static_cast<std::int64_t>((seed >> 32) % static_cast<std::uint64_t>(h)) - 1;
  if (wanted.last >= h) wanted.last = h - 1;
  int pw = 0, ph = 0;
  FloatImage rows;
  try {
    std::unique_ptr<char[]> description;
    ReadImageRows_Float(path.c_str(), &pw, &ph, &rows, &description, wanted);
  } catch (const fuzz::Refused&) {
    std::abort();  // the whole read took this file
  }
  if (pw != w || ph != h) std::abort();
  for (int j = 0; j < h; ++j)
    if (wanted.Wants(j) &&
        std::memcmp(rows[static_cast<std::size_t>(j)], whole[static_cast<std::size_t>(j)],
                    static_cast<std::size_t>(w) * sizeof(float)) != 0)
      std::abort();
  return 0;
}
