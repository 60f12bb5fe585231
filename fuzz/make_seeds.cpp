// Writes the seed corpora of the harnesses: small valid inputs of the kinds the tests build
// (every strip decoder, both byte orders, integer depths and float widths, HIS runs, name files
// and pixel-value maps), so that fuzzing starts from the accepted paths.
//
//   make_seeds DIR      writes DIR/<harness>/<seed>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "sif.h"
#include "tiff_build.h"

using testutil::Bytes;
using testutil::TiffBuilder;

namespace {

// Set by main before the first seed is written, since Seed and the LZW scratch file build their
// paths from it.
std::string root;

// The result of mkdir is ignored, so a second seed for the same harness simply finds its directory
// there. mkdir makes one level only, so root must exist first.
void Seed(const std::string& harness, const std::string& name, const Bytes& bytes) {
  const std::string dir = root + "/" + harness;
  mkdir(dir.c_str(), 0777);
  testutil::WriteFile(dir + "/" + name, bytes);
}
void Seed(const std::string& harness, const std::string& name, const std::string& text) {
  // The range constructor copies embedded NULs too; going through a C string would cut the text at
  // the first.
  Seed(harness, name, Bytes(text.begin(), text.end()));
}
void TiffSeed(const std::string& name, const Bytes& bytes) {
  Seed("tiff_float", name, bytes);
  Seed("tiff_int", name, bytes);
  // The frame readers: a first byte of 0 for the TIFF form, 0x84 for frames 1 to 1.
  for (std::uint8_t form : {std::uint8_t{0}, std::uint8_t{0x84}}) {
    Bytes framed{form};
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    // The form goes into the name in decimal, so lzw_8 gives lzw_8_0 and lzw_8_132.
    Seed("frames", name + "_" + std::to_string(form), framed);
  }
}

// Sample i is (37 i + 5) mod 2^b, so it fits in b bits: with b = 4 the values start 5, 10, 15, 4.
// The 64-bit one keeps the shift by 31 from overflowing an int.
std::vector<std::uint32_t> Ramp(std::size_t n, int b) {
  std::vector<std::uint32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>((i * 37 + 5) % (1ull << b));
  return v;
}

// PackBits: a literal run and a repeated run per row.
Bytes PackBits(const Bytes& raw) {
  Bytes out;
  std::size_t i = 0;
  while (i < raw.size()) {
    if (i + 3 <= raw.size() && raw[i] == raw[i + 1] && raw[i] == raw[i + 2]) {
      std::size_t n = 3;
      while (i + n < raw.size() && n < 128 && raw[i + n] == raw[i]) ++n;
      // The header of a repeat is 1 - n as a signed byte, which is 257 - n unsigned: four equal
      // bytes give 253. With n from 3 to 128 it stays within 129 to 254, clear of 128, which
      // PackBits defines as a no-op.
      out.push_back(static_cast<std::uint8_t>(257 - n));
      out.push_back(raw[i]);
      i += n;
    } else {
      // A literal takes all that is left, up to 128 bytes, without looking for a repeat inside it.
      // So 7 7 7 7 1 2 3 9 9 9 9 9 becomes 253 7, then the header 7 and the last eight bytes as
      // they are.
      std::size_t n = 1;
      while (i + n < raw.size() && n < 128) ++n;
      out.push_back(static_cast<std::uint8_t>(n - 1));
      out.insert(out.end(), raw.begin() + i, raw.begin() + i + n);
      i += n;
    }
  }
  return out;
}

Bytes Read(const std::string& path) { return testutil::ReadFile(path); }

void TiffSeeds() {
  // Uncompressed integers of several depths, both byte orders, with and without a map.
  for (int b : {1, 4, 8, 12, 16}) {
    for (bool big : {false, true}) {
      auto t = testutil::GreyImage(5, 3, b, Ramp(15, b), big);
      // The NUL is added as a character because one written inside the literal would be lost in
      // the conversion to std::string.
      if (b == 8) t.Text(270, std::string("0 1") + '\0');
      TiffSeed("nic_" + std::to_string(b) + (big ? "_mm" : "_ii"), t.Build());
    }
  }
  {
    auto t = testutil::GreyImage(4, 2, 32, Ramp(8, 31));
    TiffSeed("nic_32", t.Build());
  }
  // Two strips, rows per strip 1, fill order reversed.
  {
    TiffBuilder t;
    // With one row per strip (tag 278), 4 samples of 8 bits make exactly the 4 bytes of each Strip
    // call below.
    t.Long(256, 4).Long(257, 2).Short(258, 8).Short(262, 1).Short(266, 2).Long(278, 1);
    t.Strip(Bytes{1, 2, 3, 4}).Strip(Bytes{5, 6, 7, 8});
    TiffSeed("nic_strips", t.Build());
  }
  // Floats of 32 and 64 bits.
  for (int b : {32, 64}) {
    TiffBuilder t;
    Bytes raw;
    for (int i = 0; i < 6; ++i) {
      if (b == 32) {
        float f = 0.5f * static_cast<float>(i);
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        testutil::Put4(raw, u);
      } else {
        double d = 0.25 * i;
        std::uint64_t u;
        std::memcpy(&u, &d, 8);
        // The low half goes first, as in a little-endian double.
        testutil::Put4(raw, static_cast<std::uint32_t>(u));
        testutil::Put4(raw, static_cast<std::uint32_t>(u >> 32));
      }
    }
    t.Long(256, 3).Long(257, 2).Short(258, static_cast<unsigned>(b)).Short(262, 1).Short(339, 3);
    t.Strip(raw);
    // Seed and not TiffSeed: float samples go to the float reader's corpus alone.
    Seed("tiff_float", "float_" + std::to_string(b), t.Build());
  }
  // PackBits.
  {
    Bytes raw{7, 7, 7, 7, 1, 2, 3, 9, 9, 9, 9, 9};
    TiffBuilder t;
    t.Long(256, 6).Long(257, 2).Short(258, 8).Short(262, 1).Short(259, 32773).Strip(PackBits(raw));
    TiffSeed("mpb_8", t.Build());
  }
  // LZW, as the tiling program writes it, with a description; and with a predictor.
  {
    const std::string lzw = root + "/lzw.tmp";
    GrayImage image;
    image.Allocate(9, 7);
    // The samples are 0, 50, 100, 150 and 200 in turn, so the same image fits both the 16-bit and
    // the 8-bit file stored below.
    for (std::size_t i = 0; i < 63; ++i) image.data()[i] = static_cast<std::uint16_t>(i % 5 * 50);
    StoreImageFile(lzw.c_str(), 9, 7, 16, image, "100 0.5 ramp");
    TiffSeed("lzw_16", Read(lzw));
    StoreImageFile(lzw.c_str(), 9, 7, 8, image, nullptr);
    Bytes b = Read(lzw);
    TiffSeed("lzw_8", b);
    std::remove(lzw.c_str());
    // Several strips: a wide 1-bit image.
    GrayImage wide;
    wide.Allocate(20000, 4);
    // Runs of three equal samples; 20000 leaves 2 over when divided by 6, so each row starts two
    // samples further into the pattern than the one above.
    for (std::size_t i = 0; i < wide.nx() * wide.ny(); ++i) wide.data()[i] = (i / 3) % 2;
    StoreImageFile(lzw.c_str(), 20000, 4, 1, wide, nullptr);
    TiffSeed("lzw_1", Read(lzw));
    std::remove(lzw.c_str());
  }
}

// Builds a 64-byte header, then comment filler bytes, then the pixels. The pixel bytes are not
// checked against width, height and type, which lets a caller build a truncated frame. comment
// must not be negative, as it is cast to an unsigned length.
Bytes HisFrame(int width, int height, int type, int comment, std::uint32_t count, int next,
               const Bytes& pixels) {
  Bytes h(64, 0);
  h[0] = 'I';
  h[1] = 'M';
  auto put16 = [&](int at, int v) {
    h[at] = static_cast<std::uint8_t>(v);
    h[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put16(2, comment);
  put16(4, width);
  put16(6, height);
  put16(12, type);
  // The 32-bit count is split into two little-endian halves, low half first, at bytes 14 and 16.
  put16(14, static_cast<int>(count & 0xFFFF));
  put16(16, static_cast<int>(count >> 16));
  put16(18, next);
  h.insert(h.end(), static_cast<std::size_t>(comment), 'c');
  h.insert(h.end(), pixels.begin(), pixels.end());
  return h;
}

void HisSeeds() {
  Bytes one = HisFrame(3, 2, 2, 0, 1, 0, Bytes{1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
  // The first of three frames joined end to end, with counts 2, 0 and 1 and differing types and
  // comment lengths: 72 + 68 + 70 bytes, 210 in all.
  Bytes run = HisFrame(2, 2, 1, 4, 2, 1, Bytes{10, 20, 30, 40});
  Bytes b = HisFrame(2, 2, 1, 0, 0, 0, Bytes{1, 2, 3, 4});
  run.insert(run.end(), b.begin(), b.end());
  Bytes c = HisFrame(1, 1, 3, 2, 1, 0, Bytes{1, 2, 3, 4});
  run.insert(run.end(), c.begin(), c.end());
  Bytes twelve = HisFrame(2, 1, 6, 0, 1, 0, Bytes{1, 2, 3});
  // Cut short: 4 x 4 pixels of two bytes need 32 bytes and only 3 follow the header.
  Bytes cut = HisFrame(4, 4, 2, 0, 1, 0, Bytes{1, 2, 3});
  int k = 0;
  for (const Bytes* f : {&one, &run, &twelve, &cut}) {
    // The two low bits of the mode are those the walk harness reads: bit 0 for standard input, bit
    // 1 for the pixel tally. 0 to 3 cover the four combinations.
    for (std::uint8_t mode = 0; mode < 4; ++mode) {
      Bytes s{mode};
      s.insert(s.end(), f->begin(), f->end());
      Seed("his_walk", "his_" + std::to_string(k) + "_" + std::to_string(mode), s);
      // The frame readers' HIS form (first byte 2), whole and with a range.
      for (std::uint8_t form : {std::uint8_t{2}, std::uint8_t{0x86}}) {
        Bytes framed = s;
        // Replaces the mode byte instead of adding another in front, so the HIS data still starts
        // at byte 1.
        framed[0] = form;
        Seed("frames", "his_" + std::to_string(k) + "_" + std::to_string(mode) + "_" +
                           std::to_string(form),
             framed);
      }
    }
    ++k;
  }
}

void TextSeeds() {
  Seed("name_file", "plain", "0001.tif\n0002.tif\n0003.tif\n");
  Seed("name_file", "words", "  a.tif  angle 0\n\n\tb.tif 1.5\r\nc.tif");
  // The explicit length carries the text past its embedded NUL; 14 also takes in the literal's own
  // terminator.
  Seed("name_file", "nul", std::string("a\n\0ignored\nb\n", 14));
  Seed("name_file", "long", std::string(2046, 'x') + "\n" + std::string(2047, 'y') + "\n");
  for (const char* m : {"0 1", "0 65535", "-1.5 2.5e3", "offset 10 scale 0.5", "a b c d e f -3 4",
                        "1 2 3 4 5 6 7 8 9", "x 1e-3 2E+2"}) {
    // The harness takes this byte modulo 32 plus 1, so 15 means 16 bits per sample.
    std::string s(1, static_cast<char>(15));
    s += m;
    // Text length and first character code keep the names distinct: "0 1" becomes map_3_48 and "0
    // 65535" map_7_48.
    Seed("value_map",
         std::string("map_") + std::to_string(std::strlen(m)) + "_" +
             std::to_string(static_cast<unsigned char>(m[0])),
         s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage : make_seeds DIR\n", stderr);
    return 1;
  }
  root = argv[1];
  // Must come before the seeds, whose directories are made inside it.
  mkdir(root.c_str(), 0777);
  TiffSeeds();
  HisSeeds();
  TextSeeds();
  return 0;
}
