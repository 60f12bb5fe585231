// HIS frames: the runs of headers walked once to index every frame's pixel data, then frames
// read by offset. Types 1, 2 and 3 (8-, 16- and 32-bit unsigned pixels) hold detector frames.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "frames_detail.h"
#include "his_walk.h"

namespace {

// OpenHisFrames checks each header in the file and gathers the byte offset of every frame's
// pixels; HisFrames then seeks from those offsets and converts the stored pixels to floats. The
// open file passes from the opener to the source, which closes it when destroyed. Calls to Read
// share one file position and one scratch buffer, so one source must not be read by two threads at
// once.
class HisFrames : public FrameSource {
 public:
  HisFrames(std::FILE* f, std::string path, int width, int height, unsigned bytes,
            std::vector<long long> offsets)
      : file_(f), path_(std::move(path)), bytes_(bytes), offsets_(std::move(offsets)) {
    width_ = width;
    height_ = height;
    frames_ = static_cast<long>(offsets_.size());
    identity_ = FileIdentity(fileno(f));
  }
  ~HisFrames() override { std::fclose(file_); }

  bool Read(long k, int r0, int n, float* out, std::string* error) override {
    const std::size_t count = static_cast<std::size_t>(n) * width_;
    buffer_.resize(count * bytes_);
    // Widened before multiplying, so large files do not overflow an int. With width 100, 2-byte
    // pixels and r0 = 3, the read starts 600 bytes into the frame.
    const long long at = offsets_[k] + static_cast<long long>(r0) * width_ * bytes_;
    if (fseeko(file_, at, SEEK_SET) != 0 ||
        std::fread(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      *error = path_ + " : frame " + std::to_string(k) + " not read";
      return false;
    }
    // Pixels are assembled from little-endian bytes. A float holds integers exactly only up to
    // 2^24, so a 32-bit pixel of 16777217 comes out as 16777216.
    const std::uint8_t* b = buffer_.data();
    if (bytes_ == 1)
      for (std::size_t i = 0; i < count; ++i) out[i] = b[i];
    else if (bytes_ == 2)
      for (std::size_t i = 0; i < count; ++i) out[i] = GetLE16(b + 2 * i);
    else
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(GetLE32(b + 4 * i));
    return true;
  }

 private:
  std::FILE* file_;
  std::string path_;
  unsigned bytes_;
  std::vector<long long> offsets_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<FrameSource> OpenHisFrames(const std::string& path, long first, long last,
                                           std::string* error) {
  auto fail = [&](const std::string& message) -> std::unique_ptr<FrameSource> {
    *error = path + " : " + message;
    return nullptr;
  };
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("file not found");
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    return fail("not a regular file");
  }
  const long long size = st.st_size;
  std::vector<long long> offsets;
  int width = 0, height = 0;
  unsigned bytes = 0;
  std::uint32_t framesLeft = 0;
  // Starts non-zero so that the loop is entered while framesLeft is still 0.
  std::uint16_t runFlag = 1;
  long long at = 0;
  std::string message;
  // The walk of the listers: runs of frame_count frames, another run while next_run is set.
  while (message.empty() && at < size && !(framesLeft == 0 && runFlag == 0)) {
    std::uint8_t raw[kHisHeaderBytes];
    if (fseeko(f, at, SEEK_SET) != 0 || std::fread(raw, 1, sizeof raw, f) != sizeof raw ||
        raw[0] != 'I' || raw[1] != 'M') {
      message = "header read error at frame " + std::to_string(offsets.size());
      break;
    }
    const HisHeader h = DecodeHisHeader(raw);
    const unsigned bits = BitsPerPixel(h.file_type);
    if (h.comment_length < 0 || h.width <= 0 || h.height <= 0) {
      message = "bad header at frame " + std::to_string(offsets.size());
    } else if (bits != 8 && bits != 16 && bits != 32) {
      message = "frame " + std::to_string(offsets.size()) + " is not of type 1, 2 or 3";
    } else if (!offsets.empty() && (h.width != width || h.height != height || bits / 8 != bytes)) {
      message = "frame " + std::to_string(offsets.size()) + " differs in size or type";
    } else {
      // Every frame after the first has matched these values already, so one width, height and
      // pixel size serve all offsets.
      width = h.width;
      height = h.height;
      bytes = bits / 8;
      const long long data = at + 64 + h.comment_length;
      const long long end = data + static_cast<long long>(FrameBytes(h, bits));
      if (end > size) {
        message = "frame " + std::to_string(offsets.size()) + " cut short";
      } else {
        offsets.push_back(data);
        at = end;
        // Only the first header of a run sets the count and the flag. A frame_count of 3 leaves 2
        // after this frame; at 0 the next header opens a new run if the flag is set.
        if (framesLeft == 0) {
          framesLeft = h.frame_count;
          runFlag = h.next_run;
        }
        --framesLeft;
      }
    }
  }
  // A frame_count of 0 wraps to 0xFFFFFFFF at the decrement, so the walk goes on to the end of the
  // file; the upper bound keeps that case from being reported as missing frames.
  if (message.empty() && framesLeft != 0 && framesLeft < 0x80000000u && at >= size)
    message = "file ends before the frames its header counts";
  if (message.empty() && offsets.empty()) message = "no frames";
  if (message.empty() && last >= 0 && last >= static_cast<long>(offsets.size()))
    message = "frame range beyond the " + std::to_string(offsets.size()) + " frames of the file";
  if (!message.empty()) {
    std::fclose(f);
    return fail(message);
  }
  // A negative last keeps every frame. A range of 2 to 4 keeps three offsets, which Read then
  // numbers 0 to 2.
  if (last >= 0)
    offsets = std::vector<long long>(offsets.begin() + first, offsets.begin() + last + 1);
  return std::make_unique<HisFrames>(f, path, width, height, bytes, std::move(offsets));
}
