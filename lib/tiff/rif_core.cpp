#include "rif_core.h"

#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "file_bytes.h"
#include "regular_file.h"

namespace rif_core {

namespace {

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
// Fill-order tables: the identity, and the bit reversal of each byte.
constexpr std::array<unsigned char, 256> bitN = MakeTable<false>();
constexpr std::array<unsigned char, 256> bitR = MakeTable<true>();

constexpr int kRing = 3839;  // one byte plus one per table code: the longest string

// Bytes read ahead where what follows is not known to be needed: the header and directory of a
// usual file lie within them, and a caller that wants only some rows of the image pays little
// more than those rows.
constexpr std::size_t kAhead = 256;

// The reader's state: the one file being read (one at a time, from one thread), and the registers
// of the strip decoders. Every step below takes it explicitly.
struct Reader {
  const char* path = "";  // the caller's path, the subject of every message
  UniqueFile file;        // owns the descriptor; its bytes are read below, not by the stream
  int fd = -1;
  // The bytes read ahead: in[0 .. inEnd) hold the file from offset inStart, and the reading
  // position is inStart + inAt. Each read asks for the bytes known to be needed (the rest of a
  // strip, a description) or kAhead, so that no more of the file is read than is used.
  unsigned char in[1 << 16];
  std::uint64_t inStart = 0;
  std::size_t inAt = 0, inEnd = 0;
  bool bigEndian = false;                   // "MM": multi-byte values most significant byte first
  const unsigned char* byte = bitN.data();  // fill-order table in use
  std::uint32_t bytes = 0;                  // bytes of the current strip not yet read
  // The source of sample bytes while a strip is read: the strip decoder's DecodeBytes.
  void (*getBytes)(unsigned char* dst, std::size_t n) = nullptr;
  // The row bytes taken from the strip in one block (see RowBytes).
  unsigned char block[1 << 16];

  // PackBits: bytes left of a literal run (> 0) or of a repeat (< 0), and the repeated byte.
  int MPBlen = 0;
  int MPBrep = 0;

