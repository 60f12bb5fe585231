// Hand-made TIFF files for tests: any entries in any order, either byte order, strips placed
// after the header, out-of-line values after the strips, the IFD last.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_util.h"

namespace testutil {

struct TiffEntry {
  unsigned tag, type;
  std::uint32_t count;
  std::vector<std::uint32_t> values;  // SHORT/LONG values, or the bytes of ASCII/UNDEFINED data
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool bigEndian = false) : big_(bigEndian) {}

  TiffBuilder& Short(unsigned tag, unsigned v) { return Add({tag, 3, 1, {v}}); }
  TiffBuilder& Long(unsigned tag, std::uint32_t v) { return Add({tag, 4, 1, {v}}); }
  TiffBuilder& Shorts(unsigned tag, std::vector<std::uint32_t> v) {
    return Add({tag, 3, static_cast<std::uint32_t>(v.size()), v});
  }
  TiffBuilder& Longs(unsigned tag, std::vector<std::uint32_t> v) {
    return Add({tag, 4, static_cast<std::uint32_t>(v.size()), v});
  }
  // ASCII text; the NUL is not added, so a test decides what the count covers.
  TiffBuilder& Text(unsigned tag, const std::string& s, unsigned type = 2) {
    std::vector<std::uint32_t> v(s.begin(), s.end());
    return Add({tag, type, static_cast<std::uint32_t>(s.size()), v});
  }
  TiffBuilder& Add(TiffEntry e) {
    entries_.push_back(std::move(e));
    return *this;
  }
  // Adds a strip; StripOffsets and StripByteCounts (LONG) are appended by Build unless
  // autoStrips is false.
  TiffBuilder& Strip(Bytes data) {
    strips_.push_back(std::move(data));
    return *this;
  }
  TiffBuilder& NoAutoStrips() {
    autoStrips_ = false;
    return *this;
  }
  // Position of strip i in the built file.
  std::uint32_t StripOffset(std::size_t i) const {
    std::uint32_t pos = 8;
    for (std::size_t k = 0; k < i; ++k) pos += static_cast<std::uint32_t>(strips_[k].size());
    return pos;
  }

  Bytes Build() const {
    std::vector<TiffEntry> entries = entries_;
    if (autoStrips_ && !strips_.empty()) {
      std::vector<std::uint32_t> off, cnt;
      for (std::size_t i = 0; i < strips_.size(); ++i) {
        off.push_back(StripOffset(i));
        cnt.push_back(static_cast<std::uint32_t>(strips_[i].size()));
      }
      entries.push_back({273, 4, static_cast<std::uint32_t>(off.size()), off});
      entries.push_back({279, 4, static_cast<std::uint32_t>(cnt.size()), cnt});
    }
    Bytes out{big_ ? std::uint8_t{'M'} : std::uint8_t{'I'},
              big_ ? std::uint8_t{'M'} : std::uint8_t{'I'}};
    Put2(out, 42, big_);
    Put4(out, 0, big_);  // patched below
    for (const Bytes& s : strips_) out.insert(out.end(), s.begin(), s.end());
    // Out-of-line values first, then the IFD.
    std::vector<Bytes> fields;
    for (const TiffEntry& e : entries) {
      Bytes data = Encode(e);
      if (data.size() > 4) {
        const std::uint32_t at = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), data.begin(), data.end());
        if (out.size() % 2) out.push_back(0);
        data.clear();
        Put4(data, at, big_);
      }
      data.resize(4, 0);
      fields.push_back(data);
    }
    const std::uint32_t ifd = static_cast<std::uint32_t>(out.size());
    Bytes head;
    Put4(head, ifd, big_);
    std::copy(head.begin(), head.end(), out.begin() + 4);
    Put2(out, static_cast<unsigned>(entries.size()), big_);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      Put2(out, entries[i].tag, big_);
      Put2(out, entries[i].type, big_);
      Put4(out, entries[i].count, big_);
      out.insert(out.end(), fields[i].begin(), fields[i].end());
    }
    Put4(out, 0, big_);
    return out;
  }

 private:
  Bytes Encode(const TiffEntry& e) const {
    Bytes d;
    for (std::uint32_t v : e.values) {
      if (e.type == 3)
        Put2(d, v, big_);
      else if (e.type == 4)
        Put4(d, v, big_);
      else
        d.push_back(static_cast<std::uint8_t>(v));
    }
    return d;
  }

  bool big_;
  bool autoStrips_ = true;
  std::vector<TiffEntry> entries_;
  std::vector<Bytes> strips_;
};

// Packs unsigned samples of b bits into rows as the TIFF reader expects them: 8, 16 and 32 bits
// as whole values in the file's byte order, other depths most significant bit first, each row
// starting on a new byte.
inline Bytes PackRows(const std::vector<std::uint32_t>& samples, std::size_t width, int b,
                      bool bigEndian = false) {
  Bytes out;
  for (std::size_t r = 0; r * width < samples.size(); ++r) {
    if (b == 8 || b == 16 || b == 32) {
      for (std::size_t k = 0; k < width; ++k) {
        std::uint32_t v = samples[r * width + k];
        if (b == 8) out.push_back(static_cast<std::uint8_t>(v));
        if (b == 16) Put2(out, v, bigEndian);
        if (b == 32) Put4(out, v, bigEndian);
      }
      continue;
    }
    std::uint64_t acc = 0;
    int have = 0;
    for (std::size_t k = 0; k < width; ++k) {
      acc = acc << b | samples[r * width + k];
      have += b;
      while (have >= 8) {
        out.push_back(static_cast<std::uint8_t>(acc >> (have - 8)));
        have -= 8;
      }
    }
    if (have > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - have)));
  }
  return out;
}

// A grey uncompressed single-strip image of unsigned b-bit samples.
inline TiffBuilder GreyImage(std::size_t width, std::size_t height, int b,
                             const std::vector<std::uint32_t>& samples, bool bigEndian = false) {
  TiffBuilder t(bigEndian);
  t.Long(256, static_cast<std::uint32_t>(width))
      .Long(257, static_cast<std::uint32_t>(height))
      .Short(258, static_cast<unsigned>(b))
      .Short(262, 1)
      .Strip(PackRows(samples, width, b, bigEndian));
  return t;
}

}  // namespace testutil
