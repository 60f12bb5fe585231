// png_write: pictures for people (slices, contact sheets, plots) as compressed PNG files through
// libpng. Pixels are 8-bit, row 0 at the top: channels 1 (grey) or 3 (RGB), interleaved. The file
// appears under its name only when complete.
#pragma once

#include <cstdint>
#include <string>

// False when the file cannot be written completely (errno may tell why).
bool WritePng(const std::string& path, int width, int height, int channels,
              const std::uint8_t* pixels);
