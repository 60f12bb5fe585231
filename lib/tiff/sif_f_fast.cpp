#include "sif_f_fast.h"

#include "atomic_file.h"
#include "error.h"
#include "file_bytes.h"
#include "widen_row.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

char SIF_F_form[2048] = "%lf\t%lf";
char SIF_F_desc[2048];
float SIF_F_min;
float SIF_F_max;

namespace {

using Bytes = std::vector<unsigned char>;

// (Grown and then filled: g++ 12 warns falsely on small inserts into a fresh vector.)
void Put(Bytes& b, std::uint64_t v, int bytes) {
  const std::size_t at = b.size();
  b.resize(at + static_cast<std::size_t>(bytes));
  PutLittleEndian(b.data() + at, v, bytes);
}
void Put2(Bytes& b, unsigned v) { Put(b, v, 2); }
void Put4(Bytes& b, std::uint32_t v) { Put(b, v, 4); }
void Entry(Bytes& b, unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
  Put2(b, tag);
  Put2(b, type);
  Put4(b, count);
  Put4(b, value);
}

[[noreturn]] void NotStored(const char* path) {
  ErrorAbout(path, "file not stored.");
}

// The file header: byte order, magic number, and the directory's place after S sample bytes.
Bytes Header(std::uint64_t S) {
  Bytes head = {'I', 'I'};
  Put2(head, 42);
  Put4(head, static_cast<std::uint32_t>(kFloatSamplesAt + S));
  return head;
}

// The test of Widen with the vector steps the processor has (each finds the same blocks).
CpuPathChoice gWidenPath;

void Widen(const float* row, int width, float* min, float* max) {
  switch (gWidenPath.InUse()) {
    case CpuPath::AVX512:
      return WidenAVX512(row, width, min, max);
    case CpuPath::AVX2:
      return WidenAVX2(row, width, min, max);
    default:
      return WidenRow(row, width, min, max);
  }
}

// A row as the file holds it, in out (width * 4 bytes).
void LittleEndianRow(const float* row, int width, unsigned char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, row, static_cast<std::size_t>(width) * 4);
  } else {
    for (int k = 0; k < width; ++k)
      PutLittleEndian(out + static_cast<std::size_t>(k) * 4, std::bit_cast<std::uint32_t>(row[k]),
                      4);
  }
}

// The image file directory that follows the samples, with the description after it.
Bytes Directory(int width, int height, const char* description, float min, float max) {
  const std::uint32_t s32 = static_cast<std::uint32_t>(
      std::uint64_t{4} * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
  const std::uint32_t L =
      description ? static_cast<std::uint32_t>(std::strlen(description) + 1) : 0;
  Bytes ifd;
  Put2(ifd, description ? 14 : 13);
  Entry(ifd, 256, 4, 1, static_cast<std::uint32_t>(width));
  Entry(ifd, 257, 4, 1, static_cast<std::uint32_t>(height));
  Entry(ifd, 258, 3, 1, 32);
  Entry(ifd, 259, 3, 1, 1);
  Entry(ifd, 262, 3, 1, 1);
  if (description) {
    if (L > 4) {
      Entry(ifd, 270, 2, L, s32 + 182);
    } else {
      Put2(ifd, 270);
      Put2(ifd, 2);
      Put4(ifd, L);
      for (std::uint32_t i = 0; i < 4; ++i)
        ifd.push_back(i < L ? static_cast<unsigned char>(description[i]) : 0);
    }
  }
  Entry(ifd, 273, 4, 1, static_cast<std::uint32_t>(kFloatSamplesAt));
  Entry(ifd, 277, 3, 1, 1);
  Entry(ifd, 278, 4, 1, static_cast<std::uint32_t>(height));
  Entry(ifd, 279, 4, 1, s32);
  Entry(ifd, 284, 3, 1, 1);
  Entry(ifd, 339, 3, 1, 3);
  Entry(ifd, 340, 11, 1, std::bit_cast<std::uint32_t>(min));
  Entry(ifd, 341, 11, 1, std::bit_cast<std::uint32_t>(max));
  Put4(ifd, 0);
  if (L > 4) ifd.insert(ifd.end(), description, description + L);
  return ifd;
}

}  // namespace

bool UseFloatRangePath(CpuPath p) { return gWidenPath.Use(p); }

CpuPath FloatRangePathInUse() { return gWidenPath.InUse(); }

void StoreImageFile_Float(const char* path, int width, int height, const float* const* rows,
                          const char* description) {
  const bool toStdout = std::strcmp(path, "-") == 0;
  const std::uint64_t S = std::uint64_t{4} * static_cast<std::uint64_t>(width > 0 ? width : 0) *
                          static_cast<std::uint64_t>(height > 0 ? height : 0);
  const std::uint64_t textMax = description == SIF_F_desc ? sizeof SIF_F_desc
                                : description             ? std::strlen(description) + 1
                                                          : 0;
  // Every offset of the file is a 32-bit field; an empty or oversized image has no valid file.
  if (width <= 0 || height <= 0 || S + 14 + 14 * 12 + 4 + textMax >= 0x80000000u) NotStored(path);

  // A file is written under a temporary name and appears under its own only when complete. It
  // goes out in large writes rather than one per row or less; the buffer outlives the stream.
  std::vector<char> buffer;
  AtomicFile target;
  if (!toStdout && !target.Open(path)) NotStored(path);
  std::FILE* f = toStdout ? stdout : target.file();
  if (!toStdout) {
    buffer.resize(std::size_t{1} << 20);
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  }
  bool ok = true;

  const Bytes head = Header(S);
  ok &= std::fwrite(head.data(), 1, head.size(), f) == head.size();

  SIF_F_min = SIF_F_max = rows[0][0];
  std::vector<unsigned char> out(static_cast<std::size_t>(width) * 4);
  for (int j = 0; j < height; ++j) {
    const float* row = rows[j];
    Widen(row, width, &SIF_F_min, &SIF_F_max);
    LittleEndianRow(row, width, out.data());
    ok &= std::fwrite(out.data(), 1, out.size(), f) == out.size();
  }

  if (description == SIF_F_desc)
    std::snprintf(SIF_F_desc, sizeof SIF_F_desc, SIF_F_form, static_cast<double>(SIF_F_min),
                  static_cast<double>(SIF_F_max));
  const Bytes ifd = Directory(width, height, description, SIF_F_min, SIF_F_max);
  ok &= std::fwrite(ifd.data(), 1, ifd.size(), f) == ifd.size();

  // A slice that did not reach the disk completely is not reported as stored, and nothing is
  // left under its name (the fatal exit runs no destructors, so the temporary file goes first).
  if (toStdout) {
    ok &= std::fflush(f) == 0 && !std::ferror(f);
  } else {
    ok = ok && target.Commit();
    target.Abandon();
  }
  if (!ok) NotStored(path);
}

