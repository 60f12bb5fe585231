// his_walk: the frame walk over a HIS file shared by the five orlith listers.
//
// A HIS file is a plain run of frames, each a 64-byte header, a comment and the pixel data. The
// walk reads one header at a time and either moves past the comment and data or hands the pixel
// data to a tally in chunks of a fixed buffer, so memory stays constant for frames of any size.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "file_bytes.h"

inline constexpr std::size_t kHisHeaderBytes = 64;

// Little-endian values taken from bytes, on any host (a plain load where the host is
// little-endian, which also lets the pixel loops vectorise).
inline std::uint16_t GetLE16(const std::uint8_t* b) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint16_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
  } else {
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  }
}

inline std::uint32_t GetLE32(const std::uint8_t* b) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint32_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
  } else {
    return static_cast<std::uint32_t>(GetLE16(b)) |
           (static_cast<std::uint32_t>(GetLE16(b + 2)) << 16);
  }
}

// The fields of a frame header that the listers use, assembled from the little-endian bytes.
struct HisHeader {
  char id[2];
  std::int16_t comment_length;
  std::int16_t width;
  std::int16_t height;
  std::int16_t file_type;
  std::uint32_t frame_count;  // frames in the run this header opens
  std::uint16_t next_run;     // nonzero: another run follows this one
  double time_stamp;
};

HisHeader DecodeHisHeader(const std::uint8_t (&bytes)[kHisHeaderBytes]);

// Bits per pixel of a file type, 0 for a code the listers do not know.
unsigned BitsPerPixel(std::int16_t file_type);

// Pixel bits of the whole frame rounded up to whole bytes (no row padding). Headers with a
// negative width or height never reach this (they are refused when read).
std::uint64_t FrameBytes(const HisHeader& header, unsigned bits_per_pixel);

// The input of a walk: a file opened by path, or the standard input, consumed as a byte stream.
class HisStream {
 public:
  // An argument beginning with "-" selects the standard input; otherwise the path is opened,
  // and a failure ends the program with "file not found.".
  explicit HisStream(const char* argument);
  bool AtEnd() const { return std::feof(file_) != 0; }
  std::size_t Read(void* into, std::size_t bytes) { return std::fread(into, 1, bytes, file_); }
  // Moves past bytes: a relative seek on a file, reading and discarding on the standard input
  // (stopping early when the input gives out, which leaves the end-of-file indicator set).
  void Skip(std::uint64_t bytes, std::vector<std::uint8_t>& scratch);

 private:
  UniqueFile owned_;  // empty for the standard input
  std::FILE* file_;
};

// Receives the pixel data of one frame of type 1, 2 or 3, chunk by chunk, and ends its line.
class PixelTally {
 public:
  virtual ~PixelTally() = default;
  // A new frame with bytes_per_pixel of 1, 2 or 4 and frame_bytes of pixel data.
  virtual void Start(unsigned bytes_per_pixel, std::uint64_t frame_bytes) = 0;
  // Whole pixels only: bytes is a multiple of the pixel size.
  virtual void Add(const std::uint8_t* data, std::size_t bytes) = 0;
  // Prints the rest of the frame's line, newline included.
  virtual void PrintEnd(const HisHeader& header) = 0;
  // True when a frame cut short by the end of input makes its line wrong (a mean over pixels that
  // are missing): the walk then says so on the error stream and the lister ends with status 1.
  virtual bool NeedsWholeFrames() const { return false; }
};

class HisWalk {
 public:
  // Checks the argument count (else stops with usage) and opens the input. The lister's standard
  // output becomes line-buffered: each frame's line leaves as soon as it is complete.
  HisWalk(int argc, char** argv, const char* usage);

  // Reads the next frame's header. False when the walk is over (end of input seen, or the
  // count of the last run used up). Stops with "header read error." on a short or foreign
  // header, and on negative comment length, width or height.
  bool NextFrame();
  const HisHeader& header() const { return header_; }

  // Bits per pixel of the current frame; stops with "unkonown file type." for an unknown code.
  unsigned CheckType() const;

  // Header listers: the frame's type checked, its bytes counted, comment and data skipped.
  void SkipFrame();

  // Pixel listers, in their order: type checked, comment skipped, bytes counted, line head
  // printed; then the data of types 1, 2 and 3 goes to the tally, any other is skipped and
  // the line ends bare. cut_short() then tells whether the input ended inside the pixel data.
  void TallyFrame(PixelTally& tally);
  bool cut_short() const { return cut_short_; }

  // Closes the frame: the first frame of a run loads the run's count and flag.
  void EndFrame();

  std::uint32_t frames() const { return frames_; }
  std::uint64_t byte_total() const { return byte_total_; }

 private:
  HisStream stream_;
  HisHeader header_{};
  std::uint32_t frames_left_ = 0;
  std::uint16_t run_flag_ = 1;  // so that the first header is always read
  std::uint64_t byte_total_ = 0;
  std::uint32_t frames_ = 0;  // frames whose handling is complete
  bool cut_short_ = false;
  std::vector<std::uint8_t> buffer_;
};

// Header listers (orlith, orlith_clock, orlith_remarks): each frame's line, if any, is printed
// before its type is checked; then comment and data are skipped together.
template <class PrintLine>
void WalkHeaders(HisWalk& walk, PrintLine print_line) {
  while (walk.NextFrame()) {
    print_line(walk.header());
    walk.SkipFrame();
    walk.EndFrame();
  }
}

// The whole run of a pixel lister (orlith_avg, orlith_glare): the walk, then its summary, then
// the check of the standard output. Returns the exit status: 1 when the tally needs whole frames
// and one was cut short ("frame <n> cut short." on the error stream after its line), else 0.
int ListPixels(int argc, char** argv, const char* usage, PixelTally& tally);

// The summary line of the four variants: frames counted, then the byte total.
void PrintCountAndTotal(std::uint32_t count, std::uint64_t byte_total);
