#include "sif.h"

#include "atomic_file.h"
#include "error.h"
#include "file_bytes.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The module state: the output file and the string table, reset at the start of every strip.
// The file is written under a temporary name and appears under its own only when complete.
AtomicFile out;
std::FILE* file = nullptr;
constexpr std::uint32_t kSlots = 9001;  // prime, so that a probe visits every slot
std::uint32_t LZWstr[kSlots];           // 0: empty; else prefix code << 20 | byte << 12 | code

constexpr std::uint32_t kClear = 256, kEnd = 257, kFirst = 258, kNone = 4096;

[[noreturn]] void Fail(const char* path, const char* what) {
  out.Abandon();  // the fatal exit runs no destructors
  file = nullptr;
  ErrorAbout(path, what);
}

void PutByte(unsigned b) { putc_unlocked(static_cast<int>(b & 0xFF), file); }
void PutBytes(std::uint32_t v, int bytes) {
  unsigned char b[4];
  PutLittleEndian(b, v, bytes);
  for (int i = 0; i < bytes; ++i) PutByte(b[i]);
}
void Put2(unsigned v) { PutBytes(v, 2); }
void Put4(std::uint32_t v) { PutBytes(v, 4); }
void PutEntry(unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
  Put2(tag);
  Put2(type);
  Put4(count);
  Put4(value);
}

// The encoder's registers. StoreImageFile keeps them in one object of its own: every byte written
// to the stream is a store that could alias module variables, which would have to be reloaded
// for every byte encoded.
struct Lzw {
  std::uint64_t bytes = 0;  // bytes written so far for the current strip (wide: see addressable)
  std::uint32_t LZWhead = kNone;   // code of the string matched so far; 4096: none yet
  std::uint32_t LZWcode = kFirst;  // next free code
  std::uint32_t LZWroof = 512;     // code value at which the code width grows
  std::uint32_t LZWlen = 9;        // current code width, 9 to 12
  std::uint32_t LZWbuf = 0;        // bit accumulator; codes enter at the low end
  std::uint32_t LZWnum = 0;        // bits of LZWbuf not yet written

  // Codes go out most significant bit first, packed without gaps across byte boundaries.
  void PutCode(std::uint32_t code) {
    LZWbuf = LZWbuf << LZWlen | code;
    LZWnum += LZWlen;
    while (LZWnum > 7) {
      LZWnum -= 8;
      PutByte(LZWbuf >> LZWnum);
      ++bytes;
    }
  }

  void ResetTable() {
    std::memset(LZWstr, 0, sizeof LZWstr);
    LZWlen = 9;
    LZWcode = kFirst;
    LZWroof = 512;
  }

  void StartStrip() {
    bytes = 0;
    LZWbuf = 0;
    LZWnum = 0;
    LZWlen = 9;
    PutCode(kClear);
    ResetTable();
    LZWhead = kNone;
  }

  // The next byte of the strip's uncompressed stream.
  void Encode(unsigned c) {
    if (LZWhead == kNone) {
      LZWhead = c;
      return;
    }
    const std::uint32_t key = (LZWhead << 8 | c) << 12;
    std::uint32_t i = LZWhead ^ (c << 5);
    if (LZWstr[i] != 0) {
      if ((LZWstr[i] & 0xFFFFF000u) == key) {
        LZWhead = LZWstr[i] & 0xFFF;
        return;
      }
      const std::uint32_t step = i == 0 ? kSlots - 1 : i;
      for (;;) {
        i += step;
        if (i >= kSlots) i -= kSlots;
        if (LZWstr[i] == 0) break;
        if ((LZWstr[i] & 0xFFFFF000u) == key) {
          LZWhead = LZWstr[i] & 0xFFF;
          return;
        }
      }
    }
    PutCode(LZWhead);
    if (LZWcode == 4094) {
      // The table is full: start it afresh; the new string is not entered.
      PutCode(kClear);
      ResetTable();
    } else {
      LZWstr[i] = key + LZWcode;
      if (++LZWcode == LZWroof) {
        LZWroof *= 2;
        ++LZWlen;
      }
    }
    LZWhead = c;
  }

  void EndStrip() {
    if (LZWhead != kNone) {
      PutCode(LZWhead);
      if (++LZWcode == LZWroof) ++LZWlen;
    }
    PutCode(kEnd);
    if (LZWnum > 0) {
      PutByte(LZWbuf << (8 - LZWnum));
      ++bytes;
    }
  }

