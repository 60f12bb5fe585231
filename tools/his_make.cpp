// his_make: writes a HIS file from a list of frame descriptions, for tests, demos and users.
//
//   his_make OUT_FILE [FRAME ...]      (OUT_FILE "-" writes to the standard output)
//
// Each FRAME is a comma-separated list of KEY=VALUE settings (see docs/his_make.md):
//   w=N h=N type=T   width, height and file_type (16-bit; defaults 0, 0, 2)
//   count=N next=N   frame_count and next_run of the header (count defaults to the number of
//                    frames written for the first frame, 0 for the others; next defaults to 0)
//   comment=N        a comment of N bytes      time=X    the time stamp (a double)
//   pixels=V[:V...]  pixel values repeated over the frame (default 0): little-endian 8-, 16-
//                    or 32-bit values for types 1, 2 and 3, single bytes for any other type
//   bytes=N          pixel data bytes actually written (default: the frame's full size)
//   sparse=1         leave the pixel data as a hole in the file (zeros when writing a pipe)
//   id=XY            the two id bytes (default IM)     repeat=N   this frame N times
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "error.h"
#include "file_bytes.h"
#include "his_walk.h"

namespace {

constexpr char kUsage[] = "usage : his_make OUT_FILE [FRAME ...]";
constexpr std::size_t kBlockBytes = 64 * 1024;

[[noreturn]] void Fail(const std::string& message) { Error(message.c_str()); }

struct Frame {
  std::string id = "IM";
  std::int16_t width = 0, height = 0, type = 2, comment = 0;  // as stored in the header
  long long count = -1;                                       // -1: not given
  long next = 0;
  double time = 0;
  std::vector<std::uint32_t> pixels{0};
  long long bytes = -1;  // -1: the frame's full size
  bool sparse = false;
  long long repeat = 1;
};

long long ParseInt(const std::string& text, long long lo, long long hi, const std::string& item) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi)
    Fail("his_make : bad setting \"" + item + "\".");
  return v;
}

// 16-bit header fields accept signed and unsigned spellings, so odd headers can be made.
std::int16_t Short(long long v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    if (end == text.size()) return parts;
    start = end + 1;
  }
}

Frame ParseFrame(const std::string& fields) {
  Frame f;
  for (const std::string& item : Split(fields, ',')) {
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (key == "w")
      f.width = Short(ParseInt(val, -32768, 65535, item));
    else if (key == "h")
      f.height = Short(ParseInt(val, -32768, 65535, item));
    else if (key == "type")
      f.type = Short(ParseInt(val, -32768, 65535, item));
    else if (key == "comment")
      f.comment = Short(ParseInt(val, -32768, 65535, item));
    else if (key == "count")
      f.count = ParseInt(val, 0, 4294967295LL, item);
    else if (key == "next")
      f.next = ParseInt(val, 0, 65535, item);
    else if (key == "bytes")
      f.bytes = ParseInt(val, 0, (1LL << 48), item);
    else if (key == "sparse")
      f.sparse = ParseInt(val, 0, 1, item) != 0;
    else if (key == "repeat")
      f.repeat = ParseInt(val, 0, 1LL << 32, item);
    else if (key == "id" && val.size() == 2)
      f.id = val;
    else if (key == "time") {
      char* end = nullptr;
      f.time = std::strtod(val.c_str(), &end);
      if (val.empty() || *end != '\0') Fail("his_make : bad setting \"" + item + "\".");
    } else if (key == "pixels") {
      f.pixels.clear();
      for (const std::string& v : Split(val, ':'))
        f.pixels.push_back(static_cast<std::uint32_t>(ParseInt(v, 0, 4294967295LL, item)));
    } else {
      Fail("his_make : bad setting \"" + item + "\".");
    }
  }
  return f;
}

// Full pixel data size; 0 where the header gives no size (unknown type, negative sides).
std::uint64_t DataBytes(const Frame& f) {
  if (f.width < 0 || f.height < 0) return 0;
  HisHeader h{};
  h.width = f.width;
  h.height = f.height;
  return FrameBytes(h, BitsPerPixel(f.type));
}

class Output {
 public:
  explicit Output(const std::string& path) : path_(path) {
    if (path == "-") {
      file_ = stdout;
    } else {
      owned_.reset(std::fopen(path.c_str(), "wb"));
      if (!owned_) Failed();
      file_ = owned_.get();
    }
  }

