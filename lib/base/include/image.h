// image: the in-memory images passed between readers, the engine and the writers.
//
// A FloatImage (reconstruction programs) and a GrayImage (tesselo) own one block of ny rows of
// nx samples, row 0 first. The block is allocated uninitialised, so a header that claims a huge
// image costs address space only until the samples are actually decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

template <typename T>
class Image {
 public:
  Image() = default;

  // Allocates nx * ny samples; false (and an empty image) when the size cannot be represented
  // or the memory is not there.
  bool Allocate(std::size_t nx, std::size_t ny) {
    Reset();
    if (nx != 0 && ny > SIZE_MAX / sizeof(T) / nx) return false;
    block_.reset(new (std::nothrow) T[nx * ny]);
    if (!block_ && nx * ny != 0) return false;
    nx_ = nx;
    ny_ = ny;
    return true;
  }
  void Reset() {
    block_.reset();
    nx_ = ny_ = 0;
  }

  T* operator[](std::size_t j) { return block_.get() + j * nx_; }
  const T* operator[](std::size_t j) const { return block_.get() + j * nx_; }
  T* data() { return block_.get(); }
  const T* data() const { return block_.get(); }
  std::size_t nx() const { return nx_; }
  std::size_t ny() const { return ny_; }
  bool empty() const { return block_ == nullptr; }

 private:
  std::unique_ptr<T[]> block_;
  std::size_t nx_ = 0, ny_ = 0;
};

using FloatImage = Image<float>;
using GrayImage = Image<std::uint16_t>;
