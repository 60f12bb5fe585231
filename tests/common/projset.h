// Small projection sets for driver tests: views + 1 16-bit TIFF files v000.tif, v001.tif, ...
// (the programs drop the last listed file), each sample given by a function of view, row, column.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test_util.h"
#include "tiff_build.h"

namespace testutil {

using SampleFn = std::function<std::uint32_t(int view, int row, int column)>;

inline void MakeSet(const std::string& dir, int views, int width, int height,
                    const SampleFn& sample) {
  mkdir(dir.c_str(), 0755);
  for (int v = 0; v <= views; ++v) {
    std::vector<std::uint32_t> samples;
    for (int j = 0; j < height; ++j)
      for (int k = 0; k < width; ++k) samples.push_back(sample(v, j, k));
    char name[32];
    std::snprintf(name, sizeof name, "/v%03d.tif", v);
    WriteFile(dir + name, GreyImage(static_cast<std::size_t>(width),
                                    static_cast<std::size_t>(height), 16, samples)
                              .Build());
  }
}

// Air only: every sample the same count.
inline void MakeSet(const std::string& dir, int views, int width, int height,
                    unsigned value = 1000) {
  MakeSet(dir, views, width, height, [value](int, int, int) { return value; });
}

// What a driver's command-line test works in: a set of 4 views of 16 x 12 samples in proj and an
// empty target directory out, both in a fresh temporary directory.
struct DriverDirs {
  DriverDirs() {
    MakeSet(proj, 4, 16, 12);
    mkdir(out.c_str(), 0755);
  }
  TempDir dir;
  std::string proj = dir / "proj", out = dir / "out";
};

}  // namespace testutil
