// slice2png: turns a stored slice (any TIFF the float reader accepts) into an 8-bit grey PNG a
// person can open, the grey levels spread over the slice's value range or over a given window,
// optionally with a grey bar labelled with the window's two ends. An output name ending in .tif
// gives the same grey levels as an 8-bit LZW TIFF image, which tesselo tiles into contact sheets.
//
//   slice2png [--bar] [--] SLICE.tif OUT.png [low high]
//
// Grey level of a value v (docs/man/slice2png.1): g = floor((v - low) * 255 / (high - low) + 0.5),
// held to 0 .. 255; a value that is not finite, and every value when high <= low, gives 0.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "cli.h"
#include "error.h"
#include "output_check.h"
#include "png_write.h"
#include "rif_f.h"
#include "sif.h"
#include "text.h"

namespace {

constexpr char kSynopsis[] = "slice2png [--bar] SLICE.tif OUT.png [low high]";
constexpr char kOptions[] =
    "  --bar      add a grey bar at the right, labelled with the window's high (top) and low\n"
    "             (bottom) value\n"
    "  low high   the window: low and below black, high and above white (default: the\n"
    "             smallest and the largest finite value of the image)\n"
    "  OUT.png    an 8-bit grey PNG; a name ending in .tif gives the same grey levels as an\n"
    "             8-bit LZW TIFF image (for tesselo contact sheets)\n"
    "  --help, --version";

std::uint8_t Grey(double v, double low, double scale) {
  const double g = (v - low) * scale;
  return static_cast<std::uint8_t>(std::isfinite(g) ? std::clamp(g + 0.5, 0.0, 255.0) : 0.0);
}

std::string Label(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", v);
  return text;
}

[[noreturn]] void Usage() { Error((std::string("usage : ") + kSynopsis).c_str()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("Usage: %s\n\n%s\n\nThe manual: man slice2png\n", kSynopsis, kOptions);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) Error("standard output not written.");
    return 0;
  }
  HelpOrVersion(argc, argv, kSynopsis);  // --version
  bool bar = false, options = true;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    if (options && std::strcmp(argv[i], "--") == 0)
      options = false;  // what follows is a name or a number, even "--bar"
    else if (options && std::strcmp(argv[i], "--bar") == 0)
      bar = true;
    else
      args.push_back(argv[i]);
  }
  if (args.size() != 2 && args.size() != 4) Usage();
  const char* out = args[1];
  // A window of two numbers, the low end not above the high one (an empty window is black).
  double low = 0, high = 0;
  if (args.size() == 4 && (!ParseReal(args[2], &low) || !ParseReal(args[3], &high) || low > high))
    Error((std::string("bad window ") + args[2] + " " + args[3] + ": two numbers, low <= high.")
              .c_str());
  if (const std::string clash = OutputClash(out, {args[0]}); !clash.empty())
    Error((clash + ".").c_str());

  int width = 0, height = 0;
  FloatImage image;
  ReadImageFile_Float(args[0], &width, &height, &image, nullptr);
  const std::size_t n = image.nx() * image.ny();
  if (args.size() != 4) {
    low = std::numeric_limits<double>::infinity();
    high = -low;
    for (std::size_t i = 0; i < n; ++i)
      if (std::isfinite(image.data()[i]))
        low = std::min<double>(low, image.data()[i]),
        high = std::max<double>(high, image.data()[i]);
  }
  const double scale = high > low ? 255.0 / (high - low) : 0.0;

  // The bar: a gap, a ramp from white (high, top) to black (low, bottom) and the two labels.
  const std::string top = Label(high), bottom = Label(low);
  const int s = height >= 240 ? 2 : 1;
  const int gap = 6 * s, ramp = 12 * s, pad = 4 * s;
  const int text = 6 * s * static_cast<int>(std::max(top.size(), bottom.size()));
  const int W = bar ? width + gap + ramp + pad + text + pad : width;
  const int H = bar ? std::max(height, 24 * s) : height;
  if (static_cast<long long>(W) * H > (1LL << 31)) Error("image too large.");
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(W) * static_cast<std::size_t>(H), 0);
  for (std::size_t j = 0; j < image.ny(); ++j)
    for (std::size_t k = 0; k < image.nx(); ++k)
      pixels[j * static_cast<std::size_t>(W) + k] = Grey(image[j][k], low, scale);
  if (bar) {
    for (int y = 0; y < H; ++y) {
      const auto g = static_cast<std::uint8_t>(std::lround(255.0 * (H - 1 - y) / (H - 1)));
      std::fill_n(&pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(W) +
                          static_cast<std::size_t>(width + gap)],
                  ramp, g);
    }
    const int x = width + gap + ramp + pad;
    DrawText(pixels, W, H, x, 0, s, top, 255);
    DrawText(pixels, W, H, x, H - 7 * s, s, bottom, 255);
  }
  const std::string name = out;
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0) {
    GrayImage grey;
    if (!grey.Allocate(static_cast<std::size_t>(W), static_cast<std::size_t>(H)))
      Error("memory allocation error.");
    std::copy(pixels.begin(), pixels.end(), grey.data());
    StoreImageFile(out, W, H, 8, grey, nullptr);
  } else if (!WritePng(out, W, H, 1, pixels.data())) {
    Error((name + " : file not stored.").c_str());
  }
  return 0;
}
