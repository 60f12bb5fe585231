#include "his_walk.h"

#include <sys/types.h>
#include <algorithm>
#include <bit>
#include <cinttypes>

#include "cli.h"
#include "error.h"

namespace {

// Pixel data and discarded bytes pass through this many bytes at a time; a multiple of every
// pixel size, and small enough that a 16-bit chunk sum fits in 32 bits.
constexpr std::size_t kChunkBytes = 128 * 1024;

std::uint64_t GetLE64(const std::uint8_t* b) {
  return static_cast<std::uint64_t>(GetLE32(b)) |
         (static_cast<std::uint64_t>(GetLE32(b + 4)) << 32);
}

const char* CheckedArgument(int argc, char** argv, const char* usage) {
  HelpOrVersion(argc, argv, usage);
  if (argc != 2) Error(usage);
  return argv[1];
}

}  // namespace

HisHeader DecodeHisHeader(const std::uint8_t (&b)[kHisHeaderBytes]) {
  HisHeader h;
  h.id[0] = static_cast<char>(b[0]);
  h.id[1] = static_cast<char>(b[1]);
  h.comment_length = static_cast<std::int16_t>(GetLE16(b + 2));
  h.width = static_cast<std::int16_t>(GetLE16(b + 4));
  h.height = static_cast<std::int16_t>(GetLE16(b + 6));
  h.file_type = static_cast<std::int16_t>(GetLE16(b + 12));
  h.frame_count = GetLE32(b + 14);
  h.next_run = GetLE16(b + 18);
  h.time_stamp = std::bit_cast<double>(GetLE64(b + 22));
  return h;
}

unsigned BitsPerPixel(std::int16_t file_type) {
  switch (file_type) {
    case 1:
      return 8;
    case 2:
      return 16;
    case 3:
      return 32;
    case 6:
      return 12;
    case 11:
      return 24;
    case 12:
      return 48;
    case 13:
      return 96;
    case 14:
      return 36;
    default:
      return 0;
  }
}

std::uint64_t FrameBytes(const HisHeader& header, unsigned bits_per_pixel) {
  const std::uint64_t bits = static_cast<std::uint64_t>(header.width) *
                             static_cast<std::uint64_t>(header.height) * bits_per_pixel;
  return (bits + 7) / 8;
}

HisStream::HisStream(const char* argument) {
  if (argument[0] == '-') {
    file_ = stdin;
  } else {
    owned_.reset(std::fopen(argument, "rb"));
    if (!owned_) Error("file not found.");
    file_ = owned_.get();
  }
  // Unbuffered: a header is one read and a move past the data one seek, and pixel data is
  // read in whole chunks straight into the walk's buffer.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

void HisStream::Skip(std::uint64_t bytes, std::vector<std::uint8_t>& scratch) {
  if (owned_) {
    if (bytes == 0) return;
    // 64-bit offset: a frame's comment and data may together pass 2 GiB. A seek beyond the
    // end is no error; the next header read tells.
    if (fseeko(file_, static_cast<off_t>(bytes), SEEK_CUR) == 0) return;
    // A path naming a pipe cannot seek: its bytes are read and dropped as on the standard input.
  }
  while (bytes > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(bytes, scratch.size()));
    const std::size_t got = Read(scratch.data(), want);
    if (got < want) return;  // input cut short: end of input is now flagged
    bytes -= got;
  }
}

HisWalk::HisWalk(int argc, char** argv, const char* usage)
    : stream_(CheckedArgument(argc, argv, usage)), buffer_(kChunkBytes) {
  LineBufferedOutput();
}

bool HisWalk::NextFrame() {
  if (stream_.AtEnd()) return false;
  if (frames_left_ == 0 && run_flag_ == 0) return false;
  std::uint8_t bytes[kHisHeaderBytes];
  if (stream_.Read(bytes, sizeof bytes) < sizeof bytes || bytes[0] != 'I' || bytes[1] != 'M')
    Error("header read error.");
  header_ = DecodeHisHeader(bytes);
  // Negative sizes would walk backwards on a file and cannot be honoured on the standard input.
  if (header_.comment_length < 0 || header_.width < 0 || header_.height < 0)
    Error("header read error.");
  return true;
}

unsigned HisWalk::CheckType() const {
  const unsigned bits = BitsPerPixel(header_.file_type);
  if (bits == 0) Error("unkonown file type.");
  return bits;
}

void HisWalk::SkipFrame() {
  const std::uint64_t skip =
      static_cast<std::uint64_t>(header_.comment_length) + FrameBytes(header_, CheckType());
  byte_total_ += kHisHeaderBytes + skip;
  stream_.Skip(skip, buffer_);
}

void HisWalk::TallyFrame(PixelTally& tally) {
  const unsigned bits = CheckType();
  stream_.Skip(static_cast<std::uint64_t>(header_.comment_length), buffer_);
  const std::uint64_t frame_bytes = FrameBytes(header_, bits);
  byte_total_ += kHisHeaderBytes + static_cast<std::uint64_t>(header_.comment_length) + frame_bytes;
  std::printf("%" PRIu32 "\t%hd\t%hd\t%hd", frames_, header_.width, header_.height,
              header_.file_type);
  if (header_.file_type < 1 || header_.file_type > 3) {
    stream_.Skip(frame_bytes, buffer_);
    std::printf("\n");
    return;
  }
  const unsigned pixel = bits / 8;
  cut_short_ = false;
  tally.Start(pixel, frame_bytes);
  for (std::uint64_t left = frame_bytes; left > 0;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
    const std::size_t got = stream_.Read(buffer_.data(), want);
    // A pixel cut off by the end of input is left out, like the pixels after it.
    tally.Add(buffer_.data(), got - got % pixel);
    if (got < want) {
      cut_short_ = true;
      break;
    }
    left -= got;
  }
  tally.PrintEnd(header_);
}

void HisWalk::EndFrame() {
  if (frames_left_ == 0) {
    frames_left_ = header_.frame_count;
    run_flag_ = header_.next_run;
  }
  --frames_left_;  // a count of 0 wraps: the run lasts until the input gives out
  ++frames_;
}

int ListPixels(int argc, char** argv, const char* usage, PixelTally& tally) {
  HisWalk walk(argc, argv, usage);
  int status = 0;
  while (walk.NextFrame()) {
    walk.TallyFrame(tally);
    if (walk.cut_short() && tally.NeedsWholeFrames()) {
      std::fflush(stdout);  // the frame's line first
      std::fprintf(stderr, "frame %" PRIu32 " cut short.\n", walk.frames());
      status = 1;
    }
    walk.EndFrame();
  }
  PrintCountAndTotal(walk.frames(), walk.byte_total());
  CheckOutput();
  return status;
}

void PrintCountAndTotal(std::uint32_t count, std::uint64_t byte_total) {
  std::fprintf(stderr, "%" PRIu32 "\t%" PRIu64 "\n", count, byte_total);
}