  // Feeds one row: 8 bits one byte per sample, 16 bits low byte first, 32 bits the two sample
  // bytes and two zero bytes, other depths packed most significant bit first with the row's last
  // byte completed by zero bits.
  void EncodeRow(const std::uint16_t* s, std::uint32_t width, int bits) {
    switch (bits) {
      case 8:
        for (std::uint32_t k = 0; k < width; ++k) Encode(s[k] & 0xFFu);
        return;
      case 16:
        for (std::uint32_t k = 0; k < width; ++k) {
          Encode(s[k] & 0xFFu);
          Encode(s[k] >> 8);
        }
        return;
      case 32:
        for (std::uint32_t k = 0; k < width; ++k) {
          Encode(s[k] & 0xFFu);
          Encode(s[k] >> 8);
          Encode(0);
          Encode(0);
        }
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    std::uint64_t acc = 0;
    int have = 0;
    for (std::uint32_t k = 0; k < width; ++k) {
      acc = acc << bits | (s[k] & mask);
      have += bits;
      while (have >= 8) {
        have -= 8;
        Encode(static_cast<unsigned>(acc >> have) & 0xFFu);
      }
    }
    if (have > 0) Encode(static_cast<unsigned>(acc << (8 - have)) & 0xFFu);
  }
};

}  // namespace

void StoreImageFile(const char* path, int width, int height, int bits, const GrayImage& rows,
                    const char* description) {
  // An empty image has no sound strip geometry.
  if (width < 1 || height < 1 || bits < 1 || bits > 32) Fail(path, "file not stored.");
  const std::uint32_t w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  const std::uint32_t textLength =
      description ? static_cast<std::uint32_t>(std::strlen(description) + 1) : 0;

  const std::uint64_t rowSize = (std::uint64_t{w} * static_cast<unsigned>(bits) + 7) / 8;
  const std::uint32_t rowsPerStrip =
      rowSize <= 8192 ? static_cast<std::uint32_t>(8192 / rowSize) : 1;
  const std::uint32_t strips =
      static_cast<std::uint32_t>((std::uint64_t{h} + rowsPerStrip - 1) / rowsPerStrip);
  std::unique_ptr<std::uint32_t[]> counts(new (std::nothrow) std::uint32_t[strips]);
  if (!counts) Fail(path, "no allocatable memory.");

  if (!out.Open(path)) Fail(path, "file not stored.");
  file = out.file();

  PutByte('I');
  PutByte('I');
  Put2(42);
  Put4(0);  // directory offset, filled in at the end
  std::uint64_t D = 8;
  if (textLength > 4) {
    for (std::uint32_t i = 0; i < textLength; ++i)
      PutByte(static_cast<unsigned char>(description[i]));
    if (textLength % 2) PutByte(0);
    D += textLength + textLength % 2;
  }

  std::uint64_t E = D;  // just past the last strip and its pad byte
  Lzw lzw;
  for (std::uint32_t j = 0; j < h; ++j) {
    if (j % rowsPerStrip == 0) lzw.StartStrip();
    lzw.EncodeRow(rows[j], w, bits);
    if (j + 1 == h || (j + 1) % rowsPerStrip == 0) {
      lzw.EndStrip();
      counts[j / rowsPerStrip] = static_cast<std::uint32_t>(lzw.bytes);
      if (lzw.bytes % 2) PutByte(0);
      E += lzw.bytes + lzw.bytes % 2;
    }
  }

  std::uint64_t I = E;
  if (strips > 1) {
    std::uint64_t offset = D;
    for (std::uint32_t s = 0; s < strips; ++s) {
      Put4(static_cast<std::uint32_t>(offset));
      offset += counts[s] + counts[s] % 2;
    }
    for (std::uint32_t s = 0; s < strips; ++s) Put4(counts[s]);
    I += std::uint64_t{8} * strips;
  }

  const unsigned entries = textLength ? 11 : 10;
  // Every offset of the file is a 32-bit field: a larger file could not be read back.
  const bool addressable = I + 2 + 12 * entries + 4 <= 0x100000000u;
  Put2(entries);
  PutEntry(256, w <= 65535 ? 3 : 4, 1, w);
  PutEntry(257, h <= 65535 ? 3 : 4, 1, h);
  PutEntry(258, 3, 1, static_cast<std::uint32_t>(bits));
  PutEntry(259, 3, 1, 5);
  PutEntry(262, 3, 1, bits == 1 ? 0 : 1);
  if (textLength) {
    std::uint32_t inside = 0;  // a short text is held in the entry itself, zero-filled
    if (textLength <= 4)
      for (std::uint32_t i = 0; i + 1 < textLength; ++i)
        inside |= std::uint32_t{static_cast<unsigned char>(description[i])} << (8 * i);
    PutEntry(270, 2, textLength, textLength > 4 ? 8 : inside);
  }
  PutEntry(273, 4, strips, static_cast<std::uint32_t>(strips > 1 ? E : D));
  PutEntry(277, 3, 1, 1);
  PutEntry(278, 4, 1, rowsPerStrip);
  PutEntry(279, 4, strips,
           strips > 1 ? static_cast<std::uint32_t>(E + 4 * std::uint64_t{strips}) : counts[0]);
  PutEntry(284, 3, 1, 1);
  Put4(0);

  bool stored = addressable && std::fseek(file, 4, SEEK_SET) == 0;
  if (stored) Put4(static_cast<std::uint32_t>(I));
  stored = stored && out.Commit();
  file = nullptr;
  if (!stored) Fail(path, "file not stored.");
}
