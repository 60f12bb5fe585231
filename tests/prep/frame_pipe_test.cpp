// The frame reader's pipe: frames come in order with their rows, a failed read ends the frames
// after those read before it with its message, and a pipe dropped early stops its reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_pipe.h"

namespace {

// Frame k holds 1000 k + row r + column c / 100; frame `bad` can not be read.
class Counting : public FrameSource {
 public:
  Counting(long frames, long bad) : bad_(bad) {
    width_ = 3;
    height_ = 4;
    frames_ = frames;
  }
  bool Read(long k, int r0, int n, float* out, std::string* error) override {
    if (k == bad_) {
      *error = "frame " + std::to_string(k) + " : not read";
      return false;
    }
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < width_; ++c)
        out[r * width_ + c] = static_cast<float>(1000 * k + (r0 + r)) + static_cast<float>(c) / 100;
    return true;
  }

 private:
  long bad_;
};

TEST(FramePipe, FramesInOrderThenTheFailure) {
  struct Case {
    long frames, bad;
    int depth;
  };
  const Case cases[] = {{7, -1, 2}, {7, -1, 3}, {7, 0, 3}, {7, 4, 2}, {1, -1, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("frames " + std::to_string(c.frames) + ", bad " + std::to_string(c.bad));
    Counting source(c.frames, c.bad);
    FramePipe pipe(&source, 1, 2, c.depth);
    const long good = c.bad < 0 ? c.frames : c.bad;
    std::vector<std::vector<float>> held;  // one held back a while, as a storing thread does
    for (long k = 0; k < good; ++k) {
      std::string error;
      std::vector<float> f = pipe.Take(&error);
      ASSERT_EQ(f.size(), 6u);
      EXPECT_EQ(f[0], static_cast<float>(1000 * k + 1));
      EXPECT_EQ(f[5], static_cast<float>(1000 * k + 2) + 0.02f);
      held.push_back(std::move(f));
      if (held.size() > 1) {
        pipe.Give(std::move(held.front()));
        held.erase(held.begin());
      }
    }
    if (c.bad >= 0) {
      std::string error;
      EXPECT_TRUE(pipe.Take(&error).empty());
      EXPECT_EQ(error, "frame " + std::to_string(c.bad) + " : not read");
    }
  }
}

TEST(FramePipe, DroppedEarlyWhileTheReaderWaits) {
  Counting source(50, -1);
  for (int taken : {0, 1, 2}) {
    FramePipe pipe(&source, 0, 4, 2);
    std::string error;
    for (int k = 0; k < taken; ++k) EXPECT_FALSE(pipe.Take(&error).empty());
  }  // no buffer handed back: the reader waits for one (depth 2) and must still stop
}

}  // namespace
