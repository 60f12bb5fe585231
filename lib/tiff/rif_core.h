// rif_core: what the float reader (rif_f) and the integer reader of tesselo (rif) share: the
// state of one open TIFF file, the header checks, the IFD lookups, the fill order and the strip
// decoders (none, PackBits, LZW) with their messages.
//
// Every failure is fatal: the message goes to the error stream as "<path> : <message>" and the
// program ends with status 1. Decoder warnings ("<path> : <text> (warning).") do not stop reading.
// The state is module-wide (one struct in rif_core.cpp): one file is read at a time, from one
// thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "rif_f.h"

namespace rif_core {

[[noreturn]] void Error(const char* message);
void Warning(const char* message);

// Header steps: opens path (the subject of later messages), checks byte order and version and
// returns the offset of the first IFD.
std::uint32_t OpenFile(const char* path);
void CloseFile();

// IFD lookups, each a fresh walk of the IFD at offset ifd; the first entry with the tag counts.
// The value of a one-value SHORT entry; def when the entry is absent or of another form.
unsigned ReadShortTag(std::uint32_t ifd, unsigned tag, unsigned def);
// The value of a one-value SHORT or LONG entry; def when absent or of another form.
std::uint32_t ReadShortOrLongTag(std::uint32_t ifd, unsigned tag, std::uint32_t def);
// The count values of a strip table entry (SHORT or LONG; StripOffsets or StripByteCounts, named
// name in the messages): "missing strip <name>." unless the entry is there with one of those
// types, "bad number of strip <name>." unless it has count values.
std::unique_ptr<std::uint32_t[]> ReadStripTable(std::uint32_t ifd, unsigned tag,
                                                std::uint32_t count, const char* name);
// The ImageDescription text with an appended NUL, or null when absent or not ASCII.
std::unique_ptr<char[]> GetDescription(std::uint32_t ifd);

// Strip decoders: Init at the first row of a strip, Decode per byte, Term after its last row.
// DecodeBytes delivers the next n bytes at once, exactly as n calls of Decode would, with the same
// messages; samples are taken from the strip that way.
struct StripDecoder {
  void (*Init)(std::uint32_t offset, std::uint32_t count);
  int (*Decode)();
  void (*Term)();
  void (*DecodeBytes)(unsigned char* dst, std::size_t n);
  // Passes over the next n bytes as DecodeBytes would, with the same messages: uncompressed
  // strips seek past them, the others decode them into scratch.
  void (*SkipBytes)(std::size_t n);
};
// The decoder for a Compression value (1, 5, 32773), or null for any other.
const StripDecoder* DecoderFor(unsigned compression);
// Makes decoder the source of the sample bytes of the rows read next.
void UseDecoder(const StripDecoder& decoder);

// ImageWidth and ImageLength: "missing image size." when either is 0 or absent, "too large image
// size." from 2^31 on; also stored through width and height when those are given.
void GetImageSize(std::uint32_t ifd, std::uint32_t* w, std::uint32_t* h, int* width, int* height);

// Compression, PhotometricInterpretation and FillOrder, checked in that order: selects the
// strip decoder and the fill-order table.
const StripDecoder& SelectDecoder(std::uint32_t ifd);
// RowsPerStrip: ImageLength when absent, at most ImageLength, "bad rows per strip." when 0.
std::uint32_t RowsPerStrip(std::uint32_t ifd, std::uint32_t height);

// StripOffsets and StripByteCounts for height rows in strips of rowsPerStrip rows.
struct StripTables {
  std::unique_ptr<std::uint32_t[]> offsets, counts;
};
StripTables GetStripTables(std::uint32_t ifd, std::uint32_t height, std::uint32_t rowsPerStrip);

// Reads one row of width unsigned b-bit samples (1 to 32) from the strip: whole bytes, 16-bit and
// 32-bit values in file byte order, other depths bit-packed most significant bit first, each row
// starting on a new byte.
void ReadIntegerRow(std::uint32_t* s, std::size_t width, int b);
// Reads one row of width IEEE floats of b bits (32 or 64) in file byte order; doubles are rounded
// to the nearest float.
void ReadFloatRow(float* row, std::size_t width, int b);
// Undoes horizontal differencing: s[k] = (s[k-1] + s[k]) mod 2^b.
void UndoPredictor(std::uint32_t* s, std::size_t width, int b);

// The bytes of one row of width b-bit samples in a strip (each row starts on a new byte).
inline std::uint64_t RowByteCount(std::size_t width, int b) {
  return (std::uint64_t{width} * static_cast<unsigned>(b) + 7) / 8;
}

// Uncompressed strips must not overlap: strips that all point at the same bytes would make a
// small file decode into gigabytes. "bad strip offset." otherwise. Only the bytes a strip's rows
// take (rowBytes each) and that the file holds count; a strip that runs past the end of the file
// stops with "unexpected end of file." when the read gets there, after the warnings of the strips
// before it. Compressed strips are not checked: their bytes are codes, whose expansion is their
// own limit.
void CheckStrips(const StripDecoder& decoder, std::uint32_t height, std::uint32_t rowsPerStrip,
                 std::uint64_t rowBytes, const std::uint32_t* offsets,
                 const std::uint32_t* counts);

// Reads height rows of rowBytes stored bytes each strip by strip: Init before the first row of each strip, readRow(j) for each
// row, Term after the last row of a strip or of the image, then afterRow(j). With a selection,
// only the strips holding wanted rows are read, each only up to its last wanted row; a run of n
// rows before it that are not wanted is passed over at once (skipRows(n)), and Term comes only
// after a strip read to its end.
template <typename ReadRow, typename SkipRows, typename AfterRow>
void ReadStrips(const StripDecoder& decoder, std::uint32_t height, std::uint32_t rowsPerStrip,
                std::uint64_t rowBytes, const std::uint32_t* offsets, const std::uint32_t* counts,
                const RowSelection& wanted, ReadRow readRow, SkipRows skipRows, AfterRow afterRow) {
  CheckStrips(decoder, height, rowsPerStrip, rowBytes, offsets, counts);
  UseDecoder(decoder);
  for (std::uint32_t s0 = 0; s0 < height; s0 += rowsPerStrip) {
    const std::uint32_t s1 = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(height, std::uint64_t{s0} + rowsPerStrip));
    std::uint32_t end = s1;  // one past the last wanted row of the strip
    while (end > s0 && !wanted.Wants(end - 1)) --end;
    if (end == s0) continue;
    decoder.Init(offsets[s0 / rowsPerStrip], counts[s0 / rowsPerStrip]);
    std::uint32_t skipped = 0;  // rows passed over since the last one read
    for (std::uint32_t j = s0; j < end; ++j) {
      if (!wanted.Wants(j)) {
        ++skipped;
        continue;
      }
      if (skipped > 0) skipRows(skipped);
      skipped = 0;
      readRow(j);
      if (j + 1 == s1) decoder.Term();
      afterRow(j);
    }
    if (s1 == height) break;  // s0 + rowsPerStrip may not fit 32 bits
  }
}

// Reads the wanted rows of unsigned b-bit samples: the strip tables, the rows, the predictor
// sums; put(j, samples) then takes row j.
template <typename Put>
void ReadIntegerImage(std::uint32_t ifd, const StripDecoder& decoder, std::uint32_t width,
                      std::uint32_t height, std::uint32_t rowsPerStrip, int b, bool predictor,
                      const RowSelection& wanted, Put put) {
  // Samples are gathered as unsigned values first: the predictor sums modulo 2^b.
  std::unique_ptr<std::uint32_t[]> raw(new (std::nothrow) std::uint32_t[width]);
  if (!raw) Error("no allocatable memory for cell.");
  const StripTables strips = GetStripTables(ifd, height, rowsPerStrip);
  ReadStrips(
      decoder, height, rowsPerStrip, RowByteCount(width, b), strips.offsets.get(),
      strips.counts.get(), wanted, [&](std::uint32_t) { ReadIntegerRow(raw.get(), width, b); },
      [&](std::uint32_t n) { decoder.SkipBytes(n * RowByteCount(width, b)); },
      [&](std::uint32_t j) {
        if (predictor) UndoPredictor(raw.get(), width, b);
        put(j, raw.get());
      });
}

}  // namespace rif_core
