// stored_rows: bands of rows of many float images as sif_f_fast stores them (one uncompressed
// strip of little-endian floats from byte 8), read back from their files into memory, image k a
// fixed distance (the stride) after image k - 1, so that the same row of all images reads as one
// sinogram of views a stride apart; the rows marked changed are written back where they were
// read. (Mapping the files instead was measured slower: their small pages cost more to map,
// and far more to unmap, than the copies.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class StoredRows {
 public:
  // The images at paths, each width x height floats.
  StoredRows(std::vector<std::string> paths, int width, int height);
  ~StoredRows();
  StoredRows(const StoredRows&) = delete;
  StoredRows& operator=(const StoredRows&) = delete;
  // Opens the files once for all bands, where the process may hold that many open at once (else
  // each read and write opens its file): false, error set, when one can not be opened. Close
  // reports a failure of closing them (a write that did not reach its file).
  bool Open(std::string* error);
  bool Close(std::string* error);

  // The band of rows r0 .. r0 + n - 1 (false when beyond the images), then rows r0 + from ..
  // r0 + to - 1 of image k read by ReadRows (false, error set, when its file can not be read):
  // the band's images or rows may be shared out among threads, each reading its own.
  bool Band(int r0, int n);
  bool ReadRows(std::size_t k, int from, int to, std::string* error);
  // Row r0 + r of image k (r counted in the band); the rows of an image follow each other.
  float* Row(std::size_t k, int r) {
    return band_.data() + k * stride_ + static_cast<std::size_t>(r) * static_cast<std::size_t>(width_);
  }
  // Floats from a row of image k to the same row of image k + 1.
  std::size_t Stride() const { return stride_; }
  // The rows of the band flagged in changed (one flag a row) written back to images k0 .. k1 - 1.
  // False (error set) when a file can not be written.
  bool Write(const std::uint8_t* changed, std::size_t k0, std::size_t k1, std::string* error);
  std::size_t Images() const { return paths_.size(); }
  // The bytes a band of n rows takes.
  static std::size_t BandBytes(std::size_t images, int width, int n);

 private:
  // The file of image k held open, or -1.
  int Held(std::size_t k) const { return k < fds_.size() ? fds_[k] : -1; }

  std::vector<std::string> paths_;
  std::vector<int> fds_;
  int width_, height_;
  int r0_ = 0, n_ = 0;
  std::size_t stride_ = 0;
  std::vector<float> band_;
};
