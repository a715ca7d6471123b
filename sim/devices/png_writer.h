// Pictures of the display models as PNG files: 8-bit RGB, stored
// (uncompressed) deflate blocks, so that any PNG reader can check them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Writes w x h pixels of rgb (3 bytes each, row by row) to path; a picture
// without size or with too few bytes is written as one black pixel. False
// when the file cannot be written.
bool write_png_rgb(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb);

}  // namespace sim
