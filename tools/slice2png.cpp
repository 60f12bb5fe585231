// slice2png: turns a stored slice (any TIFF the float reader accepts) into an 8-bit grey PNG a
// person can open, the grey levels spread over the slice's value range (or a given window).
//
//   slice2png SLICE.tif OUT.png [low high]
//
// The PNG is written without a compression library: its image data uses deflate's stored blocks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "args.h"
#include "error.h"
#include "rif_f.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void Put4(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

void Chunk(Bytes& png, const char* type, const Bytes& data) {
  Put4(png, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  Put4(png, Crc32(body.data(), body.size()));
}

// A zlib stream of stored deflate blocks.
Bytes Zlib(const Bytes& raw) {
  Bytes z{0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size(); at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z.push_back(at + n >= raw.size() ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    z.push_back(static_cast<std::uint8_t>(~n));
    z.push_back(static_cast<std::uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + n));
  }
  Put4(z, b << 16 | a);
  return z;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) Error("usage : slice2png SLICE.tif OUT.png {low high}");
  int width = 0, height = 0;
  FloatImage image;
  ReadImageFile_Float(argv[1], &width, &height, &image, nullptr);
  const std::size_t n = image.nx() * image.ny();
  double low = 0, high = 0;
  if (argc == 5) {
    low = ArgReal(argv[3]);
    high = ArgReal(argv[4]);
  } else {
    low = INFINITY, high = -INFINITY;
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(image.data()[i]))
        low = std::min<double>(low, image.data()[i]),
        high = std::max<double>(high, image.data()[i]);
  }
  const double scale = high > low ? 255.0 / (high - low) : 0.0;

  Bytes raw;
  raw.reserve(n + image.ny());
  for (std::size_t j = 0; j < image.ny(); ++j) {
    raw.push_back(0);  // filter type none
    for (std::size_t k = 0; k < image.nx(); ++k) {
      const double v = (image[j][k] - low) * scale;
      raw.push_back(
          static_cast<std::uint8_t>(std::isfinite(v) ? std::clamp(v + 0.5, 0.0, 255.0) : 0.0));
    }
  }
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Put4(ihdr, static_cast<std::uint32_t>(width));
  Put4(ihdr, static_cast<std::uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8-bit grey, no interlace
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", Zlib(raw));
  Chunk(png, "IEND", {});

  std::FILE* f = std::fopen(argv[2], "wb");
  bool ok = f && std::fwrite(png.data(), 1, png.size(), f) == png.size();
  if (f) ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "%s : file not stored.\n", argv[2]);
    ExitFailure();
  }
  return 0;
}
