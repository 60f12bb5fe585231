// tesselo: lays grey TIFF images (the children) out on a grid of columns and rows, with gaps and
// a fill value, and stores the mosaic (the parent) as one LZW TIFF image of the smallest depth
// that holds its largest value.
//
// tesselo Nx Ny Sx Sy PV parent children...
#include <cstdint>
#include <cstdio>

#include "args.h"
#include "cli.h"
#include "error.h"
#include "image.h"
#include "rif.h"
#include "sif.h"
#include "tiling.h"

namespace {

std::uint64_t Magnitude(int v) {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage = "usage : tesselo Nx Ny Sx Sy PV parent children";
  HelpOrVersion(argc, argv, usage);
  if (argc < 8) Error(usage);
  const int nx = ArgInt(argv[1]), ny = ArgInt(argv[2]);
  if (nx == 0 || ny == 0) Error("bad number of images.");
  const std::uint64_t columns = Magnitude(nx), rows = Magnitude(ny);
  const std::uint64_t children = static_cast<std::uint64_t>(argc - 7);
  const std::uint64_t cells = columns * rows;  // at most 2^62
  if (cells != children) std::fputs("number of images not match (warning).\n", stderr);
  const int pv = ArgInt(argv[5]);
  if (pv < 0 || pv > 65535) Error("bad pixel value for space filling.");

  TileGrid grid;
  if (!grid.Allocate(columns, rows)) Error("table memory allocation error.");

  // A leading "-" on Nx fills row by row, on Ny from the bottom up; on a child, an empty cell.
  const bool rowByRow = argv[1][0] == '-', bottomUp = argv[2][0] == '-';
  for (std::uint64_t i = 0; i < children && i < cells; ++i) {
    const char* child = argv[7 + i];
    if (child[0] == '-') continue;
    TileCell& cell = grid.InFillOrder(i, rowByRow, bottomUp);
    cell.path = child;
    ReadImageFile(child, &cell.width, &cell.height, nullptr, nullptr, nullptr);
  }

  // A leading "-" on a gap leaves out the margins around the grid.
  const std::int64_t W = grid.LayoutColumns(Magnitude(ArgInt(argv[3])), argv[3][0] != '-');
  const std::int64_t H = grid.LayoutRows(Magnitude(ArgInt(argv[4])), argv[4][0] != '-');
  if (W == 0 || H == 0) Error("empty parent image.");

  GrayImage parent;
  if (W > INT32_MAX || H > INT32_MAX ||
      !parent.Allocate(static_cast<std::size_t>(W), static_cast<std::size_t>(H)))
    Error("image memory allocation error.");

  unsigned maximum = static_cast<unsigned>(pv);
  grid.ForEachCell([&](TileCell& cell) {
    if (!cell.path) return;
    GrayImage child;
    int w, h;
    ReadImageFile(cell.path, &w, &h, nullptr, &child, nullptr);
    const unsigned largest = TileGrid::CopyChild(parent, cell, child);
    if (largest > maximum) maximum = largest;
  });
  grid.FillUncovered(parent, static_cast<std::uint16_t>(pv));

  StoreImageFile(argv[6], static_cast<int>(W), static_cast<int>(H), SampleDepth(maximum), parent,
                 nullptr);
  return 0;
}