void StoreImageFile_Float(const char* path, const FloatImage& image, const char* description) {
  std::vector<const float*> rows(image.ny());
  for (std::size_t j = 0; j < image.ny(); ++j) rows[j] = image[j];
  StoreImageFile_Float(path, static_cast<int>(image.nx()), static_cast<int>(image.ny()),
                       rows.data(), description);
}

FloatImageInBands::FloatImageInBands(int width, int height, bool keepOpen)
    : width_(width), height_(height), keepOpen_(keepOpen) {}

FloatImageInBands::Held& FloatImageInBands::Held::operator=(const Held& other) {
  if (this != &other) Close();
  return *this;
}

FloatImageInBands::Held::~Held() { Close(); }

void FloatImageInBands::Held::Close() {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool FloatImageInBands::Put(const char* path, int r0, int n, const float* samples) {
  const std::uint64_t S = std::uint64_t{4} * static_cast<std::uint64_t>(width_ > 0 ? width_ : 0) *
                          static_cast<std::uint64_t>(height_ > 0 ? height_ : 0);
  if (width_ <= 0 || height_ <= 0 || S + 14 + 14 * 12 + 4 >= 0x80000000u || r0 != next_ || n <= 0 ||
      n > height_ - r0)
    return false;
  // Made as an ordinary create makes a file, as the whole-image writer's files are.
  if (r0 == 0) held_.Close();
  const int fd = held_.fd >= 0 ? held_.fd
                               : open(path, r0 == 0 ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC
                                                    : O_WRONLY | O_CLOEXEC,
                                      0666);
  if (fd < 0) return false;
  held_.fd = -1;
  bool ok = true;
  if (r0 == 0) {
    min_ = max_ = samples[0];
    const Bytes head = Header(S);
    ok = WriteAt(fd, head.data(), head.size(), 0);
  }
  // The rows go out in writes of about 1 MiB, as the whole-image writer's, each right after its
  // minimum and maximum were taken (so still in the processor's cache). In little-endian order
  // they are written from where they are; otherwise through a buffer in the file's order.
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  const int perWrite =
      static_cast<int>(std::max<std::size_t>(1, (std::size_t{1} << 20) / rowBytes));
  constexpr bool kAsStored = std::endian::native == std::endian::little;
  std::vector<unsigned char> out(kAsStored ? 0 : static_cast<std::size_t>(std::min(n, perWrite)) * rowBytes);
  for (int j0 = 0; ok && j0 < n; j0 += perWrite) {
    const int m = std::min(perWrite, n - j0);
    const float* first = samples + static_cast<std::size_t>(j0) * static_cast<std::size_t>(width_);
    for (int j = 0; j < m; ++j) {
      const float* in = first + static_cast<std::size_t>(j) * static_cast<std::size_t>(width_);
      Widen(in, width_, &min_, &max_);
      if (!kAsStored) LittleEndianRow(in, width_, out.data() + static_cast<std::size_t>(j) * rowBytes);
    }
    ok = WriteAt(fd, kAsStored ? reinterpret_cast<const unsigned char*>(first) : out.data(),
                 static_cast<std::size_t>(m) * rowBytes,
                 kFloatSamplesAt + static_cast<std::uint64_t>(r0 + j0) * rowBytes);
  }
  if (ok && keepOpen_)
    held_.fd = fd;
  else
    ok = close(fd) == 0 && ok;
  if (ok) next_ = r0 + n;
  return ok;
}

bool FloatImageInBands::Take(int r0, int n, const float* samples) {
  if (width_ <= 0 || r0 != next_ || n <= 0 || n > height_ - r0) return false;
  if (r0 == 0) min_ = max_ = samples[0];
  for (int j = 0; j < n; ++j)
    Widen(samples + static_cast<std::size_t>(j) * static_cast<std::size_t>(width_), width_, &min_,
          &max_);
  next_ = r0 + n;
  return true;
}

bool FloatImageInBands::Finish(const char* path, const char* description) {
  if (next_ != height_) return false;
  const int fd = held_.fd >= 0 ? held_.fd : open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  held_.fd = -1;
  const Bytes ifd = Directory(width_, height_, description, min_, max_);
  const bool ok = WriteAt(fd, ifd.data(), ifd.size(),
                          kFloatSamplesAt + std::uint64_t{4} * static_cast<std::uint64_t>(width_) *
                                  static_cast<std::uint64_t>(height_));
  return close(fd) == 0 && ok;
}
