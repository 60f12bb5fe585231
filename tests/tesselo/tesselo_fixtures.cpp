/*
 * Makes images from a formula, compares them, and reads TIFF files in two ways: directly with our
 * reader, or through tiffcp first, so that libtiff does the decompression and our reader sees a
 * plain copy. ParseDirectory looks at the raw bytes instead, starting from the directory offset at
 * byte 4. Failures are reported through gtest.
 */
#include "tesselo_fixtures.h"

#include <gtest/gtest.h>

#include "rif.h"

namespace tesselo_test {

GrayImage MakeImage(int width, int height, const std::function<unsigned(int x, int y)>& sample) {
  GrayImage image;
  EXPECT_TRUE(image.Allocate(static_cast<std::size_t>(width), static_cast<std::size_t>(height)));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image[static_cast<std::size_t>(y)][x] = static_cast<std::uint16_t>(sample(x, y));
  return image;
}

bool SameSamples(const GrayImage& a, const GrayImage& b) {
  // Sizes come first because the comparison walks b by a's sample count.
  if (a.nx() != b.nx() || a.ny() != b.ny()) return false;
  return std::equal(a.data(), a.data() + a.nx() * a.ny(), b.data());
}

std::string TestName(const char* name) {
  std::string n = name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
}

GrayImage ReadTiff(const std::string& path, int* bits) {
  GrayImage image;
  int w = 0, h = 0;
  ReadImageFile(path.c_str(), &w, &h, bits, &image, nullptr);
  return image;
}

void Tiffcp(const std::string& options, const std::string& path, const std::string& out) {
  const std::string err = out + ".err";
  ASSERT_EQ(testutil::Shell("tiffcp " + options + " '" + path + "' '" + out + "' 2>'" + err + "'"),
            0)
      << "tiffcp " << options << " " << path;
  // The exit status alone is not enough: a warning on stderr also fails the test.
  const testutil::Bytes complaint = testutil::ReadFile(err);
  EXPECT_EQ(std::string(complaint.begin(), complaint.end()), "")
      << "tiffcp " << options << " " << path;
}

GrayImage ReadThroughLibtiff(const std::string& path, const testutil::TempDir& dir, int* bits) {
  // The running number gives repeated calls in one directory separate copies.
  static int serial = 0;
  const std::string plain = dir / ("libtiff-plain-" + std::to_string(++serial) + ".tif");
  Tiffcp("-c none", path, plain);
  return ReadTiff(plain, bits);
}

std::uint32_t Le4(const testutil::Bytes& b, std::size_t at) {
  // The top byte is widened to unsigned first, since shifting an int of 128 or more by 24 would
  // overflow.
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t{b.at(at + 3)} << 24;
}

Directory ParseDirectory(const testutil::Bytes& file) {
  Directory d;
  d.offset = Le4(file, 4);
  const unsigned n = file.at(d.offset) | file.at(d.offset + 1) << 8;
  for (unsigned i = 0; i < n; ++i) {
    // Entries of 12 bytes follow the 2-byte count: in a directory at 12, entry 1 starts at 26.
    const std::size_t at = d.offset + 2 + 12 * i;
    const unsigned tag = file.at(at) | file.at(at + 1) << 8;
    d.entries[tag] = {static_cast<unsigned>(file.at(at + 2) | file.at(at + 3) << 8),
                      Le4(file, at + 4), Le4(file, at + 8)};
    d.order.push_back(tag);
  }
  d.next = Le4(file, d.offset + 2 + 12 * n);
  return d;
}

}  // namespace tesselo_test
