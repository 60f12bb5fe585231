// TIFF frames through libtiff: every compression, strips or tiles, multi-page and BigTIFF files.
// Grey images of one sample per pixel: unsigned or signed integers of 8, 16 or 32 bits, or IEEE
// floats of 32 or 64 bits.
#include <tiffio.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

#include "frames_detail.h"
#include "rif_r.h"

namespace {

// libtiff reports through handlers; the last error text becomes part of the frame's message and
// warnings (unknown tags and the like) are not the user's business.
thread_local std::string tiffMessage;
void KeepError(const char*, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  tiffMessage = text;
}
void DropWarning(const char*, const char*, va_list) {}

struct Page {
  int file;
  tdir_t page;
};

class TiffFrames : public FrameSource {
 public:
  explicit TiffFrames(std::vector<std::string> files) : files_(std::move(files)) {}
  ~TiffFrames() override { Close(); }

  bool Index(std::string* error) {
    for (int f = 0; f < static_cast<int>(files_.size()); ++f) {
      if (!Open(f, error)) return false;
      const tdir_t n = TIFFNumberOfDirectories(tif_);
      for (tdir_t p = 0; p < n; ++p) pages_.push_back({f, p});
      // Sizes of every file's first page are checked now, the other pages when read.
      if (!Describe(error)) return false;
    }
    frames_ = static_cast<long>(pages_.size());
    return true;
  }

  bool Read(long k, int r0, int n, float* out, std::string* error) override {
    const Page& p = pages_[k];
    if (!Open(p.file, error)) return false;
    if (TIFFCurrentDirectory(tif_) != p.page && !TIFFSetDirectory(tif_, p.page))
      return Fail("page " + std::to_string(p.page) + " not read", error);
    if (!Describe(error)) return false;
    if (TIFFIsTiled(tif_)) return ReadTiles(r0, n, out, error);
    return ReadStrips(r0, n, out, error);
  }

 private:
  bool Fail(const std::string& message, std::string* error) {
    *error = files_[open_] + " : " + message;
    if (!tiffMessage.empty()) *error += " (" + tiffMessage + ")";
    tiffMessage.clear();
    return false;
  }

  bool Open(int f, std::string* error) {
    if (open_ == f && tif_) return true;
    Close();
    open_ = f;
    tiffMessage.clear();
    // Read, not mapped: an uncompressed strip then goes from the page cache straight into the
    // strip buffer, without a page fault per 4 KiB of the mapping.
    tif_ = TIFFOpen(files_[f].c_str(), "rm");
    if (!tif_) return Fail("not a readable TIFF file", error);
    return true;
  }
  void Close() {
    if (tif_) TIFFClose(tif_);
    tif_ = nullptr;
  }

