#include "rif_core.h"

#include "error.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace rif_core {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
std::unique_ptr<std::FILE, FileCloser> file;
bool bigEndian = false;  // "MM": multi-byte values most significant byte first

constexpr unsigned char Reversed(unsigned i) {
  unsigned r = 0;
  for (int k = 0; k < 8; ++k) r |= ((i >> k) & 1u) << (7 - k);
  return static_cast<unsigned char>(r);
}
template <bool Reverse>
constexpr std::array<unsigned char, 256> MakeTable() {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; ++i) t[i] = Reverse ? Reversed(i) : static_cast<unsigned char>(i);
  return t;
}

void Seek(std::uint32_t offset) { std::fseek(file.get(), static_cast<long>(offset), SEEK_SET); }

// One compressed byte of the current strip, through the fill-order table.
template <const char* TooFew>
int Fetch() {
  if (bytes == 0) Error(TooFew);
  --bytes;
  return byte[GetChar()];
}

}  // namespace

const char* Path = "";
unsigned (*Get2)() = Get2I;
std::uint32_t (*Get4)() = Get4I;
void (*GetBytes)(unsigned char*, std::size_t) = nullptr;
const std::array<unsigned char, 256> bitN = MakeTable<false>();
const std::array<unsigned char, 256> bitR = MakeTable<true>();
const unsigned char* byte = bitN.data();
std::uint32_t bytes = 0;

void Error(const char* message) {
  std::fprintf(stderr, "%s : %s\n", Path, message);
  ExitFailure();
}

void Warning(const char* message) { std::fprintf(stderr, "%s : %s (warning).\n", Path, message); }

int GetChar() {
  int c = getc_unlocked(file.get());
  if (c == EOF) Error("unexpected end of file.");
  return c;
}

unsigned Get2I() {
  unsigned b0 = static_cast<unsigned>(GetChar());
  unsigned b1 = static_cast<unsigned>(GetChar());
  return b0 | b1 << 8;
}
unsigned Get2M() {
  unsigned b0 = static_cast<unsigned>(GetChar());
  unsigned b1 = static_cast<unsigned>(GetChar());
  return b0 << 8 | b1;
}
std::uint32_t Get4I() {
  std::uint32_t lo = Get2I();
  std::uint32_t hi = Get2I();
  return lo | hi << 16;
}
std::uint32_t Get4M() {
  std::uint32_t hi = Get2M();
  std::uint32_t lo = Get2M();
  return hi << 16 | lo;
}

std::uint32_t OpenFile(const char* path) {
  Path = path;
  file.reset(std::fopen(path, "rb"));
  if (!file) Error("file not found.");
  byte = bitN.data();
  int b0 = GetChar();
  bigEndian = b0 == 'M';
  if (b0 == 'I') {
    Get2 = Get2I, Get4 = Get4I;
  } else if (b0 == 'M') {
    Get2 = Get2M, Get4 = Get4M;
  } else {
    Error("bad magic number.");
  }
  if (GetChar() != b0 || Get2() != 42) Error("bad magic number.");
  std::uint32_t ifd = Get4();
  if (ifd == 0) Error("no image file directory.");
  return ifd;
}

void CloseFile() { file.reset(); }

bool FindEntry(std::uint32_t ifd, unsigned tag, unsigned* type, std::uint32_t* count) {
  Seek(ifd);
  for (unsigned n = Get2(); n > 0; --n) {
    if (Get2() == tag) {
      *type = Get2();
      *count = Get4();
      return true;
    }
    std::fseek(file.get(), 10, SEEK_CUR);
  }
  return false;
}

unsigned GetIFD3(std::uint32_t ifd, unsigned tag, unsigned def) {
  unsigned type;
  std::uint32_t count;
  if (FindEntry(ifd, tag, &type, &count) && type == 3 && count == 1) return Get2();
  return def;
}

std::uint32_t GetIFD4(std::uint32_t ifd, unsigned tag, std::uint32_t def) {
  unsigned type;
  std::uint32_t count;
  if (!FindEntry(ifd, tag, &type, &count) || count != 1) return def;
  if (type == 3) return Get2();
  if (type == 4) return Get4();
  return def;
}

