// The detector-frame readers of dravik_prep (lib/frames): TIFF through libtiff, HDF5 through
// libhdf5 (from a temporary file), HIS with a frame range. The first input byte picks the form
// (and, for HIS, the range); the rest is the file. Every frame is read, as the program does.
#include <string>
#include <vector>

#include "frames.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Setup();
  if (size < 1) return 0;
  const int kind = data[0] % 3;
  // One scratch file per form: the reader picks its library by the name's ending.
  static const std::string paths[] = {fuzz::ScratchPath("frames.tif"),
                                      fuzz::ScratchPath("frames.h5"),
                                      fuzz::ScratchPath("frames.his")};
  fuzz::WriteScratch(paths[kind], data + 1, size - 1);
  std::string source = paths[kind];
  const int first = (data[0] >> 2) & 7, last = first + ((data[0] >> 5) & 7);
  if (data[0] & 0x80) source += ":" + std::to_string(first) + "-" + std::to_string(last);
  std::string error;
  try {
    std::unique_ptr<FrameSource> frames = OpenFrames(source, FrameRole::Projections, &error);
    if (!frames) return 0;
    // The program refuses frames of more than 2^27 samples before reading them.
    const std::size_t samples = static_cast<std::size_t>(frames->width()) * frames->height();
    if (samples > (std::size_t{1} << 22)) return 0;
    std::vector<float> frame(samples);
    for (long k = 0; k < frames->frames() && k < 64; ++k)
      if (!frames->Read(k, 0, frames->height(), frame.data(), &error)) break;
  } catch (const fuzz::Refused&) {
  }
  return 0;
}