  // LZW: the bit accumulator and its count, the code width and mask, the next code, the previous
  // code, the string table (prefix code and last byte of each code from 258), and the current
  // string in a ring: LZWsize bytes from LZWbase, LZWrem of them not yet delivered, LZWlast its
  // first byte.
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
};
Reader reader;

[[noreturn]] void Fail(const Reader& r, const char* message) {
  ErrorAbout(r.path, message);
}

void Warn(const Reader& r, const char* message) {
  std::fprintf(stderr, "%s : %s (warning).\n", r.path, message);
}

std::uint64_t Position(const Reader& r) { return r.inStart + r.inAt; }

// The next byte; when none is held, up to want bytes (at least one) are read ahead.
int GetChar(Reader& r, std::uint64_t want = kAhead) {
  if (r.inAt == r.inEnd) {
    r.inStart = Position(r);
    r.inAt = 0;
    r.inEnd = ReadAt(r.fd, r.in, static_cast<std::size_t>(std::clamp<std::uint64_t>(want, 1, sizeof r.in)),
                     r.inStart);
    if (r.inEnd == 0) Fail(r, "unexpected end of file.");
  }
  return r.in[r.inAt++];
}

// The next n bytes into dst, those held first and the rest read straight into dst; fewer only at
// the end of the file.
std::size_t GetBytes(Reader& r, unsigned char* dst, std::size_t n) {
  const std::size_t held = std::min(n, r.inEnd - r.inAt);
  std::copy_n(r.in + r.inAt, held, dst);
  r.inAt += held;
  if (held == n) return n;
  const std::size_t got = ReadAt(r.fd, dst + held, n - held, Position(r));
  r.inStart = Position(r) + got;
  r.inAt = r.inEnd = 0;
  return held + got;
}

// 16- and 32-bit values of the header and the IFD, in the file's byte order.
unsigned Get2(Reader& r) {
  const unsigned b0 = static_cast<unsigned>(GetChar(r));
  const unsigned b1 = static_cast<unsigned>(GetChar(r));
  return r.bigEndian ? b0 << 8 | b1 : b0 | b1 << 8;
}
std::uint32_t Get4(Reader& r) {
  const std::uint32_t first = Get2(r);
  const std::uint32_t second = Get2(r);
  return r.bigEndian ? first << 16 | second : first | second << 16;
}

// Moves the reading position; bytes already held are kept. Nothing is read until a byte is
// wanted, and a position past the end of the file fails only then.
void Seek(Reader& r, std::uint64_t offset) {
  if (offset >= r.inStart && offset - r.inStart <= r.inEnd) {
    r.inAt = static_cast<std::size_t>(offset - r.inStart);
    return;
  }
  r.inStart = offset;
  r.inAt = r.inEnd = 0;
}

// One compressed byte of the current strip, through the fill-order table.
template <const char* TooFew>
int Fetch(Reader& r) {
  if (r.bytes == 0) Fail(r, TooFew);
  --r.bytes;
  return r.byte[GetChar(r, std::uint64_t{r.bytes} + 1)];  // reads ahead to the strip's end
}

// Finds the first entry with tag in the IFD at offset ifd; on success the file stands at its
// value field.
bool FindEntry(Reader& r, std::uint32_t ifd, unsigned tag, unsigned* type, std::uint32_t* count) {
  Seek(r, ifd);
  for (unsigned n = Get2(r); n > 0; --n) {
    if (Get2(r) == tag) {
      *type = Get2(r);
      *count = Get4(r);
      return true;
    }
    // The rest of the entry; past the end of the file the next read fails.
    Seek(r, Position(r) + 10);
  }
  return false;
}

}  // namespace

void Error(const char* message) { Fail(reader, message); }

void Warning(const char* message) { Warn(reader, message); }

std::uint32_t OpenFile(const char* path) {
  Reader& r = reader;
  r.path = path;
  r.file.reset(OpenRegularFile(path));
  if (!r.file) Fail(r, "file not found.");
  r.fd = fileno(r.file.get());
  r.inStart = 0;
  r.inAt = r.inEnd = 0;
  r.byte = bitN.data();
  const int b0 = GetChar(r);
  if (b0 != 'I' && b0 != 'M') Fail(r, "bad magic number.");
  r.bigEndian = b0 == 'M';
  if (GetChar(r) != b0 || Get2(r) != 42) Fail(r, "bad magic number.");
  std::uint32_t ifd = Get4(r);
  if (ifd == 0) Fail(r, "no image file directory.");
  return ifd;
}

void CloseFile() {
  reader.file.reset();
  reader.fd = -1;
}

unsigned ReadShortTag(std::uint32_t ifd, unsigned tag, unsigned def) {
  unsigned type;
  std::uint32_t count;
  if (FindEntry(reader, ifd, tag, &type, &count) && type == 3 && count == 1) return Get2(reader);
  return def;
}

std::uint32_t ReadShortOrLongTag(std::uint32_t ifd, unsigned tag, std::uint32_t def) {
  unsigned type;
  std::uint32_t count;
  if (!FindEntry(reader, ifd, tag, &type, &count) || count != 1) return def;
  if (type == 3) return Get2(reader);
  if (type == 4) return Get4(reader);
  return def;
}

std::unique_ptr<std::uint32_t[]> ReadStripTable(std::uint32_t ifd, unsigned tag,
                                                std::uint32_t count, const char* name) {
  Reader& r = reader;
  auto fail = [name](const char* form) {
    std::string m = form;
    m.replace(m.find("%s"), 2, name);
    Fail(reader, m.c_str());
  };
  // Left uninitialised: a hostile count costs address space only as far as the file has data.
  std::unique_ptr<std::uint32_t[]> a(new (std::nothrow) std::uint32_t[count]);
  if (!a) fail("no allocatable memory for strip %s.");
  unsigned type;
  std::uint32_t n;
  if (!FindEntry(r, ifd, tag, &type, &n) || (type != 3 && type != 4)) fail("missing strip %s.");
  if (n != count) fail("bad number of strip %s.");
  if (type == 3) {
    if (count > 2) Seek(r, Get4(r));
    for (std::uint32_t i = 0; i < count; ++i) a[i] = Get2(r);
  } else {
    if (count > 1) Seek(r, Get4(r));
    for (std::uint32_t i = 0; i < count; ++i) a[i] = Get4(r);
  }
  return a;
}

std::unique_ptr<char[]> GetDescription(std::uint32_t ifd) {
  Reader& r = reader;
  unsigned type;
  std::uint32_t n;
  if (!FindEntry(r, ifd, 270, &type, &n) || type != 2) return nullptr;
  if (n > 4) Seek(r, Get4(r));
  std::unique_ptr<char[]> text(new (std::nothrow) char[std::size_t{n} + 1]);
  if (!text) Fail(r, "no allocatable memory for image description.");
  if (GetBytes(r, reinterpret_cast<unsigned char*>(text.get()), n) != n)
    Fail(r, "missing image description.");
  text[n] = '\0';
  return text;
}

namespace {

// ---- Uncompressed strips ----

void InitNICDecode(Reader& r, std::uint32_t offset, std::uint32_t count) {
  Seek(r, offset);
  r.bytes = count;
}

constexpr char nicTooFew[] = "too few codes.";
int NICDecode(Reader& r) { return Fetch<nicTooFew>(r); }

void NICDecodeBytes(Reader& r, unsigned char* dst, std::size_t n) {
  const std::size_t take = n <= r.bytes ? n : r.bytes;
  if (!dst) {  // passing over a short strip's last bytes (NICSkipBytes)
    for (std::size_t i = 0; i < take; ++i) GetChar(r, take - i);
    r.bytes -= static_cast<std::uint32_t>(take);
    Fail(r, nicTooFew);
  }
  if (GetBytes(r, dst, take) != take) Fail(r, "unexpected end of file.");
  r.bytes -= static_cast<std::uint32_t>(take);
  if (take < n) Fail(r, nicTooFew);
  if (r.byte != bitN.data())
    for (std::size_t i = 0; i < take; ++i) dst[i] = r.byte[dst[i]];
}

void NICSkipBytes(Reader& r, std::size_t n) {
  if (n > r.bytes) {  // the strip ends first: read what there is, for the very same message
    NICDecodeBytes(r, nullptr, n);
    return;
  }
  Seek(r, Position(r) + n);  // past the end of the file, the next read fails
  r.bytes -= static_cast<std::uint32_t>(n);
}

void TermNICDecode(Reader& r) {
  if (r.bytes != 0) Warn(r, "too many codes");
}

// ---- PackBits strips ----

constexpr char mpbTooFew[] = "MPB too few codes.";

void InitMPBDecode(Reader& r, std::uint32_t offset, std::uint32_t count) {
  Seek(r, offset);
  r.bytes = count;
  r.MPBlen = 0;
}

int MPBDecode(Reader& r) {
  if (r.MPBlen > 0) {
    --r.MPBlen;
    return Fetch<mpbTooFew>(r);
  }
  if (r.MPBlen < 0) {
    ++r.MPBlen;
    return r.MPBrep;
  }
  int h;
  do h = Fetch<mpbTooFew>(r);
  while (h == 128);
  if (h < 128) {
    r.MPBlen = h;
    return Fetch<mpbTooFew>(r);
  }
  r.MPBlen = h - 256;
  r.MPBrep = Fetch<mpbTooFew>(r);
  return r.MPBrep;
}

void TermMPBDecode(Reader& r) {
  if (r.MPBlen != 0)
    Warn(r, "MPB too many data");
  else if (r.bytes != 0)
    Warn(r, "MPB too many code");
}

// ---- LZW strips ----

constexpr char lzwTooFew[] = "LZW too few codes.";

unsigned ReadCode(Reader& r) {
  r.LZWnum -= r.LZWlen;
  while (r.LZWnum < 0) {
    r.LZWbuf = r.LZWbuf << 8 | static_cast<std::uint32_t>(Fetch<lzwTooFew>(r));
    r.LZWnum += 8;
  }
  return (r.LZWbuf >> r.LZWnum) & static_cast<std::uint32_t>(r.LZWmask);
}

void InitLZWDecode(Reader& r, std::uint32_t offset, std::uint32_t count) {
  Seek(r, offset);
  r.bytes = count;
  r.LZWnum = 0;
  r.LZWlen = 9;
  r.LZWmask = 511;
  r.LZWrem = 0;
  r.LZWold = 256;
  r.LZWcode = 258;
}

int LZWDecode(Reader& r) {
  if (r.LZWrem == 0) {
    unsigned code = ReadCode(r);
    while (code == 256) {
      r.LZWlen = 9;
      r.LZWmask = 511;
      r.LZWold = 256;
      code = ReadCode(r);
    }
    if (code == 257) Fail(r, "LZW unexpected end of code.");
    if (r.LZWold == 256) {
      if (code >= 256) Fail(r, "LZW bad code after clear code.");
      r.LZWring[0] = static_cast<unsigned char>(code);
      r.LZWlast = code;
      r.LZWbase = 0;
      r.LZWsize = 1;
      r.LZWcode = 258;
      r.LZWold = code;
      r.LZWrem = 1;
    } else {
      if (r.LZWcode == 4096) Fail(r, "LZW missing clear code.");
      if (code > r.LZWcode) Fail(r, "LZW bad code.");
      if (code < r.LZWcode) {
        int n = 0;
        unsigned c = code;
        for (; c >= 258; c = r.LZWHead[c - 258]) r.LZWring[n++] = r.LZWTail[c - 258];
        r.LZWring[n++] = static_cast<unsigned char>(c);
        r.LZWbase = 0;
        r.LZWsize = n;
        r.LZWlast = c;
      } else {
        // The code being defined: the previous string, still in the ring, plus its first byte.
        r.LZWbase = (r.LZWbase + kRing - 1) % kRing;
        r.LZWring[r.LZWbase] = static_cast<unsigned char>(r.LZWlast);
        ++r.LZWsize;
      }
      r.LZWHead[r.LZWcode - 258] = static_cast<std::uint16_t>(r.LZWold);
      r.LZWTail[r.LZWcode - 258] = static_cast<unsigned char>(r.LZWlast);
      r.LZWrem = r.LZWsize;
      ++r.LZWcode;
      if (r.LZWcode == static_cast<unsigned>(r.LZWmask) && r.LZWlen < 12) {
        ++r.LZWlen;
        r.LZWmask = 2 * r.LZWmask + 1;
      }
      r.LZWold = code;
    }
  }
  --r.LZWrem;
  return r.LZWring[(r.LZWbase + r.LZWrem) % kRing];
}

void TermLZWDecode(Reader& r) {
  if (r.LZWrem > 0) {
    Warn(r, "LZW too many data");
    return;
  }
  r.LZWnum -= r.LZWlen;
  while (r.LZWnum < 0 && r.bytes > 0) {
    r.LZWbuf = r.LZWbuf << 8 | static_cast<std::uint32_t>(Fetch<lzwTooFew>(r));
    r.LZWnum += 8;
  }
  const std::uint32_t mask = static_cast<std::uint32_t>(r.LZWmask);
  bool clean;
  if (r.LZWnum < 0) {
    clean = r.LZWnum == -1 && (r.LZWbuf & (mask >> 1)) == 257;
  } else if (r.bytes > 0) {
    Warn(r, "LZW too many code");
    return;
  } else {
    clean = ((r.LZWbuf >> r.LZWnum) & mask) == 257 ||
            ((r.LZWbuf >> (r.LZWnum + 1)) & (mask >> 1)) == 257;
  }
  if (!clean) Warn(r, "LZW missing end of code");
}

// Block delivery for the decoders that work byte by byte anyway.
template <int (*Decode)(Reader&)>
void DecodeEach(Reader& r, unsigned char* dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(Decode(r));
}

// A compressed strip is passed over by decoding it.
template <int (*Decode)(Reader&)>
void SkipEach(Reader& r, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) Decode(r);
}

// A decoder's steps on the reader, as the table of StripDecoder entries.
template <void (*Init)(Reader&, std::uint32_t, std::uint32_t), int (*Decode)(Reader&),
          void (*Term)(Reader&), void (*Bytes)(Reader&, unsigned char*, std::size_t),
          void (*Skip)(Reader&, std::size_t)>
constexpr StripDecoder MakeDecoder() {
  return {[](std::uint32_t offset, std::uint32_t count) { Init(reader, offset, count); },
          [] { return Decode(reader); }, [] { Term(reader); },
          [](unsigned char* dst, std::size_t n) { Bytes(reader, dst, n); },
          [](std::size_t n) { Skip(reader, n); }};
}

}  // namespace

