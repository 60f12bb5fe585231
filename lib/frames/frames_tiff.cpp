// TIFF frames through libtiff: every compression, strips or tiles, multi-page and BigTIFF files.
// Grey images of one sample per pixel: unsigned or signed integers of 8, 16 or 32 bits, or IEEE
// floats of 32 or 64 bits.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <vector>

#include "file_bytes.h"
#include "frames_detail.h"
#include "rif_r.h"
#include "sample_map.h"
#include "words.h"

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

// The description of a page is taken as a pixel-value map only when it is one and nothing else,
// as the toolkit writes it ("PV -1000 0.35": keywords and numbers, the last two numbers): other
// writers put their own texts there (a stack's shape, ImageJ's settings, a comment), and reading
// those as a map would scale the samples silently.
bool FrameValueMap(const char* description, int bits, double* offset, double* scale) {
  std::string_view text(description);
  int n = 0, numbers = 0;
  for (std::string_view word; !(word = NextWord(text)).empty();) {
    if (++n > 8) return false;
    double v = 0;
    const bool number = ReadDecimal(word, &v) == word.size();
    bool keyword = !number;
    for (char c : word)
      keyword = keyword && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_');
    if (!number && !keyword) return false;
    // Shifted in so that, at the end, the flags of the last two words remain.
    numbers = ((numbers << 1) | (number ? 1 : 0)) & 3;
  }
  return numbers == 3 && PixelValueMap(description, bits, offset, scale);
}

struct Page {
  int file;
  tdir_t page;
  bool mapped;
  double offset, scale;
};

// Decoded bytes per stored byte that a codec can reach at most, with room to spare (deflate
// stays below 1032, LZW's 12-bit codes below 1400, PackBits at 64); codecs not named get a
// generous bound. A header claiming more than its data can hold is refused before any buffer
// of its size is made.
std::uint64_t MostRatio(std::uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_PACKBITS:
      return 2048;
    default:
      return 65536;
  }
}

// Pages of one file at most: far beyond any scan, small enough that an index is cheap.
constexpr tdir_t kMostPages = 1000000;

class TiffFrames : public FrameSource {
 public:
  explicit TiffFrames(std::vector<std::string> files) : files_(std::move(files)) {}
  ~TiffFrames() override { Close(); }

  // Walks every page of every file with libtiff's errors honoured, checking each page's layout
  // and data extent now, so that a cut file or an odd page stops the run before any output.
  bool Index(std::string* error) {
    for (int f = 0; f < static_cast<int>(files_.size()); ++f) {
      if (!Open(f, error)) return false;
      tdir_t p = 0;
      do {
        if (p >= kMostPages) return Fail("more than " + std::to_string(kMostPages) + " pages", error);
        page_ = p;
        if (!Describe(error)) return false;
        pages_.push_back({f, p, mapped_, offset_, scale_});
        ++p;
        tiffMessage.clear();
      } while (TIFFReadDirectory(tif_));
      // The end of the chain, a broken chain and a loop all end the walk: a broken chain says
      // why, and a loop leaves the last page read pointing on.
      page_ = p;
      if (!tiffMessage.empty()) return Fail("not read", error);
      if (!TIFFLastDirectory(tif_)) return Fail("not read (the pages form a loop)", error);
      page_ = -1;
    }
    frames_ = static_cast<long>(pages_.size());
    for (const std::string& id : ids_) identity_ += id;
    return true;
  }

  bool Read(long k, int r0, int n, float* out, std::string* error) override {
    const Page& p = pages_[k];
    if (!(kept_.empty() ? Open(p.file, error) : OpenKept(k, error))) return false;
    page_ = static_cast<long>(p.page);
    if (TIFFCurrentDirectory(tif_) != p.page && !TIFFSetDirectory(tif_, p.page))
      return Fail("page not read", error);
    mapped_ = p.mapped;
    offset_ = p.offset;
    scale_ = p.scale;
    const bool ok = TIFFIsTiled(tif_) ? ReadTiles(r0, n, out, error) : ReadStrips(r0, n, out, error);
    page_ = -1;
    return ok;
  }

  int RowBlock() const override { return rowBlock_; }

