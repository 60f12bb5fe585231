// The grid of tesselo: fill orders, column and row layout, copying and filling, sample depth.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tesselo_fixtures.h"
#include "tiling.h"

using namespace tesselo_test;

namespace {

TEST(Tiling, FillOrders) {
  // Nx 2, Ny 3 and children a to f: the cell (column, row) each child lands in.
  struct Case {
    bool rowByRow, bottomUp;
    std::vector<std::pair<int, int>> cells;
  };
  const Case cases[] = {
      {false, false, {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}},
      {false, true, {{0, 2}, {0, 1}, {0, 0}, {1, 2}, {1, 1}, {1, 0}}},
      {true, false, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}},
      {true, true, {{0, 2}, {1, 2}, {0, 1}, {1, 1}, {0, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rowByRow " << c.rowByRow << " bottomUp " << c.bottomUp);
    TileGrid grid;
    ASSERT_TRUE(grid.Allocate(2, 3));
    for (std::size_t i = 0; i < c.cells.size(); ++i) {
      const auto [col, row] = c.cells[i];
      EXPECT_EQ(&grid.InFillOrder(i, c.rowByRow, c.bottomUp), &grid.at(col, row)) << "child " << i;
    }
  }
}

struct LayoutCase {
  const char* name;
  int columns, rows;
  std::vector<std::vector<std::pair<int, int>>>
      sizes;  // [column][row] child width, height; 0 0 empty
  std::uint64_t gapX, gapY;
  bool marginsX, marginsY;
  std::int64_t W, H;
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>>
      positions;  // [column][row] left, top
};

const LayoutCase kLayouts[] = {
    // Sx 10, Sy -5, four 100 x 50 children.
    {"margins across, gaps only down",
     2,
     2,
     {{{100, 50}, {100, 50}}, {{100, 50}, {100, 50}}},
     10,
     5,
     true,
     false,
     230,
     105,
     {{{10, 0}, {10, 55}}, {{120, 0}, {120, 55}}}},
    // A 97-wide child below a 100-wide one sits 1 pixel right; a 40-high one beside a 43-high
    // one 1 pixel down.
    {"centred in the cell",
     2,
     2,
     {{{100, 43}, {97, 10}}, {{20, 40}, {20, 10}}},
     0,
     0,
     true,
     true,
     120,
     53,
     {{{0, 0}, {1, 43}}, {{100, 1}, {100, 43}}}},
    // Empty cells count as 0 in their column and row; "-0" gaps add nothing.
    {"empty cells, -0 gaps",
     2,
     2,
     {{{30, 20}, {0, 0}}, {{0, 0}, {0, 0}}},
     0,
     0,
     false,
     false,
     30,
     20,
     {{{0, 0}, {15, 20}}, {{30, 10}, {30, 20}}}},
    {"empty column with margins",
     3,
     1,
     {{{5, 7}}, {{0, 0}}, {{6, 7}}},
     4,
     2,
     true,
     true,
     4 + 5 + 4 + 0 + 4 + 6 + 4,
     2 + 7 + 2,
     {{{4, 2}}, {{13, 2}}, {{17, 2}}}},
    {"every cell empty, no spacing",
     2,
     2,
     {{{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}},
     0,
     3,
     false,
     true,
     0,
     9,
     {{{0, 3}, {0, 3}}, {{0, 3}, {0, 3}}}},
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, Positions) {
  const LayoutCase& c = GetParam();
  TileGrid grid;
  ASSERT_TRUE(grid.Allocate(c.columns, c.rows));
  for (int col = 0; col < c.columns; ++col)
    for (int row = 0; row < c.rows; ++row) {
      TileCell& cell = grid.at(col, row);
      std::tie(cell.width, cell.height) = c.sizes[col][row];
    }
  EXPECT_EQ(grid.LayoutColumns(c.gapX, c.marginsX), c.W);
  EXPECT_EQ(grid.LayoutRows(c.gapY, c.marginsY), c.H);
  for (int col = 0; col < c.columns; ++col)
    for (int row = 0; row < c.rows; ++row) {
      if (c.sizes[col][row].first == 0) continue;  // an empty cell's position is never used
      EXPECT_EQ(std::make_pair(grid.at(col, row).left, grid.at(col, row).top),
                c.positions[col][row])
          << "cell " << col << "," << row;
    }
}

INSTANTIATE_TEST_SUITE_P(Tiling, Layout, testing::ValuesIn(kLayouts), ByName());

TEST(Tiling, HugeGapsDoNotOverflow) {
  TileGrid grid;
  ASSERT_TRUE(grid.Allocate(3, 1));
  grid.at(0, 0).width = 5;
  EXPECT_GT(grid.LayoutColumns(UINT64_MAX / 2, true), INT32_MAX);
  // Without margins a single column's gap is never counted, however large.
  TileGrid single;
  ASSERT_TRUE(single.Allocate(1, 1));
  single.at(0, 0).width = 5;
  EXPECT_EQ(single.LayoutColumns(UINT64_MAX / 2, false), 5);
}

TEST(Tiling, CopyAndFill) {
  // Two cells side by side with a gap; the right child grew between the sizing and the copy and
  // is clipped to its cell.
  TileGrid grid;
  ASSERT_TRUE(grid.Allocate(2, 1));
  const char* name = "child";
  TileCell& a = grid.at(0, 0);
  TileCell& b = grid.at(1, 0);
  a.path = b.path = name;
  a.width = 2, a.height = 1;
  b.width = 2, b.height = 2;
  const std::int64_t W = grid.LayoutColumns(1, true), H = grid.LayoutRows(1, true);
  ASSERT_EQ(W, 7);
  ASSERT_EQ(H, 4);
  GrayImage parent;
  ASSERT_TRUE(parent.Allocate(7, 4));
  EXPECT_EQ(TileGrid::CopyChild(parent, a, MakeImage(2, 1, [](int x, int) { return 10 + x; })),
            11u);
  EXPECT_EQ(
      TileGrid::CopyChild(parent, b, MakeImage(3, 3, [](int x, int y) { return 20 + x + 3 * y; })),
      24u);
  grid.FillUncovered(parent, 9);
  const GrayImage expected = MakeImage(7, 4, [](int x, int y) {
    const int rows[4][7] = {{9, 9, 9, 9, 9, 9, 9},
                            {9, 10, 11, 9, 20, 21, 9},
                            {9, 9, 9, 9, 23, 24, 9},
                            {9, 9, 9, 9, 9, 9, 9}};
    return rows[y][x];
  });
  EXPECT_TRUE(SameSamples(parent, expected));
}

TEST(Tiling, SampleDepth) {
  const std::pair<unsigned, int> cases[] = {{0, 1},   {1, 1},    {2, 2},    {3, 2},
                                            {4, 4},   {15, 4},   {16, 8},   {200, 8},
                                            {255, 8}, {256, 16}, {300, 16}, {65535, 16}};
  for (const auto& [maximum, bits] : cases) EXPECT_EQ(SampleDepth(maximum), bits) << maximum;
}

}  // namespace
