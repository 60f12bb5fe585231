// The name-file reader of the projection-set scanner: the first word of every line names a view.
// The TIFF reader is replaced by a stand-in that checks each path and gives every view 1 x 1, so
// only the name file is under test.
#include <cstring>

#include "csi_f.h"
#include "fuzz_common.h"
#include "rif_f.h"

namespace {
const char kDirectory[] = "views";
}

int ReadImageFile_Float(const char* path, int* width, int* height, FloatImage*,
                        std::unique_ptr<char[]>*) {
  const std::size_t n = std::strlen(kDirectory);
  if (std::strncmp(path, kDirectory, n) != 0 || path[n] != '/' || path[n + 1] == '\0') std::abort();
  for (const char* p = path + n + 1; *p; ++p)
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
      std::abort();  // a view name is one word
  if (width) *width = 1;
  if (height) *height = 1;
  return 8;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  static const std::string path = fuzz::ScratchPath("names");
  fuzz::WriteScratch(path, data, size);
  try {
    int w = 0, h = 0, count = 0, bits = 0;
    const PathList paths = CheckSliceImages_Float(kDirectory, path.c_str(), &w, &h, &count, &bits);
    if (count < 1 || static_cast<std::size_t>(count) != paths.size() || w != 1 || h != 1)
      std::abort();
  } catch (const fuzz::Refused&) {
  }
  return 0;
}
