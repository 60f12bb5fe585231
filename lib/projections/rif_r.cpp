#include "rif_r.h"

#include <cmath>
#include <memory>
#include <string_view>

#include "rif_f.h"
#include "words.h"

namespace {

// A description word counts with at most 2047 characters: a longer word is cut to its first 2047
// characters, and the rest of it is dropped rather than taken as a further word.
constexpr std::size_t kMaxWord = 2047;
constexpr int kMaxWords = 8;

}  // namespace

bool PixelValueMap(const char* description, int bits, double* offset, double* scale) {
  std::string_view text(description), word[kMaxWords];
  int n = 0;
  while (n < kMaxWords && !(word[n] = NextWord(text)).empty()) ++n;
  if (n < 2) return false;
  const std::string_view first = word[n - 2].substr(0, kMaxWord);
  const std::string_view second = word[n - 1].substr(0, kMaxWord);
  double u = 0, v = 0, step = 0;
  switch (n) {
    case 2:
    case 6:  // range: low and high are the pixel values of the smallest and largest sample
      if (!ReadDecimal(first, &u) || !ReadDecimal(second, &v) || !(u < v)) return false;
      step = (v - u) / (std::ldexp(1.0, bits) - 1.0);
      break;
    case 3:
    case 4:
    case 8:  // offset and scale
      if (!ReadDecimal(first, &u) || !ReadDecimal(second, &v)) return false;
      step = v;
      break;
    default:
      return false;
  }
  // A number too large for a double reads as an infinity, and a range too narrow for one sample
  // step gives a step of 0: such a map would turn every sample into an infinity, a NaN or one
  // value, so it is no map.
  if (!std::isfinite(u) || !std::isfinite(step) || !(step > 0)) return false;
  *offset = u;
  *scale = step;
  return true;
}

void ReadImageRows_Raw(const char* path, int* width, int* height, FloatImage* rows,
                       const RowSelection& wanted) {
  std::unique_ptr<char[]> description;
  const int bits = ReadImageRows_Float(path, width, height, rows, &description, wanted);
  if (bits == 0 || !description) return;  // float samples are pixel values already
  double offset = 0, scale = 1;
  if (!PixelValueMap(description.get(), bits, &offset, &scale)) return;
  const std::size_t nx = static_cast<std::size_t>(*width);
  for (int j = 0; j < *height; ++j) {
    if (!wanted.Wants(j)) continue;  // rows not read hold no samples
    float* v = (*rows)[static_cast<std::size_t>(j)];
    for (std::size_t k = 0; k < nx; ++k) v[k] = static_cast<float>(offset + scale * v[k]);
  }
}

void ReadImageFile_Raw(const char* path, int* width, int* height, FloatImage* rows) {
  ReadImageRows_Raw(path, width, height, rows, RowSelection{});
}