  std::size_t KeptBytes() const override {
    // The handle and its page's directory, with the offsets and sizes of up to a strip per row;
    // where strips are decoded, the codec's state (LZW's table the largest) and libtiff's buffer
    // of a block of stored rows.
    std::size_t bytes = (std::size_t{8} << 10) + static_cast<std::size_t>(height_) * 16;
    if (coded_)
      bytes += (std::size_t{128} << 10) +
               static_cast<std::size_t>(rowBlock_) * static_cast<std::size_t>(width_) * (bps_ / 8);
    return bytes;
  }

  void KeepFilesOpen() override {
    Close();
    kept_.assign(pages_.size(), Kept{});
  }

  // The index as it is, with no file open.
  std::unique_ptr<FrameSource> Copy() const override {
    auto copy = std::make_unique<TiffFrames>(files_);
    copy->ids_ = ids_;
    copy->identity_ = identity_;
    copy->pages_ = pages_;
    copy->width_ = width_;
    copy->height_ = height_;
    copy->frames_ = frames_;
    copy->bps_ = bps_;
    copy->format_ = format_;
    copy->rowBlock_ = rowBlock_;
    copy->coded_ = coded_;
    return copy;
  }

  bool valueMapped() const override {
    for (const Page& p : pages_)
      if (p.mapped) return true;
    return false;
  }

 private:
  bool Fail(const std::string& message, std::string* error) {
    *error = files_[open_] + " : ";
    if (page_ >= 0) *error += "page " + std::to_string(page_) + " : ";
    *error += message;
    if (!tiffMessage.empty()) *error += " (" + tiffMessage + ")";
    tiffMessage.clear();
    return false;
  }

