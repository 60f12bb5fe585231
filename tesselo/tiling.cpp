#include "tiling.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace {

// Allocates n default-initialised elements, or null when n cannot be represented or the memory
// is not there.
template <typename T>
std::unique_ptr<T[]> AllocateArray(std::uint64_t n) {
  if (n > PTRDIFF_MAX / sizeof(T)) return nullptr;
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Gaps beyond any image size are held at this value; offsets stop growing at kFar. Both keep the
// layout arithmetic exact for every extent an image can have, and free of overflow beyond.
constexpr std::uint64_t kHugeGap = std::uint64_t{1} << 40;
constexpr std::int64_t kFar = std::int64_t{1} << 62;

}  // namespace

bool TileGrid::Allocate(std::uint64_t columns, std::uint64_t rows) {
  cells_ = AllocateArray<std::unique_ptr<TileCell[]>>(columns);
  rowStart_ = AllocateArray<std::int64_t>(rows);
  rowSize_ = AllocateArray<std::int64_t>(rows);
  if (!cells_ || !rowStart_ || !rowSize_) return false;
  for (std::uint64_t c = 0; c < columns; ++c) {
    cells_[c] = AllocateArray<TileCell>(rows);
    if (!cells_[c]) return false;
  }
  nx_ = static_cast<std::size_t>(columns);
  ny_ = static_cast<std::size_t>(rows);
  return true;
}

TileCell& TileGrid::InFillOrder(std::uint64_t i, bool rowByRow, bool bottomUp) {
  std::size_t c, r;
  if (rowByRow) {
    r = static_cast<std::size_t>(i / nx_);
    c = static_cast<std::size_t>(i % nx_);
  } else {
    c = static_cast<std::size_t>(i / ny_);
    r = static_cast<std::size_t>(i % ny_);
  }
  return cells_[c][bottomUp ? ny_ - 1 - r : r];
}

template <typename CellAt>
std::int64_t TileGrid::LayoutAxis(std::size_t lines, std::size_t perLine, CellAt cellAt,
                                  int TileCell::*size, std::int64_t TileCell::*position,
                                  std::int64_t* lineStart, std::int64_t* lineSize,
                                  std::uint64_t gap, bool margins) {
  const std::int64_t g = static_cast<std::int64_t>(std::min(gap, kHugeGap));
  std::int64_t offset = margins ? g : 0;
  for (std::size_t i = 0; i < lines; ++i) {
    int extent = 0;
    for (std::size_t k = 0; k < perLine; ++k) extent = std::max(extent, cellAt(i, k).*size);
    for (std::size_t k = 0; k < perLine; ++k) {
      TileCell& cell = cellAt(i, k);
      cell.*position = offset + (extent - cell.*size) / 2;
    }
    if (lineStart) {
      lineStart[i] = offset;
      lineSize[i] = extent;
    }
    offset = std::min(offset + extent + g, kFar);
  }
  return margins ? offset : offset - g;
}

std::int64_t TileGrid::LayoutColumns(std::uint64_t gap, bool margins) {
  return LayoutAxis(
      nx_, ny_, [this](std::size_t c, std::size_t r) -> TileCell& { return cells_[c][r]; },
      &TileCell::width, &TileCell::left, nullptr, nullptr, gap, margins);
}

std::int64_t TileGrid::LayoutRows(std::uint64_t gap, bool margins) {
  return LayoutAxis(
      ny_, nx_, [this](std::size_t r, std::size_t c) -> TileCell& { return cells_[c][r]; },
      &TileCell::height, &TileCell::top, rowStart_.get(), rowSize_.get(), gap, margins);
}

unsigned TileGrid::CopyChild(GrayImage& parent, TileCell& cell, const GrayImage& child) {
  const std::size_t w = std::min(child.nx(), static_cast<std::size_t>(cell.width));
  const std::size_t h = std::min(child.ny(), static_cast<std::size_t>(cell.height));
  const std::size_t left = static_cast<std::size_t>(cell.left),
                    top = static_cast<std::size_t>(cell.top);
  unsigned maximum = 0;
  for (std::size_t r = 0; r < h; ++r) {
    const std::uint16_t* from = child[r];
    std::uint16_t* to = parent[top + r] + left;
    for (std::size_t k = 0; k < w; ++k) maximum = std::max<unsigned>(maximum, to[k] = from[k]);
  }
  cell.width = static_cast<int>(w);
  cell.height = static_cast<int>(h);
  return maximum;
}

void TileGrid::FillUncovered(GrayImage& parent, std::uint16_t value) const {
  const std::size_t W = parent.nx(), H = parent.ny();
  auto fill = [&](std::size_t y, std::size_t from, std::size_t to) {
    std::fill(parent[y] + from, parent[y] + to, value);
  };
  std::size_t y = 0;
  for (std::size_t r = 0; r < ny_; ++r) {
    const std::size_t top = static_cast<std::size_t>(rowStart_[r]);
    const std::size_t bottom = top + static_cast<std::size_t>(rowSize_[r]);
    for (; y < top; ++y) fill(y, 0, W);
    for (; y < bottom; ++y) {
      // The children of a row band lie left to right without overlap.
      std::size_t x = 0;
      for (std::size_t c = 0; c < nx_; ++c) {
        const TileCell& cell = cells_[c][r];
        const std::size_t cellTop = static_cast<std::size_t>(cell.top);
        if (!cell.path || y < cellTop || y >= cellTop + static_cast<std::size_t>(cell.height))
          continue;
        fill(y, x, static_cast<std::size_t>(cell.left));
        x = static_cast<std::size_t>(cell.left) + static_cast<std::size_t>(cell.width);
      }
      fill(y, x, W);
    }
  }
  for (; y < H; ++y) fill(y, 0, W);
}

int SampleDepth(unsigned maximum) {
  if (maximum <= 1) return 1;
  if (maximum <= 3) return 2;
  if (maximum <= 15) return 4;
  if (maximum <= 255) return 8;
  return 16;
}