std::unique_ptr<std::uint32_t[]> GetStrip(std::uint32_t ifd, unsigned tag, std::uint32_t count,
                                          const char* name) {
  auto fail = [name](const char* form) {
    std::string m = form;
    m.replace(m.find("%s"), 2, name);
    Error(m.c_str());
  };
  // Left uninitialised: a hostile count costs address space only as far as the file has data.
  std::unique_ptr<std::uint32_t[]> a(new (std::nothrow) std::uint32_t[count]);
  if (!a) fail("no allocatable memory for strip %s.");
  unsigned type;
  std::uint32_t n;
  if (!FindEntry(ifd, tag, &type, &n) || (type != 3 && type != 4)) fail("missing strip %s.");
  if (n != count) fail("bad number of strip %s.");
  if (type == 3) {
    if (count > 2) Seek(Get4());
    for (std::uint32_t i = 0; i < count; ++i) a[i] = Get2();
  } else {
    if (count > 1) Seek(Get4());
    for (std::uint32_t i = 0; i < count; ++i) a[i] = Get4();
  }
  return a;
}

std::unique_ptr<char[]> GetDescription(std::uint32_t ifd) {
  unsigned type;
  std::uint32_t n;
  if (!FindEntry(ifd, 270, &type, &n) || type != 2) return nullptr;
  if (n > 4) Seek(Get4());
  std::unique_ptr<char[]> text(new (std::nothrow) char[std::size_t{n} + 1]);
  if (!text) Error("no allocatable memory for image description.");
  if (std::fread(text.get(), 1, n, file.get()) != n) Error("missing image description.");
  text[n] = '\0';
  return text;
}

// ---- Uncompressed strips ----

void InitNICDecode(std::uint32_t offset, std::uint32_t count) {
  Seek(offset);
  bytes = count;
}

int NICDecode() {
  static constexpr char tooFew[] = "too few codes.";
  return Fetch<tooFew>();
}

void NICDecodeBytes(unsigned char* dst, std::size_t n) {
  const std::size_t take = n <= bytes ? n : bytes;
  if (std::fread(dst, 1, take, file.get()) != take) Error("unexpected end of file.");
  bytes -= static_cast<std::uint32_t>(take);
  if (take < n) Error("too few codes.");
  if (byte != bitN.data())
    for (std::size_t i = 0; i < take; ++i) dst[i] = byte[dst[i]];
}

void TermNICDecode() {
  if (bytes != 0) Warning("too many codes");
}

// ---- PackBits strips ----

namespace {
int MPBlen = 0;
int MPBrep = 0;
constexpr char mpbTooFew[] = "MPB too few codes.";
}  // namespace

void InitMPBDecode(std::uint32_t offset, std::uint32_t count) {
  Seek(offset);
  bytes = count;
  MPBlen = 0;
}

int MPBDecode() {
  if (MPBlen > 0) {
    --MPBlen;
    return Fetch<mpbTooFew>();
  }
  if (MPBlen < 0) {
    ++MPBlen;
    return MPBrep;
  }
  int h;
  do h = Fetch<mpbTooFew>();
  while (h == 128);
  if (h < 128) {
    MPBlen = h;
    return Fetch<mpbTooFew>();
  }
  MPBlen = h - 256;
  MPBrep = Fetch<mpbTooFew>();
  return MPBrep;
}

void TermMPBDecode() {
  if (MPBlen != 0)
    Warning("MPB too many data");
  else if (bytes != 0)
    Warning("MPB too many code");
}

// ---- LZW strips ----

namespace {
constexpr int kRing = 3839;  // one byte plus one per table code: the longest string
std::uint32_t LZWbuf = 0;
int LZWnum = 0;
int LZWlen = 9;
int LZWmask = 511;
unsigned LZWcode = 258;
unsigned LZWold = 256;
std::uint16_t LZWHead[3838];
unsigned char LZWTail[3838];
unsigned char LZWring[kRing];
int LZWbase = 0;
int LZWsize = 0;
int LZWrem = 0;
unsigned LZWlast = 0;
constexpr char lzwTooFew[] = "LZW too few codes.";

unsigned ReadCode() {
  LZWnum -= LZWlen;
  while (LZWnum < 0) {
    LZWbuf = LZWbuf << 8 | static_cast<std::uint32_t>(Fetch<lzwTooFew>());
    LZWnum += 8;
  }
  return (LZWbuf >> LZWnum) & static_cast<std::uint32_t>(LZWmask);
}
}  // namespace