const StripDecoder* DecoderFor(unsigned compression) {
  static constexpr StripDecoder nic =
      MakeDecoder<InitNICDecode, NICDecode, TermNICDecode, NICDecodeBytes, NICSkipBytes>();
  static constexpr StripDecoder mpb = MakeDecoder<InitMPBDecode, MPBDecode, TermMPBDecode,
                                                  DecodeEach<MPBDecode>, SkipEach<MPBDecode>>();
  static constexpr StripDecoder lzw = MakeDecoder<InitLZWDecode, LZWDecode, TermLZWDecode,
                                                  DecodeEach<LZWDecode>, SkipEach<LZWDecode>>();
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

void UseDecoder(const StripDecoder& decoder) { reader.getBytes = decoder.DecodeBytes; }

void GetImageSize(std::uint32_t ifd, std::uint32_t* w, std::uint32_t* h, int* width, int* height) {
  *w = ReadShortOrLongTag(ifd, 256, 0);
  if (*w == 0) Error("missing image size.");
  *h = ReadShortOrLongTag(ifd, 257, 0);
  if (*h == 0) Error("missing image size.");
  if (*w >= 0x80000000u || *h >= 0x80000000u) Error("too large image size.");
  if (width) *width = static_cast<int>(*w);
  if (height) *height = static_cast<int>(*h);
}

const StripDecoder& SelectDecoder(std::uint32_t ifd) {
  const StripDecoder* decoder = DecoderFor(ReadShortTag(ifd, 259, 1));
  if (!decoder) Error("unknown image compression method.");
  const unsigned photometric = ReadShortTag(ifd, 262, 65535);
  if (photometric != 0 && photometric != 1 && photometric != 3 && photometric != 4)
    Error("bad photometric interpretation.");
  const unsigned fill = ReadShortTag(ifd, 266, 1);
  if (fill == 1)
    reader.byte = bitN.data();
  else if (fill == 2)
    reader.byte = bitR.data();
  else
    Error("unknown fill order.");
  return *decoder;
}

std::uint32_t RowsPerStrip(std::uint32_t ifd, std::uint32_t height) {
  const std::uint32_t rows = ReadShortOrLongTag(ifd, 278, height);
  if (rows == 0) Error("bad rows per strip.");
  return rows > height ? height : rows;
}

StripTables GetStripTables(std::uint32_t ifd, std::uint32_t height, std::uint32_t rowsPerStrip) {
  const auto strips =
      static_cast<std::uint32_t>((std::uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip);
  StripTables t;
  t.offsets = ReadStripTable(ifd, 273, strips, "offset");
  t.counts = ReadStripTable(ifd, 279, strips, "bytes count");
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
    return reader.block[at_++];
  }
  // A B-bit value of whole bytes (B = 16, 32 or 64) in the file's byte order.
  template <int B>
  std::uint64_t Whole() {
    std::uint64_t v = 0;
    if (reader.bigEndian)
      for (int s = 0; s < B; s += 8) v = v << 8 | Next();
    else
      for (int s = 0; s < B; s += 8) v |= std::uint64_t{Next()} << s;
    return v;
  }

 private:
  void Refill() {
    end_ = left_ < sizeof reader.block ? static_cast<std::size_t>(left_) : sizeof reader.block;
    reader.getBytes(reader.block, end_);
    left_ -= end_;
    at_ = 0;
  }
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

void CheckStrips(const StripDecoder& decoder, std::uint32_t height, std::uint32_t rowsPerStrip,
                 std::uint64_t rowBytes, const std::uint32_t* offsets,
                 const std::uint32_t* counts) {
  if (&decoder != DecoderFor(1)) return;
  struct stat st;
  if (fstat(fileno(reader.file.get()), &st) != 0) Error("bad strip offset.");
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  const auto strips =
      static_cast<std::uint32_t>((std::uint64_t{height} + rowsPerStrip - 1) / rowsPerStrip);
  // The bytes strip s is read from: no more than its rows take, none beyond the end of the file.
  auto span = [&](std::uint32_t s) {
    const std::uint64_t rows =
        std::min<std::uint64_t>(rowsPerStrip, height - std::uint64_t{s} * rowsPerStrip);
    const std::uint64_t from = offsets[s];
    const std::uint64_t used = rows > counts[s] / rowBytes ? counts[s] : rows * rowBytes;
    const std::uint64_t to = std::min(from + used, std::max(size, from));
    return std::pair<std::uint64_t, std::uint64_t>{from, to};
  };
  // Strips in ascending order of offset (the usual layout) are checked in one pass; others are
  // sorted first.
  bool ascending = true;
  std::uint64_t end = 0;
  for (std::uint32_t s = 0; s < strips; ++s) {
    const auto [from, to] = span(s);
    if (to == from) continue;
    if (from < end) ascending = false;
    end = to;
  }
  if (ascending) return;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // offset and length
  try {
    spans.reserve(strips);
  } catch (const std::bad_alloc&) {
    Error("no allocatable memory for strip offset.");
  }
  for (std::uint32_t s = 0; s < strips; ++s)
    if (const auto [from, to] = span(s); to != from)
      spans.emplace_back(offsets[s], static_cast<std::uint32_t>(to - from));
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (std::uint64_t{spans[i - 1].first} + spans[i - 1].second > spans[i].first)
      Error("bad strip offset.");
}

}  // namespace rif_core
