// Fixtures of the tesselo tests: images made from a formula, files read back through libtiff,
// and the directory of a little-endian TIFF file as we write it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "image.h"
#include "test_util.h"

namespace tesselo_test {

GrayImage MakeImage(int width, int height, const std::function<unsigned(int x, int y)>& sample);
bool SameSamples(const GrayImage& a, const GrayImage& b);

// Names parameterised cases after their name field: letters and digits kept, anything else "_".
std::string TestName(const char* name);
struct ByName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return TestName(info.param.name);
  }
};

// Reads path with our integer reader; bits receives its BitsPerSample when given.
GrayImage ReadTiff(const std::string& path, int* bits = nullptr);

// Has libtiff's tiffcp convert path with options into out; fails the test on any complaint.
void Tiffcp(const std::string& options, const std::string& path, const std::string& out);
// The samples of path as libtiff decodes them (through an uncompressed copy).
GrayImage ReadThroughLibtiff(const std::string& path, const testutil::TempDir& dir,
                             int* bits = nullptr);

struct Entry {
  unsigned type = 0;
  std::uint32_t count = 0, value = 0;
};
struct Directory {
  std::uint32_t offset = 0;           // where the directory lies
  std::map<unsigned, Entry> entries;  // by tag
  std::vector<unsigned> order;        // tags in file order
  std::uint32_t next = 0;             // next-directory offset
};
std::uint32_t Le4(const testutil::Bytes& b, std::size_t at);
Directory ParseDirectory(const testutil::Bytes& file);

}  // namespace tesselo_test