  void Write(const void* data, std::size_t n) {
    if (n && std::fwrite(data, 1, n, file_) != n) Failed();
    end_ += n;
  }

  // A hole on a file; zeros on a stream that cannot seek.
  void Hole(std::uint64_t n) {
    if (owned_ && fseeko(file_, static_cast<off_t>(n), SEEK_CUR) == 0) {
      end_ += n;
      holed_ = true;
      return;
    }
    const std::vector<std::uint8_t> zeros(kBlockBytes, 0);
    for (; n > 0;) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros.size()));
      Write(zeros.data(), k);
      n -= k;
    }
  }

  void Close() {
    if (std::fflush(file_) != 0) Failed();
    // A hole at the very end is made real by setting the file's length.
    if (holed_ && ftruncate(fileno(file_), static_cast<off_t>(end_)) != 0) Failed();
    if (owned_ && std::fclose(owned_.release()) != 0) Failed();
  }

 private:
  [[noreturn]] void Failed() { Fail(path_ + " : file not stored."); }
  std::string path_;
  UniqueFile owned_;
  std::FILE* file_ = nullptr;
  std::uint64_t end_ = 0;
  bool holed_ = false;
};

void WriteFrame(Output& out, const Frame& f, std::uint32_t count) {
  std::uint8_t header[kHisHeaderBytes] = {};
  header[0] = static_cast<std::uint8_t>(f.id[0]);
  header[1] = static_cast<std::uint8_t>(f.id[1]);
  PutLittleEndian(header + 2, static_cast<std::uint16_t>(f.comment), 2);
  PutLittleEndian(header + 4, static_cast<std::uint16_t>(f.width), 2);
  PutLittleEndian(header + 6, static_cast<std::uint16_t>(f.height), 2);
  PutLittleEndian(header + 12, static_cast<std::uint16_t>(f.type), 2);
  PutLittleEndian(header + 14, count, 4);
  PutLittleEndian(header + 18, static_cast<std::uint16_t>(f.next), 2);
  PutLittleEndian(header + 22, std::bit_cast<std::uint64_t>(f.time), 8);
  out.Write(header, sizeof header);

  if (f.comment > 0) {
    static const char kFiller[] = "frame comment ";
    std::string text;
    while (text.size() < static_cast<std::size_t>(f.comment)) text += kFiller;
    out.Write(text.data(), static_cast<std::size_t>(f.comment));
  }

  std::uint64_t left = f.bytes >= 0 ? static_cast<std::uint64_t>(f.bytes) : DataBytes(f);
  if (f.sparse) {
    out.Hole(left);
    return;
  }
  // One pattern of the pixel values, repeated to fill a block of whole patterns.
  const unsigned bits = BitsPerPixel(f.type);
  const int pixel = bits == 8 || bits == 16 || bits == 32 ? static_cast<int>(bits / 8) : 1;
  std::vector<std::uint8_t> pattern(f.pixels.size() * pixel);
  for (std::size_t i = 0; i < f.pixels.size(); ++i)
    PutLittleEndian(&pattern[i * pixel], f.pixels[i], pixel);
  std::vector<std::uint8_t> block;
  while (block.size() < kBlockBytes) block.insert(block.end(), pattern.begin(), pattern.end());
  const std::size_t whole = block.size() - block.size() % pattern.size();
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, whole));
    out.Write(block.data(), n);
    left -= n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  HelpOrVersion(argc, argv, kUsage);
  if (argc < 2) Fail(kUsage);
  std::vector<Frame> frames;
  std::uint64_t total = 0;
  for (int i = 2; i < argc; ++i) {
    frames.push_back(ParseFrame(argv[i]));
    total += static_cast<std::uint64_t>(frames.back().repeat);
  }
  Output out(argv[1]);
  bool first = true;
  for (const Frame& f : frames) {
    for (long long r = 0; r < f.repeat; ++r) {
      std::uint32_t count = 0;
      if (f.count >= 0)
        count = static_cast<std::uint32_t>(f.count);
      else if (first)
        count = static_cast<std::uint32_t>(total);
      WriteFrame(out, f, count);
      first = false;
    }
  }
  out.Close();
  return 0;
}