void InitLZWDecode(std::uint32_t offset, std::uint32_t count) {
  Seek(offset);
  bytes = count;
  LZWnum = 0;
  LZWlen = 9;
  LZWmask = 511;
  LZWrem = 0;
  LZWold = 256;
  LZWcode = 258;
}

int LZWDecode() {
  if (LZWrem == 0) {
    unsigned code = ReadCode();
    while (code == 256) {
      LZWlen = 9;
      LZWmask = 511;
      LZWold = 256;
      code = ReadCode();
    }
    if (code == 257) Error("LZW unexpected end of code.");
    if (LZWold == 256) {
      if (code >= 256) Error("LZW bad code after clear code.");
      LZWring[0] = static_cast<unsigned char>(code);
      LZWlast = code;
      LZWbase = 0;
      LZWsize = 1;
      LZWcode = 258;
      LZWold = code;
      LZWrem = 1;
    } else {
      if (LZWcode == 4096) Error("LZW missing clear code.");
      if (code > LZWcode) Error("LZW bad code.");
      if (code < LZWcode) {
        int n = 0;
        unsigned c = code;
        for (; c >= 258; c = LZWHead[c - 258]) LZWring[n++] = LZWTail[c - 258];
        LZWring[n++] = static_cast<unsigned char>(c);
        LZWbase = 0;
        LZWsize = n;
        LZWlast = c;
      } else {
        // The code being defined: the previous string, still in the ring, plus its first byte.
        LZWbase = (LZWbase + kRing - 1) % kRing;
        LZWring[LZWbase] = static_cast<unsigned char>(LZWlast);
        ++LZWsize;
      }
      LZWHead[LZWcode - 258] = static_cast<std::uint16_t>(LZWold);
      LZWTail[LZWcode - 258] = static_cast<unsigned char>(LZWlast);
      LZWrem = LZWsize;
      ++LZWcode;
      if (LZWcode == static_cast<unsigned>(LZWmask) && LZWlen < 12) {
        ++LZWlen;
        LZWmask = 2 * LZWmask + 1;
      }
      LZWold = code;
    }
  }
  --LZWrem;
  return LZWring[(LZWbase + LZWrem) % kRing];
}

void TermLZWDecode() {
  if (LZWrem > 0) {
    Warning("LZW too many data");
    return;
  }
  LZWnum -= LZWlen;
  while (LZWnum < 0 && bytes > 0) {
    LZWbuf = LZWbuf << 8 | static_cast<std::uint32_t>(Fetch<lzwTooFew>());
    LZWnum += 8;
  }
  const std::uint32_t mask = static_cast<std::uint32_t>(LZWmask);
  bool clean;
  if (LZWnum < 0) {
    clean = LZWnum == -1 && (LZWbuf & (mask >> 1)) == 257;
  } else if (bytes > 0) {
    Warning("LZW too many code");
    return;
  } else {
    clean = ((LZWbuf >> LZWnum) & mask) == 257 || ((LZWbuf >> (LZWnum + 1)) & (mask >> 1)) == 257;
  }
  if (!clean) Warning("LZW missing end of code");
}

namespace {
// Block delivery for the decoders that work byte by byte anyway.
template <int (*Decode)()>
void DecodeEach(unsigned char* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(Decode());
}
}  // namespace

const StripDecoder* DecoderFor(unsigned compression) {
  static constexpr StripDecoder nic{InitNICDecode, NICDecode, TermNICDecode, NICDecodeBytes};
  static constexpr StripDecoder mpb{InitMPBDecode, MPBDecode, TermMPBDecode, DecodeEach<MPBDecode>};
  static constexpr StripDecoder lzw{InitLZWDecode, LZWDecode, TermLZWDecode, DecodeEach<LZWDecode>};
  switch (compression) {
    case 1:
      return &nic;
    case 5:
      return &lzw;
    case 32773:
      return &mpb;
    default:
      return nullptr;
  }
}

void GetImageSize(std::uint32_t ifd, std::uint32_t* w, std::uint32_t* h, int* width, int* height) {
  *w = GetIFD4(ifd, 256, 0);
  if (*w == 0) Error("missing image size.");
  *h = GetIFD4(ifd, 257, 0);
  if (*h == 0) Error("missing image size.");
  if (*w >= 0x80000000u || *h >= 0x80000000u) Error("too large image size.");
  if (width) *width = static_cast<int>(*w);
  if (height) *height = static_cast<int>(*h);
}

