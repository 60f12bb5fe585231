/*
 * Reads bands of rows from a set of stored float images into memory and writes changed rows back
 * in place. Band chooses the rows and comes before ReadRows and Write, which count rows from the
 * band's start. Both use the files that Open holds, or open and close a file themselves when it is
 * not held.
 */
#include "stored_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <utility>

#include "file_bytes.h"
#include "large_buffer.h"
#include "regular_file.h"
#include "sif_f_fast.h"

namespace {

// The floats of a file's byte order in the processor's, and back.
void Swap(float* x, std::size_t n) {
  if constexpr (std::endian::native != std::endian::little)
    for (std::size_t i = 0; i < n; ++i)
      x[i] = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(x[i])));
}

}  // namespace

StoredRows::StoredRows(std::vector<std::string> paths, int width, int height)
    : paths_(std::move(paths)), width_(width), height_(height) {}

// The error text is lost here, so a caller that must know of a failed close calls Close itself.
StoredRows::~StoredRows() {
  std::string ignored;
  Close(&ignored);
}

bool StoredRows::Open(std::string* error) {
  // Success with nothing held: ReadRows and Write then open each file when they need it.
  if (!RoomForFiles(paths_.size())) return true;
  fds_.assign(paths_.size(), -1);
  for (std::size_t k = 0; k < paths_.size(); ++k) {
    fds_[k] = open(paths_[k].c_str(), O_RDWR | O_CLOEXEC);
    // Files opened before the failing one stay in fds_ until Close, which skips the -1 entries.
    if (fds_[k] < 0) {
      *error = paths_[k] + " : file not read";
      return false;
    }
  }
  return true;
}

bool StoredRows::Close(std::string* error) {
  bool ok = true;
  for (std::size_t k = 0; k < fds_.size(); ++k)
    if (fds_[k] >= 0 && close(fds_[k]) != 0 && ok) {
      *error = paths_[k] + " : file not stored";
      ok = false;
    }
  fds_.clear();
  return ok;
}

std::size_t StoredRows::BandBytes(std::size_t images, int width, int n) {
  return images * std::size_t{4} * static_cast<std::size_t>(width) * static_cast<std::size_t>(n);
}

bool StoredRows::Band(int r0, int n) {
  if (r0 < 0 || n <= 0 || n > height_ - r0) return false;
  r0_ = r0;
  n_ = n;
  stride_ = static_cast<std::size_t>(n) * static_cast<std::size_t>(width_);
  // The buffer only grows, and a new one does not take over the old samples, so rows are read
  // again after Band.
  if (band_.size() < paths_.size() * stride_) band_ = LargeVector<float>(paths_.size() * stride_);
  return true;
}

bool StoredRows::ReadRows(std::size_t k, int from, int to, std::string* error) {
  // An empty or out-of-range request succeeds without reading anything.
  if (k >= paths_.size() || from < 0 || to > n_ || from >= to) return true;
  const std::size_t count = static_cast<std::size_t>(to - from) * static_cast<std::size_t>(width_);
  // With r0_ 10, from 2 and width 100, reading starts 4 * 12 * 100 = 4800 bytes into the samples.
  const std::uint64_t at = kFloatSamplesAt + std::uint64_t{4} *
                                                 static_cast<std::uint64_t>(r0_ + from) *
                                                 static_cast<std::uint64_t>(width_);
  const int held = Held(k);
  const int fd = held >= 0 ? held : open(paths_[k].c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ReadAt(fd, Row(k, from), count * 4, at) == count * 4;
  if (fd >= 0 && held < 0) ok = close(fd) == 0 && ok;
  if (!ok) {
    *error = paths_[k] + " : file not read";
    return false;
  }
  Swap(Row(k, from), count);
  return true;
}

bool StoredRows::Write(const std::uint8_t* changed, std::size_t k0, std::size_t k1,
                       std::string* error) {
  const std::size_t rowBytes = std::size_t{4} * static_cast<std::size_t>(width_);
  for (std::size_t k = k0; k < k1 && k < paths_.size(); ++k) {
    const int held = Held(k);
    int fd = held;
    bool ok = true;
    // Runs of changed rows, each in one write.
    for (int p = 0; ok && p < n_;) {
      if (!changed[p]) {
        ++p;
        continue;
      }
      // Flags 0 1 1 0 1 give two writes: rows 1 to 2, then row 4.
      int q = p + 1;
      while (q < n_ && changed[q]) ++q;
      if (fd < 0) fd = open(paths_[k].c_str(), O_WRONLY | O_CLOEXEC);
      const std::size_t count = static_cast<std::size_t>(q - p) * static_cast<std::size_t>(width_);
      Swap(Row(k, p), count);
      ok = fd >= 0 && WriteAt(fd, Row(k, p), count * 4,
                              kFloatSamplesAt + static_cast<std::uint64_t>(r0_ + p) * rowBytes);
      // The band returns to the processor's byte order even when the write failed.
      Swap(Row(k, p), count);
      p = q;
    }
    if (fd >= 0 && held < 0) ok = close(fd) == 0 && ok;
    if (!ok) {
      *error = paths_[k] + " : file not stored";
      return false;
    }
  }
  return true;
}
