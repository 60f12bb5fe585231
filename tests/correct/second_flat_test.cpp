// The double flat-field's second flat: a fixed pattern of one row comes back as its logarithm
// against the mean of the columns around it, for rows of any width, the window never reaching
// past the row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "correct.h"

namespace {

TEST(SecondFlat, APatternComesBackOnRowsOfAnyWidth) {
  for (int width : {1, 2, 3, 5, 16, 22, 23, 64}) {
    SCOPED_TRACE(width);
    // Transmission summed over 4 frames: 1 everywhere, 1.1 in column width / 2.
    std::vector<double> sum(static_cast<std::size_t>(width), 4.0);
    sum[static_cast<std::size_t>(width / 2)] = 4.4;
    const std::vector<float> shift = SecondFlat(sum, 4, width, 1, 23);
    ASSERT_EQ(shift.size(), sum.size());
    // The window: 2h + 1 columns, h at most 11 and the window within the row, moved inward at
    // the row's ends.
    const int h = std::min(11, (width - 1) / 2);
    for (int k = 0; k < width; ++k) {
      const int a = std::clamp(k - h, 0, width - 1 - 2 * h);
      double mean = 0;
      for (int j = a; j <= a + 2 * h; ++j) mean += sum[static_cast<std::size_t>(j)];
      mean /= 2 * h + 1;
      const double want = std::log(sum[static_cast<std::size_t>(k)] / mean);
      EXPECT_NEAR(shift[static_cast<std::size_t>(k)], want, 1e-6) << k;
    }
  }
}

}  // namespace
