#include "pci_display.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace sim {

namespace {

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void put32be(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void chunk(std::vector<uint8_t>& png, const char type[4], const std::vector<uint8_t>& data) {
  put32be(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  put32be(png, crc32(body.data(), body.size()));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(raw.size() - pos, 65535);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32be(z, b << 16 | a);
  return z;
}

}  // namespace

PciDisplay::PciDisplay(uint32_t memory_size, uint32_t register_size)
    : memory_(memory_size), regs_(std::max<uint32_t>(register_size, kRegsUsed)) {
  if (const char* path = std::getenv("ZELVO_DISPLAY_PNG")) png_path_ = path;
}

PciDisplay::~PciDisplay() {
  if (!png_path_.empty()) render(png_path_);
}

uint32_t PciDisplay::register_word(uint32_t offset) const {
  offset &= ~3u;
  return regs_[offset] | regs_[offset + 1] << 8 | regs_[offset + 2] << 16 | uint32_t(regs_[offset + 3]) << 24;
}

uint32_t PciDisplay::reg(uint32_t offset) const { return offset < kRegsUsed ? register_word(offset) : 0; }

uint8_t PciDisplay::read(int bar, uint32_t offset) {
  if (bar == 0) return offset < memory_.size() ? memory_[offset] : 0xFF;
  if (bar == 1 && offset < regs_.size()) {
    if ((offset & ~3u) == kPaletteData) return static_cast<uint8_t>(palette_[reg(kPaletteIndex) & 255] >> 8 * (offset & 3));
    return regs_[offset];
  }
  return 0xFF;
}

void PciDisplay::write(int bar, uint32_t offset, uint8_t value) {
  if (bar == 0) {
    if (offset < memory_.size()) memory_[offset] = value;
    return;
  }
  if (bar != 1 || offset >= regs_.size()) return;
  regs_[offset] = value;
  // A word is complete with its last byte.
  if ((offset & 3) == 3) register_written(offset & ~3u);
}

void PciDisplay::register_written(uint32_t offset) {
  if (offset == kPaletteData) {
    uint32_t index = reg(kPaletteIndex);
    palette_[index & 255] = register_word(kPaletteData) & 0xFFFFFF;
    uint32_t next = (index + 1) & 255;
    for (int i = 0; i < 4; ++i) regs_[kPaletteIndex + i] = static_cast<uint8_t>(next >> 8 * i);
  }
  if (!png_path_.empty()) render(png_path_);
}

std::vector<uint8_t> PciDisplay::picture() const {
  uint32_t w = reg(kWidth), h = reg(kHeight), depth = reg(kDepth), pitch = reg(kLineLength), start = reg(kStart);
  std::vector<uint8_t> rgb(size_t{w} * h * 3, 0);
  if (reg(kBlank)) return rgb;
  auto byte = [&](uint64_t at) -> uint8_t { return at < memory_.size() ? memory_[at] : 0; };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint64_t at = uint64_t{start} + uint64_t{y} * pitch + uint64_t{x} * (depth / 8);
      uint32_t c = 0;
      if (depth == 8) {
        c = palette_[byte(at)];
      } else if (depth == 16) {
        uint32_t p = byte(at) | byte(at + 1) << 8;
        uint32_t r = p >> 11 & 31, g = p >> 5 & 63, b = p & 31;
        c = (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
      } else if (depth == 32) {
        c = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16;
      }
      uint8_t* px = &rgb[(size_t{y} * w + x) * 3];
      px[0] = static_cast<uint8_t>(c >> 16);
      px[1] = static_cast<uint8_t>(c >> 8);
      px[2] = static_cast<uint8_t>(c);
    }
  }
  return rgb;
}

bool PciDisplay::render(const std::string& path) const {
  uint32_t w = reg(kWidth), h = reg(kHeight);
  // A picture without size is drawn as one black pixel.
  if (!w || !h || uint64_t{w} * h > (64u << 20)) w = h = 1;
  std::vector<uint8_t> rgb = reg(kWidth) == w && reg(kHeight) == h ? picture() : std::vector<uint8_t>(3, 0);
  std::vector<uint8_t> raw;
  raw.reserve(size_t{h} * (1 + size_t{w} * 3));
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), rgb.begin() + static_cast<long>(size_t{y} * w * 3),
               rgb.begin() + static_cast<long>(size_t{y + 1} * w * 3));
  }
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  put32be(ihdr, w);
  put32be(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter kinds, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", {});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

std::unique_ptr<PciSpaceModel> make_pci_display(const PciFunctionConfig& config) {
  return std::make_unique<PciDisplay>(config.bar[0].size, config.bar[1].size);
}

}  // namespace sim
