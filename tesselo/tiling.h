// tiling: the grid of tesselo. Children are assigned to cells in one of four fill orders; every
// column is as wide as its widest child and every row as tall as its tallest; each child is
// centred in its cell; the parent pixels no child covers take the fill value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>

#include "image.h"

struct TileCell {
  const char* path = nullptr;      // the child's path; null for an empty cell
  int width = 0, height = 0;       // the child's size (after copying: the part copied)
  std::int64_t left = 0, top = 0;  // its position in the parent, from the layout
};

// The grid holds only the cells that were asked for (the children's, at most one per argument):
// its memory follows the children, never the number of columns times rows, so a grid of 10^8
// columns costs no more than one of 2.
class TileGrid {
 public:
  // Sets up an empty grid of columns x rows cells; false when either count cannot be held.
  bool Allocate(std::uint64_t columns, std::uint64_t rows);

  std::size_t columns() const { return nx_; }
  std::size_t rows() const { return ny_; }
  // The cell at column, row (below columns() and rows()); an empty cell until it is set.
  TileCell& at(std::size_t column, std::size_t row) { return cells_[{column, row}]; }

  // Cell i of the fill order (i below columns x rows): column by column from the left, or row by
  // row when rowByRow; rows taken from the top, or from the bottom when bottomUp.
  TileCell& InFillOrder(std::uint64_t i, bool rowByRow, bool bottomUp);

  // Every cell asked for so far, column by column from the left, each column from the top.
  template <typename F>
  void ForEachCell(F f) {
    for (auto& [where, cell] : cells_) f(cell);
  }

  // Column (row) layout with a gap between the columns (rows), and also around the grid when
  // margins is set. Sets every cell's left (top) and returns the parent width (height); an
  // extent too large for any image comes back as a huge value rather than overflowing. Columns
  // (rows) without a cell are as wide (tall) as nothing.
  std::int64_t LayoutColumns(std::uint64_t gap, bool margins);
  std::int64_t LayoutRows(std::uint64_t gap, bool margins);

  // Copies child into the parent at the cell's position, clipped to the cell's size from the
  // sizing pass (a file that changed between the passes cannot overrun the parent); the cell
  // keeps the size copied. Returns the largest sample copied (0 for none).
  static unsigned CopyChild(GrayImage& parent, TileCell& cell, const GrayImage& child);

  // Sets every parent sample outside the copied children to value. Call after every child of the
  // grid has been copied: the parent's memory is touched only once the children have been read.
  void FillUncovered(GrayImage& parent, std::uint16_t value) const;

 private:
  using Where = std::pair<std::size_t, std::size_t>;  // column, row
  std::int64_t LayoutAxis(std::size_t Where::*line, std::size_t lines, int TileCell::*size,
                          std::int64_t TileCell::*position, std::uint64_t gap, bool margins);

  std::size_t nx_ = 0, ny_ = 0;
  std::map<Where, TileCell> cells_;
  // Offset and height of every row band that holds a cell, by row, for FillUncovered.
  std::map<std::size_t, std::pair<std::int64_t, std::int64_t>> rowBands_;
};

// The smallest depth of 1, 2, 4, 8 or 16 bits that holds maximum.
int SampleDepth(unsigned maximum);
