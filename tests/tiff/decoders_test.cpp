// PackBits and LZW strips: runs and strings that cross rows, code widths, a full table, end codes,
// spare and missing bytes with their warnings and messages, FillOrder 2.
#include <gtest/gtest.h>

#include <random>

#include "lzw_writer.h"
#include "rif_f.h"
#include "tiff_build.h"

using namespace testutil;

namespace {

// Bit k moves to bit 7 - k, so 6 (00000110) becomes 0x60 (01100000). The FillOrder 2 cases store
// their bytes through this, and the reader has to undo it before it decodes.
std::uint8_t Rev(std::uint8_t b) {
  std::uint8_t r = 0;
  for (int k = 0; k < 8; ++k) r |= static_cast<std::uint8_t>(((b >> k) & 1) << (7 - k));
  return r;
}

// An 8-bit image of width x height in compressed strips of rowsPerStrip rows.
Bytes Compressed(unsigned compression, std::uint32_t width, std::uint32_t height,
                 const std::vector<Bytes>& strips, std::uint32_t rowsPerStrip = 0,
                 unsigned fillOrder = 1) {
  TiffBuilder t;
  t.Long(256, width).Long(257, height).Short(258, 8).Short(259, compression).Short(262, 1);
  if (fillOrder != 1) t.Short(266, fillOrder);
  // With 0 the tag is left out and the reader falls back on its default; the cases that do so pass
  // a single strip.
  if (rowsPerStrip) t.Long(278, rowsPerStrip);
  for (const Bytes& s : strips) t.Strip(s);
  return t.Build();
}

struct Outcome {
  std::string err;
  Bytes samples;
};

// Loads a file that is expected to succeed. A fatal error would end the whole test process here,
// so cases of that kind must go through the other branch of Check.
Outcome Decode(const std::string& path) {
  testing::internal::CaptureStderr();
  FloatImage im;
  ReadImageFile_Float(path.c_str(), nullptr, nullptr, &im, nullptr);
  // Taking the captured text also ends the capture, so it has to come after the read and before
  // the samples are looked at.
  Outcome o{testing::internal::GetCapturedStderr(), {}};
  // The files built here hold 8-bit samples, so going from float back to a byte loses nothing.
  for (std::size_t i = 0; i < im.nx() * im.ny(); ++i)
    o.samples.push_back(static_cast<std::uint8_t>(im.data()[i]));
  return o;
}

struct Case {
  const char* name;
  Bytes file;
  Bytes expected;       // decoded samples when it succeeds
  std::string message;  // warning text, or the fatal message when fatal
  bool fatal = false;
};

// Runs each case through the same path. A successful case must match in both its samples and its
// complete stderr text, so an unexpected warning fails it too.
void Check(const std::vector<Case>& cases) {
  TempDir dir;
  const std::string path = dir / "x.tif";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.file);
    // The reader exits with code 1 on a fatal error, so the call runs in the child process of
    // EXPECT_EXIT. There are no samples to compare afterwards, and the expected field of such a
    // case is not looked at.
    if (c.fatal) {
      FloatImage image;
      EXPECT_EXIT(ReadImageFile_Float(path.c_str(), nullptr, nullptr, &image, nullptr),
                  testing::ExitedWithCode(1), Exact(path + " : " + c.message + "\n"));
      continue;
    }
    Outcome o = Decode(path);
    EXPECT_EQ(o.samples, c.expected);
    EXPECT_EQ(o.err, c.message.empty() ? "" : path + " : " + c.message + " (warning).\n");
  }
}

