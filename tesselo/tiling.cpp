#include "tiling.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Gaps beyond any image size are held at this value; offsets stop growing at kFar. Both keep the
// layout arithmetic exact for every extent an image can have, and free of overflow beyond.
constexpr std::uint64_t kHugeGap = std::uint64_t{1} << 40;
constexpr std::int64_t kFar = std::int64_t{1} << 62;

}  // namespace

bool TileGrid::Allocate(std::uint64_t columns, std::uint64_t rows) {
  cells_.clear();
  rowBands_.clear();
  if (columns > SIZE_MAX || rows > SIZE_MAX) return false;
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
  return at(c, bottomUp ? ny_ - 1 - r : r);
}

// Line k (a column or a row) starts at (margins ? g : 0) + k * g + the extents of the lines
// before it, each line as wide as its widest cell; lines without a cell add only their gap, so
// the sum runs over the lines that hold cells. Offsets are held at kFar once they reach it.
std::int64_t TileGrid::LayoutAxis(std::size_t Where::*line, std::size_t lines, int TileCell::*size,
                                  std::int64_t TileCell::*position, std::uint64_t gap,
                                  bool margins) {
  const std::int64_t g = static_cast<std::int64_t>(std::min(gap, kHugeGap));
  std::map<std::size_t, int> extents;
  for (const auto& [where, cell] : cells_) {
    int& extent = extents[where.*line];
    extent = std::max(extent, cell.*size);
  }
  using Wide = __int128;  // k * g reaches 2^71
  auto start = [&](std::size_t k, Wide extentsBefore) {
    const Wide at = Wide{margins ? g : 0} + Wide{static_cast<std::int64_t>(k)} * g + extentsBefore;
    return static_cast<std::int64_t>(std::min(at, Wide{kFar}));
  };
  std::map<std::size_t, std::int64_t> starts;
  Wide before = 0;
  for (const auto& [k, extent] : extents) {
    starts[k] = start(k, before);
    before += extent;
  }
  for (auto& [where, cell] : cells_) {
    const std::size_t k = where.*line;
    cell.*position = starts[k] + (extents[k] - cell.*size) / 2;
  }
  if (line == &Where::second) {
    rowBands_.clear();
    for (const auto& [k, extent] : extents) rowBands_[k] = {starts[k], extent};
  }
  const std::int64_t end = start(lines, before);
  return margins ? end : end - g;
}

std::int64_t TileGrid::LayoutColumns(std::uint64_t gap, bool margins) {
  return LayoutAxis(&Where::first, nx_, &TileCell::width, &TileCell::left, gap, margins);
}

std::int64_t TileGrid::LayoutRows(std::uint64_t gap, bool margins) {
  return LayoutAxis(&Where::second, ny_, &TileCell::height, &TileCell::top, gap, margins);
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
  // The children of each row band, left to right.
  std::map<std::size_t, std::vector<const TileCell*>> inRow;
  for (const auto& [where, cell] : cells_)
    if (cell.path) inRow[where.second].push_back(&cell);
  std::size_t y = 0;
  for (const auto& [r, band] : rowBands_) {
    const std::size_t top = static_cast<std::size_t>(band.first);
    const std::size_t bottom = top + static_cast<std::size_t>(band.second);
    for (; y < top; ++y) fill(y, 0, W);
    const auto children = inRow.find(r);
    for (; y < bottom; ++y) {
      // The children of a row band lie left to right without overlap.
      std::size_t x = 0;
      if (children != inRow.end()) {
        for (const TileCell* cell : children->second) {
          const std::size_t cellTop = static_cast<std::size_t>(cell->top);
          if (y < cellTop || y >= cellTop + static_cast<std::size_t>(cell->height)) continue;
          fill(y, x, static_cast<std::size_t>(cell->left));
          x = static_cast<std::size_t>(cell->left) + static_cast<std::size_t>(cell->width);
        }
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