  // Reads the current page's layout and checks it against the first frame.
  bool Describe(std::string* error) {
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format);
    if (w == 0 || h == 0 || w > 65536 || h > 65536) return Fail("bad image size", error);
    if (spp != 1) return Fail("not a grey image (one sample per pixel)", error);
    const bool integer = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT;
    if (!(integer && (bps == 8 || bps == 16 || bps == 32)) &&
        !(format == SAMPLEFORMAT_IEEEFP && (bps == 32 || bps == 64)))
      return Fail("samples of " + std::to_string(bps) + " bits in format " +
                      std::to_string(format) + " are not read",
                  error);
    if (width_ == 0) {
      width_ = static_cast<int>(w);
      height_ = static_cast<int>(h);
    } else if (static_cast<int>(w) != width_ || static_cast<int>(h) != height_) {
      return Fail("size " + std::to_string(w) + " x " + std::to_string(h) +
                      " differs from the first frame's " + std::to_string(width_) + " x " +
                      std::to_string(height_),
                  error);
    }
    bps_ = bps;
    format_ = format;
    offset_ = 0;
    scale_ = 1;
    mapped_ = false;
    char* description = nullptr;
    if (integer && TIFFGetField(tif_, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
      mapped_ = PixelValueMap(description, bps, &offset_, &scale_);
    return true;
  }

  // A double beyond the float range becomes an infinity (then filled as any non-finite sample)
  // rather than an undefined conversion.
  static float Narrow(double x) {
    return std::isnan(x) || std::fabs(x) <= FLT_MAX ? static_cast<float>(x)
           : std::signbit(x)                        ? -HUGE_VALF
                                                    : HUGE_VALF;
  }

  // Converts count samples of the page's format (native byte order, as libtiff leaves them).
  void Convert(const std::uint8_t* in, std::size_t count, float* out) const {
    auto take = [&](auto type) {
      using T = decltype(type);
      // The map is decided once per call, so that each loop runs in vector steps.
      if (mapped_) {
        const double offset = offset_, scale = scale_;
        for (std::size_t i = 0; i < count; ++i) {
          T v;
          std::memcpy(&v, in + i * sizeof(T), sizeof(T));
          out[i] = Narrow(offset + scale * static_cast<double>(v));
        }
      } else {
        for (std::size_t i = 0; i < count; ++i) {
          T v;
          std::memcpy(&v, in + i * sizeof(T), sizeof(T));
          if constexpr (std::is_same_v<T, double>)
            out[i] = Narrow(v);
          else
            out[i] = static_cast<float>(v);
        }
      }
    };
    if (format_ == SAMPLEFORMAT_IEEEFP)
      bps_ == 32 ? take(float{}) : take(double{});
    else if (format_ == SAMPLEFORMAT_INT)
      bps_ == 8 ? take(std::int8_t{}) : bps_ == 16 ? take(std::int16_t{}) : take(std::int32_t{});
    else
      bps_ == 8 ? take(std::uint8_t{}) : bps_ == 16 ? take(std::uint16_t{}) : take(std::uint32_t{});
  }

  // The largest strip or tile read: the size comes from the header alone, so a hostile file
  // must not make it huge (a frame of the largest size taken fits many times over).
  static constexpr std::uint64_t kMaxBlockBytes = std::uint64_t{1} << 30;

  bool ReadStrips(int r0, int n, float* out, std::string* error) {
    std::uint32_t rps = 0;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > static_cast<std::uint32_t>(height_)) rps = height_;
    const std::size_t rowBytes = static_cast<std::size_t>(width_) * (bps_ / 8);
    if (rowBytes * rps > kMaxBlockBytes || TIFFStripSize(tif_) <= 0 ||
        static_cast<std::uint64_t>(TIFFStripSize(tif_)) > kMaxBlockBytes)
      return Fail("strips too large", error);
    buffer_.resize(rowBytes * rps);
    for (int r = r0; r < r0 + n;) {
      const std::uint32_t strip = static_cast<std::uint32_t>(r) / rps;
      const int s0 = static_cast<int>(strip * rps);
      const int rows = std::min<int>(static_cast<int>(rps), height_ - s0);
      if (TIFFReadEncodedStrip(tif_, strip, buffer_.data(),
                               static_cast<tmsize_t>(rowBytes * rows)) < 0)
        return Fail("strip " + std::to_string(strip) + " not read", error);
      const int end = std::min(s0 + rows, r0 + n);
      for (; r < end; ++r)
        Convert(buffer_.data() + (r - s0) * rowBytes, static_cast<std::size_t>(width_),
                out + static_cast<std::size_t>(r - r0) * width_);
    }
    return true;
  }

  bool ReadTiles(int r0, int n, float* out, std::string* error) {
    std::uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
    // Tiles come in multiples of 16 samples: none needs to be larger than the image rounded up,
    // but writers use a fixed size (often 256) whatever the image, so up to 1024 is taken.
    auto most = [](int side) {
      return std::max<std::uint32_t>((static_cast<std::uint32_t>(side) + 15) / 16 * 16, 1024);
    };
    if (tw == 0 || th == 0 || tw > most(width_) || th > most(height_))
      return Fail("bad tile size", error);
    const std::size_t bytes = bps_ / 8;
    if (static_cast<std::size_t>(tw) * th * bytes > kMaxBlockBytes || TIFFTileSize(tif_) <= 0 ||
        static_cast<std::uint64_t>(TIFFTileSize(tif_)) > kMaxBlockBytes)
      return Fail("tiles too large", error);
    buffer_.resize(static_cast<std::size_t>(tw) * th * bytes);
    for (std::uint32_t ty = static_cast<std::uint32_t>(r0) / th * th;
         ty < static_cast<std::uint32_t>(r0 + n); ty += th)
      for (std::uint32_t tx = 0; tx < static_cast<std::uint32_t>(width_); tx += tw) {
        const ttile_t tile = TIFFComputeTile(tif_, tx, ty, 0, 0);
        if (TIFFReadEncodedTile(tif_, tile, buffer_.data(), static_cast<tmsize_t>(buffer_.size())) <
            0)
          return Fail("tile " + std::to_string(tile) + " not read", error);
        const std::uint32_t cols = std::min<std::uint32_t>(tw, width_ - tx);
        for (std::uint32_t y = std::max<std::uint32_t>(ty, r0);
             y < std::min<std::uint32_t>(ty + th, r0 + n); ++y)
          Convert(buffer_.data() + (static_cast<std::size_t>(y - ty) * tw) * bytes, cols,
                  out + static_cast<std::size_t>(y - r0) * width_ + tx);
      }
    return true;
  }

  std::vector<std::string> files_;
  std::vector<Page> pages_;
  int open_ = -1;
  TIFF* tif_ = nullptr;
  std::uint16_t bps_ = 16, format_ = SAMPLEFORMAT_UINT;
  bool mapped_ = false;
  double offset_ = 0, scale_ = 1;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenTiffFrames(const std::vector<std::string>& files,
                                            std::string* error) {
  TIFFSetErrorHandler(KeepError);
  TIFFSetWarningHandler(DropWarning);
  auto source = std::make_unique<TiffFrames>(files);
  if (!source->Index(error)) return nullptr;
  return source;
}
