/*
 * Decides whether a file on disk is a finished square slice of 32-bit float samples in one exact
 * little-endian TIFF layout: 8 header bytes, the samples, a directory of 14 entries, then the
 * description. The bytes are read front to back in one pass, and the sample bounds gathered on the
 * way are later compared with the directory and the description. U32 and U16 assemble values byte
 * by byte, so the result does not depend on the host's byte order. A mismatch or a short read
 * gives false, and the description reaches the caller only on success.
 */
#include "slice_check.h"

#include <sys/stat.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "sif_f_fast.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::uint32_t U32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
unsigned U16(const unsigned char* p) { return unsigned{p[0]} | unsigned{p[1]} << 8; }

}  // namespace

bool SliceComplete(const std::string& path, int width, std::string* description) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || width < 1) return false;
  const std::uint64_t w = static_cast<std::uint64_t>(width);
  const std::uint64_t S = 4 * w * w;
  constexpr unsigned kEntries = 14;
  const std::uint64_t ifdEnd = 8 + S + 2 + 12 * kEntries + 4;
  // File offsets here are 32 bits wide, which limits the width to 32767; the later casts of w and
  // S to 32 bits lose nothing because of this test. For width 1024, S is 4194304 and ifdEnd is
  // 4194486.
  if (ifdEnd > 0xFFFFFFFFu || static_cast<std::uint64_t>(st.st_size) < ifdEnd) return false;
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;

  unsigned char head[8];
  if (std::fread(head, 1, 8, f.get()) != 8) return false;
  if (std::memcmp(head, "II*\0", 4) != 0 || U32(head + 4) != 8 + S) return false;

  // The samples, with the minimum and maximum gathered exactly as the writer gathers them.
  std::vector<unsigned char> block(1 << 20);
  std::uint64_t left = S;
  float lo = 0, hi = 0;
  bool firstSample = true;
  while (left > 0) {
    // S and the block size are both multiples of 4, so n is too and no sample is split between two
    // reads.
    const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
    if (std::fread(block.data(), 1, n, f.get()) != n) return false;
    for (std::size_t i = 0; i < n; i += 4) {
      const float v = std::bit_cast<float>(U32(&block[i]));
      if (firstSample) {
        lo = hi = v;
        firstSample = false;
      }
      if (lo > v)
        lo = v;
      else if (v > hi)
        hi = v;
    }
    left -= n;
  }

  unsigned char ifd[2 + 12 * kEntries + 4];
  if (std::fread(ifd, 1, sizeof ifd, f.get()) != sizeof ifd || U16(ifd) != kEntries) return false;
  const std::uint32_t W = static_cast<std::uint32_t>(w);
  // Tag, type, count, value (SHORT values in the low half) of every entry but the description
  // and the two sample bounds.
  struct Entry {
    unsigned tag, type;
    std::uint32_t count, value;
  };
  const Entry expected[kEntries] = {{256, 4, 1, W},  {257, 4, 1, W},
                                    {258, 3, 1, 32}, {259, 3, 1, 1},
                                    {262, 3, 1, 1},  {270, 2, 0, 0},
                                    {273, 4, 1, 8},  {277, 3, 1, 1},
                                    {278, 4, 1, W},  {279, 4, 1, static_cast<std::uint32_t>(S)},
                                    {284, 3, 1, 1},  {339, 3, 1, 3},
                                    {340, 11, 1, 0}, {341, 11, 1, 0}};
  std::uint32_t L = 0, descAt = 0;
  for (unsigned k = 0; k < kEntries; ++k) {
    const unsigned char* e = ifd + 2 + 12 * k;
    const Entry& x = expected[k];
    if (U16(e) != x.tag || U16(e + 2) != x.type) return false;
    const std::uint32_t count = U32(e + 4), value = U32(e + 8);
    if (x.tag == 270) {
      L = count;
      descAt = value;
    } else if (x.tag == 340 || x.tag == 341) {
      // The bounds are compared as bit patterns, so 0.0 and -0.0 differ; the scan above keeps
      // whichever zero it met first.
      if (count != 1 || value != std::bit_cast<std::uint32_t>(x.tag == 340 ? lo : hi)) return false;
    } else if (count != x.count || value != x.value) {
      return false;
    }
  }
  // L == 0 is refused here because text.back() below needs at least one character.
  if (U32(ifd + 2 + 12 * kEntries) != 0 || L == 0) return false;

  std::string text;
  // TIFF keeps a value of up to 4 bytes inside the entry itself and a longer one at an offset, so
  // the file must end either L bytes after the directory or right at its end.
  if (L > 4) {
    if (descAt != ifdEnd || static_cast<std::uint64_t>(st.st_size) != ifdEnd + L) return false;
    text.resize(L);
    if (std::fread(text.data(), 1, L, f.get()) != L) return false;
  } else {
    if (static_cast<std::uint64_t>(st.st_size) != ifdEnd) return false;
    const unsigned char* inline_ = ifd + 2 + 12 * 5 + 8;
    text.assign(reinterpret_cast<const char*>(inline_), L);
  }
  if (text.back() != '\0') return false;
  text.pop_back();

  char line[2048];
  std::snprintf(line, sizeof line, SIF_F_form, static_cast<double>(lo), static_cast<double>(hi));
  if (text != line) return false;
  *description = text;
  return true;
}
