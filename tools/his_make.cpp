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

namespace {

constexpr char kUsage[] = "usage : his_make OUT_FILE [FRAME ...]";
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kBlockBytes = 64 * 1024;

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

struct Frame {
  std::string id = "IM";
  long width = 0, height = 0, type = 2, comment = 0;
  long long count = -1;  // -1: not given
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

Frame ParseFrame(const std::string& spec) {
  Frame f;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(start, comma - start);
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    const std::string key = item.substr(0, eq);
    const std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    // 16-bit header fields accept signed and unsigned spellings, so odd headers can be made.
    if (key == "w") f.width = ParseInt(val, -32768, 65535, item);
    else if (key == "h") f.height = ParseInt(val, -32768, 65535, item);
    else if (key == "type") f.type = ParseInt(val, -32768, 65535, item);
    else if (key == "comment") f.comment = ParseInt(val, -32768, 65535, item);
    else if (key == "count") f.count = ParseInt(val, 0, 4294967295LL, item);
    else if (key == "next") f.next = ParseInt(val, 0, 65535, item);
    else if (key == "bytes") f.bytes = ParseInt(val, 0, (1LL << 48), item);
    else if (key == "sparse") f.sparse = ParseInt(val, 0, 1, item) != 0;
    else if (key == "repeat") f.repeat = ParseInt(val, 0, 1LL << 32, item);
    else if (key == "id" && val.size() == 2) f.id = val;
    else if (key == "time") {
      char* end = nullptr;
      f.time = std::strtod(val.c_str(), &end);
      if (val.empty() || *end != '\0') Fail("his_make : bad setting \"" + item + "\".");
    } else if (key == "pixels") {
      f.pixels.clear();
      std::size_t p = 0;
      while (p <= val.size()) {
        std::size_t colon = val.find(':', p);
        if (colon == std::string::npos) colon = val.size();
        f.pixels.push_back(static_cast<std::uint32_t>(
            ParseInt(val.substr(p, colon - p), 0, 4294967295LL, item)));
        p = colon + 1;
      }
    } else {
      Fail("his_make : bad setting \"" + item + "\".");
    }
  }
  return f;
}

unsigned BitsOf(long type) {
  switch (static_cast<std::int16_t>(type)) {
    case 1: return 8;
    case 2: return 16;
    case 3: return 32;
    case 6: return 12;
    case 11: return 24;
    case 12: return 48;
    case 13: return 96;
    case 14: return 36;
    default: return 0;
  }
}

// Full pixel data size; 0 where the header gives no size (unknown type, negative sides).
std::uint64_t DataBytes(const Frame& f) {
  const auto w = static_cast<std::int16_t>(f.width), h = static_cast<std::int16_t>(f.height);
  if (w < 0 || h < 0) return 0;
  return (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * BitsOf(f.type) + 7) / 8;
}

void Put(std::uint8_t* at, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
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
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::string path_;
  std::unique_ptr<std::FILE, Closer> owned_;
  std::FILE* file_ = nullptr;
  std::uint64_t end_ = 0;
  bool holed_ = false;
};

void WriteFrame(Output& out, const Frame& f, std::uint32_t count) {
  std::uint8_t header[kHeaderBytes] = {};
  header[0] = static_cast<std::uint8_t>(f.id[0]);
  header[1] = static_cast<std::uint8_t>(f.id[1]);
  Put(header + 2, static_cast<std::uint16_t>(f.comment), 2);
  Put(header + 4, static_cast<std::uint16_t>(f.width), 2);
  Put(header + 6, static_cast<std::uint16_t>(f.height), 2);
  Put(header + 12, static_cast<std::uint16_t>(f.type), 2);
  Put(header + 14, count, 4);
  Put(header + 18, static_cast<std::uint16_t>(f.next), 2);
  Put(header + 22, std::bit_cast<std::uint64_t>(f.time), 8);
  out.Write(header, sizeof header);

  const auto comment_bytes = static_cast<std::int16_t>(f.comment);
  if (comment_bytes > 0) {
    static const char kFiller[] = "frame comment ";
    std::string text;
    while (text.size() < static_cast<std::size_t>(comment_bytes)) text += kFiller;
    out.Write(text.data(), static_cast<std::size_t>(comment_bytes));
  }

  std::uint64_t left = f.bytes >= 0 ? static_cast<std::uint64_t>(f.bytes) : DataBytes(f);
  if (f.sparse) {
    out.Hole(left);
    return;
  }
  // One pattern of the pixel values, repeated to fill a block of whole patterns.
  const unsigned bits = BitsOf(f.type);
  const int pixel = bits == 8 || bits == 16 || bits == 32 ? static_cast<int>(bits / 8) : 1;
  std::vector<std::uint8_t> pattern(f.pixels.size() * pixel);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) Put(&pattern[i * pixel], f.pixels[i], pixel);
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
      if (f.count >= 0) count = static_cast<std::uint32_t>(f.count);
      else if (first) count = static_cast<std::uint32_t>(total);
      WriteFrame(out, f, count);
      first = false;
    }
  }
  out.Close();
  return 0;
}