  bool Open(int f, std::string* error) {
    if (open_ == f && tif_) return true;
    // The file before stays open beside it: a reader that takes bands of two frames in turn
    // opens each file once, not once per band.
    std::swap(open_, spare_.file);
    std::swap(tif_, spare_.tif);
    std::swap(size_, spare_.size);
    if (open_ == f && tif_) return true;
    if (tif_) TIFFClose(tif_);
    tif_ = nullptr;
    open_ = f;
    page_ = -1;
    return OpenFile(f, error);
  }
  // Frame k's own handle as tif_, once KeepFilesOpen was asked for: its file opened for it alone
  // and left at its page, so that frames of one file read in turn never move one handle from
  // page to page (each move reads the page's directory again).
  bool OpenKept(long k, std::string* error) {
    Kept& h = kept_[static_cast<std::size_t>(k)];
    open_ = pages_[static_cast<std::size_t>(k)].file;
    page_ = -1;
    if (!h.tif) {
      if (!OpenFile(open_, error)) return false;
      h = {tif_, size_};
    }
    tif_ = h.tif;
    size_ = h.size;
    return true;
  }
  // File f opened as tif_ (null when it can not be), checked against its identity.
  bool OpenFile(int f, std::string* error) {
    tif_ = nullptr;
    tiffMessage.clear();
    // Opened without waiting, so that a FIFO is refused rather than waited on. Read, not
    // mapped: an uncompressed strip then goes from the page cache straight into the strip
    // buffer, without a page fault per 4 KiB of the mapping.
    const int fd = open(files_[f].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail("not found", error);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return Fail("not a regular file", error);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
    // Indexed once: a file opened again to be read must be the file indexed, else its pages
    // are not the frames the run was planned on.
    const std::string id = FileIdentity(fd);
    if (static_cast<std::size_t>(f) == ids_.size()) {
      ids_.push_back(id);
    } else if (id != ids_[static_cast<std::size_t>(f)]) {
      close(fd);
      return Fail("changed while being read", error);
    }
    tif_ = TIFFFdOpen(fd, files_[f].c_str(), "rm");
    if (!tif_) {
      close(fd);
      return Fail("not a readable TIFF file", error);
    }
    return true;
  }
  void Close() {
    for (Kept& k : kept_)
      if (k.tif) TIFFClose(k.tif);
    if (!kept_.empty()) tif_ = nullptr;
    kept_.clear();
    for (TIFF** t : {&tif_, &spare_.tif}) {
      if (*t) TIFFClose(*t);
      *t = nullptr;
    }
  }

  // Whether the current page's strips or tiles lie inside the file and can hold its samples.
  bool CheckExtent(std::uint32_t w, std::uint32_t h, std::uint16_t bps, std::string* error) {
    const bool tiled = TIFFIsTiled(tif_);
    const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tif_) : TIFFNumberOfStrips(tif_);
    std::uint64_t *offsets = nullptr, *counts = nullptr;
    if (blocks == 0 ||
        !TIFFGetField(tif_, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(tif_, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) ||
        !offsets || !counts)
      return Fail("no image data", error);
    std::uint64_t stored = 0;
    for (std::uint32_t b = 0; b < blocks; ++b) {
      if (offsets[b] > size_ || counts[b] > size_ - offsets[b])
        return Fail("image data beyond the end of the file (cut short?)", error);
      stored += counts[b];
    }
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    // Uncompressed strips hold the whole image; tiles may hold more (they cover whole tiles).
    const std::uint64_t needed = std::uint64_t{w} * h * (bps / 8u);
    if (needed > stored * MostRatio(compression))
      return Fail("a frame of " + std::to_string(w) + " x " + std::to_string(h) +
                      " can not come from " + std::to_string(stored) + " bytes of image data",
                  error);
    return true;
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
      bps_ = bps;
      format_ = format;
    } else if (static_cast<int>(w) != width_ || static_cast<int>(h) != height_) {
      return Fail("size " + std::to_string(w) + " x " + std::to_string(h) +
                      " differs from the first frame's " + std::to_string(width_) + " x " +
                      std::to_string(height_),
                  error);
    } else if (bps != bps_ || format != format_) {
      // One detector gives one sample type; a page of another is a different image.
      return Fail("samples of " + std::to_string(bps) + " bits in format " +
                      std::to_string(format) + " differ from the first frame's " +
                      std::to_string(bps_) + " bits in format " + std::to_string(format_),
                  error);
    }
    if (!CheckExtent(w, h, bps, error)) return false;
    // Uncompressed strips are read row by row; a compressed strip or a tile is decoded whole
    // each time a band takes rows of it.
    std::uint16_t compression = COMPRESSION_NONE, fill = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fill);
    std::uint32_t block = 1;
    if (TIFFIsTiled(tif_)) {
      TIFFGetField(tif_, TIFFTAG_TILELENGTH, &block);
      coded_ = true;
    } else if (compression != COMPRESSION_NONE || fill != FILLORDER_MSB2LSB) {
      TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &block);
      coded_ = true;
    }
    rowBlock_ = std::max(rowBlock_, static_cast<int>(std::clamp<std::uint32_t>(block, 1, h)));
    offset_ = 0;
    scale_ = 1;
    mapped_ = false;
    char* description = nullptr;
    if (integer && TIFFGetField(tif_, TIFFTAG_IMAGEDESCRIPTION, &description) && description)
      mapped_ = FrameValueMap(description, bps, &offset_, &scale_);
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
        // The map is a line: when both ends of the type's range land inside the float range,
        // every sample does, and the loop needs no test (it then runs in vector steps).
        const double low = offset + scale * static_cast<double>(std::numeric_limits<T>::lowest());
        const double high = offset + scale * static_cast<double>(std::numeric_limits<T>::max());
        if constexpr (std::is_integral_v<T>) {
          if (std::fabs(low) <= FLT_MAX && std::fabs(high) <= FLT_MAX) {
            MapSamples<T>(in, count, offset, scale, out);
            return;
          }
        }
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
    std::uint16_t compression = COMPRESSION_NONE, fill = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fill);
    if (compression == COMPRESSION_NONE && fill == FILLORDER_MSB2LSB)
      return ReadPlainStrips(r0, n, rps, rowBytes, out, error);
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

  // Uncompressed strips are read straight from the file: libtiff would read each one in
  // pieces of 8 KiB, a seek before each. Rows that lie one after another in the file (strips
  // stored in order, as writers do) come in one read of up to kReadBytes, which stays in the
  // processor's cache for the conversion that follows. A strip whose stored bytes can not hold
  // its rows, or a file cut since it was indexed, is refused as libtiff refuses it.
  static constexpr std::size_t kReadBytes = std::size_t{1} << 20;

  bool ReadPlainStrips(int r0, int n, std::uint32_t rps, std::size_t rowBytes, float* out,
                       std::string* error) {
    std::uint64_t *offsets = nullptr, *counts = nullptr;
    if (!TIFFGetField(tif_, TIFFTAG_STRIPOFFSETS, &offsets) ||
        !TIFFGetField(tif_, TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts)
      return Fail("no image data", error);
    const std::uint32_t strips = TIFFNumberOfStrips(tif_);
    const int fd = TIFFFileno(tif_);
    const bool swapped = TIFFIsByteSwapped(tif_);
    const std::size_t most = std::max<std::size_t>(1, kReadBytes / rowBytes);
    // Where row r lies in the file, after its strip's stored bytes were checked.
    auto rowAt = [&](int r, std::uint64_t* at) {
      const std::uint32_t strip = static_cast<std::uint32_t>(r) / rps;
      const std::uint64_t rows =
          std::min<std::uint64_t>(rps, static_cast<std::uint64_t>(height_) - std::uint64_t{strip} * rps);
      if (strip >= strips || counts[strip] < rows * rowBytes)
        return Fail("strip " + std::to_string(strip) + " not read (" +
                        std::to_string(strip < strips ? counts[strip] : 0) + " bytes hold fewer than its " +
                        std::to_string(rows) + " rows)",
                    error);
      *at = offsets[strip] + (static_cast<std::uint64_t>(r) - std::uint64_t{strip} * rps) * rowBytes;
      return true;
    };
    buffer_.resize(std::min<std::size_t>(most, static_cast<std::size_t>(n)) * rowBytes);
    for (int r = r0; r < r0 + n;) {
      std::uint64_t at = 0, next = 0;
      if (!rowAt(r, &at)) return false;
      // The rows that follow on in the file join this read.
      int e = r + 1;
      while (e < r0 + n && static_cast<std::size_t>(e - r) < most) {
        if (!rowAt(e, &next)) return false;
        if (next != at + static_cast<std::uint64_t>(e - r) * rowBytes) break;
        ++e;
      }
      const std::size_t bytes = static_cast<std::size_t>(e - r) * rowBytes;
      if (ReadAt(fd, buffer_.data(), bytes, at) != bytes)
        return Fail("strip " + std::to_string(static_cast<std::uint32_t>(r) / rps) + " not read (" +
                        (errno != 0 ? std::strerror(errno) : "the file ends early") + ")",
                    error);
      const std::size_t count = static_cast<std::size_t>(e - r) * static_cast<std::size_t>(width_);
      if (swapped) {
        if (bps_ == 16)
          TIFFSwabArrayOfShort(reinterpret_cast<std::uint16_t*>(buffer_.data()), static_cast<tmsize_t>(count));
        else if (bps_ == 32)
          TIFFSwabArrayOfLong(reinterpret_cast<std::uint32_t*>(buffer_.data()), static_cast<tmsize_t>(count));
        else if (bps_ == 64)
          TIFFSwabArrayOfDouble(reinterpret_cast<double*>(buffer_.data()), static_cast<tmsize_t>(count));
      }
      Convert(buffer_.data(), count, out + static_cast<std::size_t>(r - r0) * width_);
      r = e;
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
  std::vector<std::string> ids_;  // each file's identity when indexed
  std::vector<Page> pages_;
  int open_ = -1;
  long page_ = -1;  // the page a message names, -1 for none
  std::uint64_t size_ = 0;
  TIFF* tif_ = nullptr;
  // The file open before open_, kept open (tif null when there is none).
  struct {
    int file = -1;
    TIFF* tif = nullptr;
    std::uint64_t size = 0;
  } spare_;
  // Each frame's own handle opened so far, once KeepFilesOpen was asked for (tif_ one of them).
  struct Kept {
    TIFF* tif = nullptr;
    std::uint64_t size = 0;
  };
  std::vector<Kept> kept_;
  std::uint16_t bps_ = 16, format_ = SAMPLEFORMAT_UINT;
  bool mapped_ = false;
  double offset_ = 0, scale_ = 1;
  int rowBlock_ = 1;  // the largest of the pages'
  bool coded_ = false;  // some page compressed, tiled or bit-reversed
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