Bytes Repeat(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
Bytes Iota(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A header n of 0 to 127 is followed by n + 1 literal bytes, 129 to 255 repeats the next byte 257
// - n times, and 128 does nothing. So 255 gives 2 copies, 249 gives 8 and 129 gives 128.
TEST(PackBits, RunsHeadersAndStripEnds) {
  const unsigned P = 32773;
  // Two warnings are told apart: bytes left in the strip after the last sample are "too many
  // code", while a run that goes on past the last sample is "too many data". Header 253 stands for
  // 4 copies, so a 2-wide strip leaves two of them over, and in the two-strip case these must not
  // leak into the second row, which has to be 8 8.
  Check({
      {"repeat 2", Compressed(P, 2, 1, {{255, 7}}), {7, 7}, ""},
      {"repeat 128", Compressed(P, 128, 1, {{129, 9}}), Repeat(128, 9), ""},
      {"literal 1", Compressed(P, 1, 1, {{0, 5}}), {5}, ""},
      {"literal 128", Compressed(P, 128, 1, {Cat({127}, Iota(128))}), Iota(128), ""},
      {"header 128 skipped", Compressed(P, 2, 1, {{128, 1, 4, 6}}), {4, 6}, ""},
      {"run across rows", Compressed(P, 4, 2, {{249, 3}}), Repeat(8, 3), ""},
      {"literal across rows", Compressed(P, 2, 2, {{3, 1, 2, 3, 4}}), {1, 2, 3, 4}, ""},
      {"spare byte", Compressed(P, 2, 1, {{255, 7, 0}}), {7, 7}, "MPB too many code"},
      {"repeat left over", Compressed(P, 2, 1, {{253, 7}}), {7, 7}, "MPB too many data"},
      {"literal left over", Compressed(P, 2, 1, {{3, 1, 2}}), {1, 2}, "MPB too many data"},
      {"strips reset the run",
       Compressed(P, 2, 2, {{253, 7}, {255, 8}}, 1),
       {7, 7, 8, 8},
       "MPB too many data"},
      {"fill order 2",
       Compressed(P, 5, 1, {{Rev(254), Rev(6), Rev(1), Rev(12), Rev(48)}}, 0, 2),
       {6, 6, 6, 12, 48},
       ""},
      {"too few", Compressed(P, 3, 1, {{255, 7}}), {}, "MPB too few codes.", true},
      {"too few literal", Compressed(P, 3, 1, {{2, 7, 8}}), {}, "MPB too few codes.", true},
  });
}

// Each pair is a code and the width it is written at. The caller picks the widths, and the last
// byte is filled up with zero bits.
Bytes Codes(std::initializer_list<std::pair<unsigned, int>> codes) {
  LzwBits bits;
  for (auto [code, width] : codes) bits.Put(code, width);
  return bits.Finish();
}

// Flips the bytes after packing: the codes keep their order across bytes, and only the bits inside
// each byte change places.
Bytes Reversed(Bytes b) {
  for (std::uint8_t& x : b) x = Rev(x);
  return b;
}

TEST(Lzw, CodesStringsAndEndings) {
  const unsigned Z = 5;
  // After the Clear, A then B defines 258 as "AB", so code 258 yields the second pair. The five
  // 9-bit codes take 45 bits, or 6 bytes with 3 spare bits.
  const Bytes abab = Codes({{256, 9}, {65, 9}, {66, 9}, {258, 9}, {257, 9}});
  // Code 258 straight after a first A is not in the table yet; it stands for the previous string
  // plus that string's own first byte, "AA". Code 259 at the same point is one too far and is
  // refused. In the case with two strips, A B C defines 258 and 259 in the first strip, and 259
  // must be unknown again in the second.
  Check({
      {"clear A B AB", Compressed(Z, 4, 1, {abab}), {'A', 'B', 'A', 'B'}, ""},
      {"string across rows", Compressed(Z, 2, 2, {abab}), {'A', 'B', 'A', 'B'}, ""},
      {"code being defined",
       Compressed(Z, 3, 1, {Codes({{65, 9}, {258, 9}, {257, 9}})}),
       {'A', 'A', 'A'},
       ""},
      {"fill order 2", Compressed(Z, 4, 1, {Reversed(abab)}, 0, 2), {'A', 'B', 'A', 'B'}, ""},
      {"two strips",
       Compressed(Z, 4, 2, {abab, abab}, 1),
       {'A', 'B', 'A', 'B', 'A', 'B', 'A', 'B'},
       ""},
      {"no end code",
       Compressed(Z, 2, 1, {Codes({{256, 9}, {65, 9}, {66, 9}})}),
       {'A', 'B'},
       "LZW missing end of code"},
      {"spare bytes",
       Compressed(Z, 4, 1, {Cat(abab, {0, 0})}),
       {'A', 'B', 'A', 'B'},
       "LZW too many code"},
      {"string left over", Compressed(Z, 3, 1, {abab}), {'A', 'B', 'A'}, "LZW too many data"},
      {"wrong end code",
       Compressed(Z, 2, 1, {Codes({{65, 9}, {66, 9}, {258, 9}})}),
       {'A', 'B'},
       "LZW missing end of code"},
      {"end inside rows",
       Compressed(Z, 3, 1, {Codes({{65, 9}, {257, 9}})}),
       {},
       "LZW unexpected end of code.",
       true},
      {"bad after clear",
       Compressed(Z, 2, 1, {Codes({{256, 9}, {300, 9}})}),
       {},
       "LZW bad code after clear code.",
       true},
      {"bad code", Compressed(Z, 3, 1, {Codes({{65, 9}, {259, 9}})}), {}, "LZW bad code.", true},
      {"table not kept over strips",
       Compressed(Z, 3, 2,
                  {Codes({{65, 9}, {66, 9}, {67, 9}, {257, 9}}), Codes({{65, 9}, {259, 9}})}, 1),
       {},
       "LZW bad code.",
       true},
      {"too few", Compressed(Z, 3, 1, {Codes({{65, 9}, {66, 9}})}), {}, "LZW too few codes.", true},
  });
}

// Literal codes after a Clear each define one entry, so code k is read at the width the table
// has reached by then: this walks the widths 9 to 12 up to a full table.
Bytes FillTable(unsigned last) {
  LzwBits bits;
  bits.Put(256, 9);
  // The first literal after a Clear defines nothing, so 3839 literals make 3838 entries, 258 to
  // 4095, and the table is exactly full. The width grows early: the code for k = 254 is already
  // written with 10 bits, since 258 + 254 is 512.
  for (unsigned k = 0; k < 3839; ++k) bits.Put('A' + k % 3, LzwWidth(258 + k));
  const int w = LzwWidth(258 + 3839);
  // A Clear takes the width back to 9 bits, so the Z and the end code after it are written at 9.
  if (last == 256) {
    bits.Put(256, w);
    bits.Put('Z', 9);
    bits.Put(257, 9);
  } else {
    bits.Put(last, w);
  }
  return bits.Finish();
}

TEST(Lzw, WidthGrowthAndFullTable) {
  const unsigned Z = 5;
  Bytes filled;
  for (unsigned k = 0; k < 3839; ++k) filled.push_back(static_cast<std::uint8_t>('A' + k % 3));
  // The image is 3840 wide, one sample more than the 3839 literals. The Clear case supplies it
  // with Z; the end code comes one sample short and is fatal, and so is another literal without a
  // Clear.
  Check({
      {"clear after full table", Compressed(Z, 3840, 1, {FillTable(256)}), Cat(filled, {'Z'}), ""},
      {"code after full table",
       Compressed(Z, 3840, 1, {FillTable('A')}),
       {},
       "LZW missing clear code.",
       true},
      {"end after full table",
       Compressed(Z, 3840, 1, {FillTable(257)}),
       {},
       "LZW unexpected end of code.",
       true},
  });
}

TEST(Lzw, EndCodeOneBitNarrowerIsAccepted) {
  std::mt19937 rng(7);
  Bytes data(700);  // enough new strings to reach 10-bit codes
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(rng() % 256);
  const unsigned Z = 5;
  // The end code is due at 10 bits here. One bit less still holds 257, but at 8 bits only its low
  // byte, 1, is left, so it is no longer an end code. The samples are complete by then, which is
  // why this is a warning and not a failure.
  Check({
      {"full width", Compressed(Z, 700, 1, {LzwEncode(data)}), data, ""},
      {"one bit narrower", Compressed(Z, 700, 1, {LzwEncode(data, {true, true, -1})}), data, ""},
      {"two bits narrower", Compressed(Z, 700, 1, {LzwEncode(data, {true, true, -2})}), data,
       "LZW missing end of code"},
  });
}

TEST(Lzw, LongStreamsWithClearsRoundTrip) {
  std::mt19937 rng(11);
  Bytes data(40000);
  // Noise with runs: long strings and a table that fills several times.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] =
        (i / 500) % 2 ? static_cast<std::uint8_t>(rng() % 256) : static_cast<std::uint8_t>(i / 37);
  // No rows per strip are given, so all 100 rows share one strip: the Clear codes fall in the
  // middle of it, and strings run on from one row into the next.
  Check({{"40000 bytes", Compressed(5, 400, 100, {LzwEncode(data)}), data, ""}});
}

}  // namespace
