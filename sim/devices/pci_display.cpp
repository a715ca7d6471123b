#include "pci_display.h"

#include "png_writer.h"

#include <algorithm>
#include <cstdlib>

namespace sim {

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
  bool drawable = w && h && uint64_t{w} * h <= (64u << 20);
  return write_png_rgb(path, w, h, drawable ? picture() : std::vector<uint8_t>());
}

std::unique_ptr<PciSpaceModel> make_pci_display(const PciFunctionConfig& config) {
  return std::make_unique<PciDisplay>(config.bar[0].size, config.bar[1].size);
}

}  // namespace sim
