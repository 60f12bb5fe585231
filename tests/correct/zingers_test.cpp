// Zinger removal: a bright sample of one frame takes its 3 x 3 median; a bright feature that the
// frames either side share, a sample below the threshold, and anything in a frame without a
// threshold crossing stay as they are; bands of rows give the whole frame's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "correct.h"

namespace {

TEST(Zingers, OneFrameHitsGoFeaturesStay) {
  const int W = 6, R = 5;
  struct Case {
    const char* what;
    int row, column;
    float value;        // put at (row, column) of the middle frame
    bool inNeighbours;  // the frames before and after have it too
    bool first;         // no frame before (the scan's first frame)
    long replaced;
  };
  const Case cases[] = {
      {"hit inside", 2, 3, 300, false, false, 1},
      {"hit in a corner", 0, 0, 300, false, false, 1},
      {"hit on the last row and column", 4, 5, 300, false, false, 1},
      {"hit in the first frame", 1, 1, 300, false, true, 1},
      {"below the threshold", 2, 3, 115, false, false, 0},
      {"bright feature of the sample", 2, 3, 300, true, false, 0},
      {"dark sample", 2, 3, 10, false, false, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> before(W * R, 100), frame(W * R, 100), after(W * R, 100);
    for (int i = 0; i < W * R; ++i) frame[i] += static_cast<float>(i % 3);  // a little texture
    const std::vector<float> plain = frame;
    const int at = c.row * W + c.column;
    frame[at] = c.value;
    if (c.inNeighbours) before[at] = after[at] = c.value;
    const long n = RemoveZingers(0.2, W, R, c.first ? nullptr : before.data(), after.data(),
                                 frame.data());
    EXPECT_EQ(n, c.replaced) << c.what;
    for (int i = 0; i < W * R; ++i) {
      if (i != at) {
        EXPECT_EQ(frame[i], plain[i]) << c.what << ", sample " << i;
      } else if (c.replaced) {
        EXPECT_GE(frame[i], 100.0f) << c.what;
        EXPECT_LE(frame[i], 102.0f) << c.what;
      } else {
        EXPECT_EQ(frame[i], c.value) << c.what;
      }
    }
  }
}

// A frame in bands of rows, each with the frame's row above and below it: the band's own rows
// come out as in the whole frame and count there alone; the rows around it are left as read.
TEST(Zingers, BandsWithTheirNeighbourRowsGiveTheWholeFrame) {
  const int W = 7, R = 9;
  std::vector<float> before(W * R, 100), frame(W * R, 100), after(W * R, 100);
  for (int i = 0; i < W * R; ++i) frame[i] += static_cast<float>(i % 5);
  // Hits on band edges (rows 2, 3, 5 and 6 for bands of 3), in the first and last rows, and
  // two beside each other.
  for (int at : {0 * W + 2, 2 * W + 1, 3 * W + 4, 5 * W + 6, 6 * W + 0, 8 * W + 3, 4 * W + 3,
                 4 * W + 4})
    frame[at] = 400;
  std::vector<float> whole = frame;
  const long all = RemoveZingers(0.2, W, R, before.data(), after.data(), whole.data());
  ASSERT_EQ(all, 8);
  for (int band = 1; band <= 4; ++band) {
    long sum = 0;
    for (int r = 0; r < R; r += band) {
      const int b = std::min(band, R - r), above = r > 0 ? 1 : 0, below = r + b < R ? 1 : 0;
      const auto from = static_cast<std::ptrdiff_t>(r - above) * W;
      const auto to = static_cast<std::ptrdiff_t>(r + b + below) * W;
      std::vector<float> part(frame.begin() + from, frame.begin() + to);
      sum += RemoveZingers(0.2, W, above + b + below, above, above + b, before.data() + from,
                           after.data() + from, part.data());
      for (std::ptrdiff_t i = 0; i < to - from; ++i) {
        const bool own = i >= above * W && i < (above + b) * W;
        EXPECT_EQ(part[static_cast<std::size_t>(i)],
                  own ? whole[static_cast<std::size_t>(from + i)] : frame[static_cast<std::size_t>(from + i)])
            << "bands of " << band << ", row " << r << ", sample " << i;
      }
    }
    EXPECT_EQ(sum, all) << "bands of " << band;
  }
}

}  // namespace