const StripDecoder& SelectDecoder(std::uint32_t ifd) {
  const StripDecoder* decoder = DecoderFor(GetIFD3(ifd, 259, 1));
  if (!decoder) Error("unknown image compression method.");
  const unsigned photometric = GetIFD3(ifd, 262, 65535);
  if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4)
    Error("bad photometric interpretation.");
  const unsigned fill = GetIFD3(ifd, 266, 1);
  if (fill == 1)
    byte = bitN.data();
  else if (fill == 2)
    byte = bitR.data();
  else
    Error("unknown fill order.");
  return *decoder;
}

std::uint32_t RowsPerStrip(std::uint32_t ifd, std::uint32_t height) {
  const std::uint32_t rows = GetIFD4(ifd, 278, height);
  if (rows == 0) Error("bad rows per strip.");
  return rows > height ? height : rows;
}

StripTables GetStripTables(std::uint32_t ifd, std::uint32_t height, std::uint32_t rowsPerStrip) {
  const auto strips =
      static_cast<std::uint32_t>((std::uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip);
  StripTables t;
  t.offsets = GetStrip(ifd, 273, strips, "offset");
  t.counts = GetStrip(ifd, 279, strips, "bytes count");
  return t;
}

namespace {

// The bytes of one row, taken from the strip in blocks of a fixed buffer: a row of any width
// needs no more memory, and each byte costs no call.
class RowBytes {
 public:
  explicit RowBytes(std::uint64_t count) : left_(count) {}
  unsigned Next() {
    if (at_ == end_) Refill();
    return block[at_++];
  }
  // A B-bit value of whole bytes (B = 16, 32 or 64) in the file's byte order.
  template <int B>
  std::uint64_t Whole() {
    std::uint64_t v = 0;
    if (bigEndian)
      for (int s = 0; s < B; s += 8) v = v << 8 | Next();
    else
      for (int s = 0; s < B; s += 8) v |= std::uint64_t{Next()} << s;
    return v;
  }

 private:
  void Refill() {
    end_ = left_ < sizeof block ? static_cast<std::size_t>(left_) : sizeof block;
    GetBytes(block, end_);
    left_ -= end_;
    at_ = 0;
  }
  static inline unsigned char block[1 << 16];
  std::uint64_t left_;
  std::size_t at_ = 0, end_ = 0;
};

}  // namespace

void ReadIntegerRow(std::uint32_t* s, std::size_t width, int b) {
  RowBytes in((std::uint64_t{width} * static_cast<unsigned>(b) + 7) / 8);
  switch (b) {
    case 8:
      for (std::size_t k = 0; k < width; ++k) s[k] = in.Next();
      return;
    case 16:
      for (std::size_t k = 0; k < width; ++k) s[k] = static_cast<std::uint32_t>(in.Whole<16>());
      return;
    case 32:
      for (std::size_t k = 0; k < width; ++k) s[k] = static_cast<std::uint32_t>(in.Whole<32>());
      return;
  }
  // Bit-packed, most significant bit first; the low bits left in the row's last byte are dropped.
  const std::uint64_t mask = (std::uint64_t{1} << b) - 1;
  std::uint64_t acc = 0;
  int have = 0;
  for (std::size_t k = 0; k < width; ++k) {
    while (have < b) {
      acc = acc << 8 | in.Next();
      have += 8;
    }
    have -= b;
    s[k] = static_cast<std::uint32_t>((acc >> have) & mask);
  }
}

void ReadFloatRow(float* row, std::size_t width, int b) {
  RowBytes in(std::uint64_t{width} * static_cast<unsigned>(b) / 8);
  if (b == 32)
    for (std::size_t k = 0; k < width; ++k)
      row[k] = std::bit_cast<float>(static_cast<std::uint32_t>(in.Whole<32>()));
  else
    for (std::size_t k = 0; k < width; ++k)
      row[k] = static_cast<float>(std::bit_cast<double>(in.Whole<64>()));
}

void UndoPredictor(std::uint32_t* s, std::size_t width, int b) {
  const std::uint32_t mask = b >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << b) - 1;
  for (std::size_t k = 1; k < width; ++k) s[k] = (s[k - 1] + s[k]) & mask;
}

}  // namespace rif_core
