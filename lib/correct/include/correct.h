// correct: flat and dark correction of detector frames into attenuation line integrals.
//
// The dark D is the mean of the dark frames, the flat F of frame v of n the mean of the flats, or
// the line between the means of the flats before (F0) and after (F1) the scan: F0 + w (F1 - F0)
// with w = v / (n - 1). The transmission T = (P - D) / (F - D) becomes the line integral -ln T,
// the value the reconstruction takes as it is when its margins are 0 0 0. Detector pixels whose
// gain F - D is not positive, or far off its row neighbours, are defective: their values are
// filled from the nearest good pixels of the same row. No NaN or infinity leaves this module.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cpu_path.h"
#include "large_buffer.h"

struct Correction {
  int width = 0, rows = 0;              // the block of detector rows corrected
  bool flats = false;                   // without flats the output is P - D, no logarithm
  std::vector<float> dark;              // rows x width; zeros without darks
  std::vector<float> gain0;             // F0 - D
  std::vector<float> gainStep;          // F1 - F0, empty without flats after the scan
  std::vector<std::uint8_t> defective;  // rows x width, 1 for a defective pixel
  long defects = 0;
};

// The correction of rows r0 .. r0 + n - 1 of c's block alone, for frames read in bands of rows.
Correction RowsOf(const Correction& c, int r0, int n);

// Flats taken in groups along the scan (before, between and after the projections): the flat of
// frame k is the line between the groups around it, by their places among the frames.
class FlatDrift {
 public:
  // gain: the group's mean flat minus the mean dark; place: where it was taken among the
  // frames (0 before the first, n - 1 after the last, k - 0.5 between frames k - 1 and k).
  // Groups are added in the order of their places.
  void Add(std::vector<float> gain, double place);
  bool empty() const { return gains_.empty(); }
  std::size_t size() const { return gains_.size(); }
  // Makes c the correction between groups i and i + 1 (gain0 and gainStep) and marks the
  // defective pixels of both in c (FindDefects).
  void FindDefects(std::size_t i, Correction* c) const;
  // The weight of frame k between the groups around it, and c's gains set to those groups
  // when they are not already; true when they were set.
  bool Use(long k, Correction* c, double* w);

 private:
  std::vector<std::vector<float>> gains_;
  std::vector<double> places_;
  std::size_t used_ = static_cast<std::size_t>(-1);
};

// Finds the defective pixels of c's gains (and non-finite darks) and counts them.
void FindDefects(Correction* c);

// Whether the flats lie above the darks by more than the darks' noise: the mean of the gain
// F - D over the detector must exceed three times the spread of the mean dark over its pixels
// (1.4826 times their median absolute deviation). Swapped or identical darks and flats fail.
// gain is F - D, dark is D, both of n pixels.
bool DarksBelowFlats(const std::vector<float>& dark, const std::vector<float>& gain);
// What a calibration whose darks fail that test is told.
inline constexpr const char* kDarksNotDarker = "the darks are not darker than the flats: swapped?";

// Pixels that keep one value in every frame shown: a stuck pixel passes the gain rule when no
// darks are given, since its flat then looks like a bright neighbour. Frames of a real detector
// carry noise in every pixel, so a pixel whose lowest and highest values are equal is stuck;
// noise-free (simulated) frames, where more than 1 % of the pixels never change, mark none.
// The mean of calibration frames (darks, flats), pixel by pixel, summed in double precision so
// that the order and number of frames do not round it.
class FrameMean {
 public:
  explicit FrameMean(std::size_t pixels) : sum_(LargeVector<double>(pixels)) {}
  void Add(const float* frame) {
    for (std::size_t i = 0; i < sum_.size(); ++i) sum_[i] += frame[i];
    ++frames_;
  }
  std::vector<float> Mean() const {
    std::vector<float> mean = LargeVector<float>(sum_.size());
    MeanInto(mean.data());
    return mean;
  }
  // Starts again with no frames, over the first pixels of the sum (at most as many as it was
  // made for): one sum serves the bands of rows of a frame in turn.
  void Restart(std::size_t pixels) {
    sum_.resize(pixels);
    std::fill(sum_.begin(), sum_.end(), 0.0);
    frames_ = 0;
  }
  // The mean into out (as many floats as pixels), part of a larger frame, say.
  void MeanInto(float* out) const {
    for (std::size_t i = 0; i < sum_.size(); ++i)
      out[i] = static_cast<float>(sum_[i] / static_cast<double>(frames_));
  }

 private:
  std::vector<double> sum_;
  long frames_ = 0;
};

