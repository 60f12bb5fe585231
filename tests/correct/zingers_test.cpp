// Zinger removal: a bright sample of one frame takes its 3 x 3 median; a bright feature that the
// frames either side share, a sample below the threshold, and anything in a frame without a
// threshold crossing stay as they are.
#include <gtest/gtest.h>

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

}  // namespace
