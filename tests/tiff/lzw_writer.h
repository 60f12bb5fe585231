// A test-side LZW code writer: packs codes most significant bit first at the widths a TIFF LZW
// decoder expects, and a plain dictionary encoder on top of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace testutil {

class LzwBits {
 public:
  void Put(unsigned code, int width) {
    acc_ = acc_ << width | (code & ((1u << width) - 1));
    have_ += width;
    while (have_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(acc_ >> (have_ - 8)));
      have_ -= 8;
    }
  }
  Bytes Finish() {
    if (have_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - have_)));
    have_ = 0;
    return out_;
  }

 private:
  std::uint64_t acc_ = 0;
  int have_ = 0;
  Bytes out_;
};

// Width of the next code when the next free table code is nextCode (one ahead of the decoder).
inline int LzwWidth(unsigned nextCode) {
  return nextCode <= 511 ? 9 : nextCode <= 1023 ? 10 : nextCode <= 2047 ? 11 : 12;
}

struct LzwOptions {
  bool clearAtFull = true;  // emit Clear when the table is about to fill
  bool endCode = true;      // finish with EndOfInformation
  int endWidthDelta = 0;    // -1 writes EndOfInformation one bit narrower
};

// Encodes data as one TIFF LZW strip: Clear, the codes, EndOfInformation.
inline Bytes LzwEncode(const Bytes& data, LzwOptions opt = {}) {
  LzwBits bits;
  std::map<std::pair<unsigned, std::uint8_t>, unsigned> table;
  unsigned next = 258;
  bits.Put(256, 9);
  if (data.empty()) {
    if (opt.endCode) bits.Put(257, 9);
    return bits.Finish();
  }
  unsigned w = data[0];
  for (std::size_t i = 1; i < data.size(); ++i) {
    auto it = table.find({w, data[i]});
    if (it != table.end()) {
      w = it->second;
      continue;
    }
    bits.Put(w, LzwWidth(next));
    if (next < 4096) table[{w, data[i]}] = next++;
    if (opt.clearAtFull && next == 4094) {
      bits.Put(256, 12);
      table.clear();
      next = 258;
    }
    w = data[i];
  }
  bits.Put(w, LzwWidth(next));
  ++next;
  if (opt.endCode) bits.Put(257, LzwWidth(next) + opt.endWidthDelta);
  return bits.Finish();
}

}  // namespace testutil