class StuckPixels {
 public:
  explicit StuckPixels(std::size_t pixels);
  void Add(const float* frame);
  // Part of a frame read in bands: count pixels from pixel at. A frame counts once, by its part
  // that starts at pixel 0.
  void Add(const float* part, std::size_t at, std::size_t count);
  // Marks the stuck pixels defective in c (before FindDefects counts them); at least three
  // frames are needed. Returns the number marked.
  long Mark(Correction* c) const;

 private:
  std::vector<float> low_, high_;
  long frames_ = 0;
};

// The projections of n that the stuck-pixel test looks at besides the flats: 16 spread over the
// scan, first and last included (all of fewer).
std::vector<long> StuckPixelFrames(long n);

// The correction of frames of rows x width pixels from the means of their calibration frames:
// dark (empty without darks), flat (empty without flats) and after (the flats after the scan,
// empty without). Without darks, stuck (fed with every flat and the projections
// StuckPixelFrames names; null to skip) first marks the pixels that never change. Defects are
// found and counted. Returns the reason when the calibration makes no sense together (darks not
// darker than the flats), else an empty text.
std::string MakeCorrection(int width, int rows, std::vector<float> dark, std::vector<float> flat,
                           std::vector<float> after, const StuckPixels* stuck, Correction* c);

// Corrects one frame in place (rows x width pixel values) into output values. w is the weight
// of the flats after the scan. Returns the number of samples that had to be replaced or
// clamped in this frame (non-finite input, no signal above the dark).
long CorrectFrame(const Correction& c, double w, float* frame);
// The same for rows r0 .. r0 + n - 1 of a frame alone (n rows of width values at rows), as
// CorrectFrame corrects them: a band of rows small enough to stay in the processor's cache.
long CorrectRows(const Correction& c, double w, int r0, int n, float* rows);

// The processor paths of CorrectFrame's row work. Every path does the same float operations in
// the same order (no fused multiply-add), so all give the same bytes; the best one the processor
// has is taken unless one is chosen here (tests compare them). Choosing one it lacks is refused.
using CorrectPath = CpuPath;
bool UseCorrectPath(CorrectPath p);
CorrectPath CorrectPathInUse();

// Natural logarithm of x > 0 (normal floats): at most 3 units in the last place from the C
// library's logf over every positive normal float (measured over all of them; at most 2.85 units
// of the exact value's last place). A plain loop over it vectorises, unlike the library's, and
// each vector path does the same operations, so the bytes do not depend on the processor.
// Always inlined: a copy built for AVX2 must not serve the baseline callers.
[[gnu::always_inline]] inline float LogOf(float x) {
  // x = 2^e m with m in [sqrt(1/2), sqrt(2)); ln m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172.
  // Moving the bits by sqrt(1/2) puts the exponent step at m = sqrt(2), without a branch.
  const std::uint32_t u = std::bit_cast<std::uint32_t>(x) - 0x3F3504F3u;
  const float e = static_cast<float>(static_cast<std::int32_t>(u) >> 23);
  const float m = std::bit_cast<float>((u & 0x7FFFFFu) + 0x3F3504F3u);
  const float s = (m - 1.0f) / (m + 1.0f), s2 = s * s;
  const float p = 2.0f + s2 * (2.0f / 3 + s2 * (2.0f / 5 + s2 * (2.0f / 7 + s2 * (2.0f / 9))));
  return e * 0.693147180559945f + s * p;
}

// Zingers: single bright samples of a direct hit on the detector, in one frame only. A sample of
// frame is one when it exceeds (1 + threshold) times both the median of its 3 x 3 neighbourhood
// in the frame and the same pixel of the frames before and after (null where there is none); it
// takes that median. All frames hold rows x width raw pixel values, and the tests see the values
// as they were read. Returns the number of samples replaced.
long RemoveZingers(double threshold, int width, int rows, const float* before, const float* after,
                   float* frame);
// The same for rows r0 .. r1 - 1 of the block alone: the others (a band's row above and below,
// say) are read as their neighbours, but neither tested, changed nor counted.
long RemoveZingers(double threshold, int width, int rows, int r0, int r1, const float* before,
                   const float* after, float* frame);

// Double flat-field: the mean transmission over all projections M (the sum of exp(-value) over
// frames frames, rows x width), divided by its mean over size columns around each pixel of its
// row, is a second flat F2 that holds the fixed fine pattern the flats missed and averages 1
// over any size columns. Returns ln F2 per pixel, to be added to every output value (T / F2
// before the logarithm); 0 where M is not positive.
std::vector<float> SecondFlat(const std::vector<double>& sum, long frames, int width, int rows,
                              int size);
