// dravik_prep on frames wide enough to be corrected and stored a band of rows at a time, by two
// workers: every output file holds, bit for bit, the whole-frame correction of the library
// (FrameMean, MakeCorrection, CorrectFrame) on the frames as read, with the flats' weight of
// each frame, for strips stored plain and
// compressed in strips of a few rows, with kept rows that start inside a band.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "correct.h"
#include "frames.h"
#include "rif_f.h"
#include "test_util.h"

using testutil::Bin;
using testutil::RunResult;
using testutil::Shell;
using testutil::TempDir;

namespace {

// The mean of every frame of src over rows r0 .. r0 + rows - 1, as prep takes it.
std::vector<float> Mean(const std::string& src, int r0, int rows, FrameRole role) {
  std::string error;
  std::unique_ptr<FrameSource> s = OpenFrames(src, role, &error);
  EXPECT_TRUE(s) << error;
  if (!s) return {};
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(s->width());
  FrameMean mean(n);
  std::vector<float> frame(n);
  for (long k = 0; k < s->frames(); ++k) {
    EXPECT_TRUE(s->Read(k, r0, rows, frame.data(), &error)) << error;
    mean.Add(frame.data());
  }
  return mean.Mean();
}

TEST(PrepBands, WideFramesGiveTheWholeFrameCorrectionBitForBit) {
  TempDir d;
  constexpr int kWidth = 2048, kHeight = 75, r0 = 3, r1 = 71;
  const RunResult made = testutil::Run(
      Bin("ctphantom"), {d / "scan", "--width", std::to_string(kWidth), "--height",
                         std::to_string(kHeight), "--views", "4", "--gain", "0.02",
                         "--dark-offset", "300", "--noise", "--flats", d / "cal", "--flat-count",
                         "2"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The same frames in one file, LZW-compressed in strips of 5 rows: bands then start at
  // multiples of 5 rows.
  ASSERT_EQ(Shell("tiffcp -c lzw -r 5 " + d / "scan" + "/*.tif " + d / "lzw.tif"), 0);
  const int rows = r1 - r0;
  const std::string range = std::to_string(r0) + ":" + std::to_string(r1);
  Correction c;
  ASSERT_EQ(MakeCorrection(kWidth, rows, Mean(d / "cal/dark", r0, rows, FrameRole::Darks),
                           Mean(d / "cal/flat", r0, rows, FrameRole::Flats),
                           Mean(d / "cal/flat-after", r0, rows, FrameRole::Flats), nullptr, &c),
            "");
  for (const std::string form : {"scan", "lzw.tif"}) {
    SCOPED_TRACE(form);
    const std::string out = d / ("out-" + form);
    const RunResult r = testutil::Run(Bin("dravik_prep"), {"--dark", d / "cal/dark", "--flat",
                                                           d / "cal/flat", "--flat-after",
                                                           d / "cal/flat-after", "--rows", range,
                                                           d / form, out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string error;
    std::unique_ptr<FrameSource> s = OpenFrames(d / form, FrameRole::Projections, &error);
    ASSERT_TRUE(s) << error;
    ASSERT_EQ(s->frames(), 5);
    std::vector<float> frame(static_cast<std::size_t>(rows) * kWidth);
    for (long k = 0; k < s->frames(); ++k) {
      ASSERT_TRUE(s->Read(k, r0, rows, frame.data(), &error)) << error;
      CorrectFrame(c, static_cast<double>(k) / 4.0, frame.data());
      int w = 0, h = 0;
      FloatImage img;
      const std::string path = out + "/p000" + std::to_string(k) + ".tif";
      ReadImageFile_Float(path.c_str(), &w, &h, &img, nullptr);
      ASSERT_EQ(w, kWidth);
      ASSERT_EQ(h, rows);
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(std::memcmp(img[y], frame.data() + static_cast<std::size_t>(y) * kWidth,
                              kWidth * sizeof(float)),
                  0)
            << path << " row " << y;
    }
  }
}

// A copy of a TIFF source (the second worker's) reads what the source reads, also when bands of
// two frames in different files come in turn, from plain strips and from LZW strips of 5 rows;
// it refuses a file replaced since the source was indexed, as the source does.
TEST(PrepBands, CopyOfSourceReadsBandsOfFramesInTurn) {
  TempDir d;
  constexpr int kWidth = 96, kHeight = 40, kBand = 10;
  const RunResult made = testutil::Run(
      Bin("ctphantom"), {d / "scan", "--width", std::to_string(kWidth), "--height",
                         std::to_string(kHeight), "--views", "3", "--noise"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(Shell("tiffcp -c lzw -r 5 " + d / "scan" + "/*.tif " + d / "lzw.tif"), 0);
  for (const std::string form : {"scan", "lzw.tif"}) {
    SCOPED_TRACE(form);
    std::string error;
    std::unique_ptr<FrameSource> s = OpenFrames(d / form, FrameRole::Projections, &error);
    ASSERT_TRUE(s) << error;
    std::unique_ptr<FrameSource> copy = s->Copy();
    ASSERT_TRUE(copy);
    ASSERT_EQ(copy->frames(), s->frames());
    ASSERT_EQ(copy->width(), kWidth);
    ASSERT_EQ(copy->height(), kHeight);
    ASSERT_EQ(copy->RowBlock(), s->RowBlock());
    const std::size_t frame = static_cast<std::size_t>(kWidth) * kHeight;
    std::vector<float> whole(frame * static_cast<std::size_t>(s->frames()));
    for (long k = 0; k < s->frames(); ++k)
      ASSERT_TRUE(s->Read(k, 0, kHeight, whole.data() + static_cast<std::size_t>(k) * frame, &error))
          << error;
    // Frames 0 and 2, then 1 and 3, band by band in turn, from the copy.
    std::vector<float> band(static_cast<std::size_t>(kBand) * kWidth);
    for (long k0 : {0L, 1L})
      for (int r = 0; r < kHeight; r += kBand)
        for (long k : {k0, k0 + 2}) {
          ASSERT_TRUE(copy->Read(k, r, kBand, band.data(), &error)) << error;
          ASSERT_EQ(std::memcmp(band.data(),
                                whole.data() + static_cast<std::size_t>(k) * frame +
                                    static_cast<std::size_t>(r) * kWidth,
                                band.size() * sizeof(float)),
                    0)
              << "frame " << k << " row " << r;
        }
  }
  // A copy holds the files as they were indexed: one replaced since is refused when read.
  std::string error;
  std::unique_ptr<FrameSource> s = OpenFrames(d / "scan", FrameRole::Projections, &error);
  ASSERT_TRUE(s) << error;
  std::unique_ptr<FrameSource> copy = s->Copy();
  ASSERT_TRUE(copy);
  ASSERT_EQ(Shell("cp " + d / "scan/p0000.tif" + " " + d / "other.tif" + " && mv " +
                  d / "other.tif" + " " + d / "scan/p0001.tif"),
            0);
  std::vector<float> band(static_cast<std::size_t>(kBand) * kWidth);
  EXPECT_FALSE(copy->Read(1, 0, kBand, band.data(), &error));
  EXPECT_NE(error.find("changed while being read"), std::string::npos) << error;
}

}  // namespace
