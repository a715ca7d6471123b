// A display function on the PCI bus (class 0x0380): BAR 0 is its frame
// memory, BAR 1 its registers, 32-bit little-endian words:
//
//   0x00 width in pixels       0x04 height in lines
//   0x08 depth: 8 (palette), 16 (RGB 5:6:5) or 32 (XRGB 8:8:8:8) bits
//   0x0C line length in bytes  0x10 display start: byte offset of the
//                                   picture in the frame memory
//   0x14 blank: non-zero shows black
//   0x18 palette index         0x1C palette entry 0x00RRGGBB at the index;
//                                   a write moves the index on by one
//
// The picture is rendered to a PNG file (when a path is set) on every
// register write and when the model goes away at exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pci_function.h"

namespace sim {

class PciDisplay : public PciSpaceModel {
 public:
  enum Reg : uint32_t {
    kWidth = 0x00, kHeight = 0x04, kDepth = 0x08, kLineLength = 0x0C, kStart = 0x10, kBlank = 0x14,
    kPaletteIndex = 0x18, kPaletteData = 0x1C, kRegsUsed = 0x20
  };

  PciDisplay(uint32_t memory_size, uint32_t register_size);
  ~PciDisplay() override;

  uint8_t read(int bar, uint32_t offset) override;
  void write(int bar, uint32_t offset, uint8_t value) override;

  uint32_t reg(uint32_t offset) const;
  uint32_t palette(int index) const { return palette_[index & 255]; }
  // Where renders go ("" for nowhere); the path of the environment
  // variable ZELVO_DISPLAY_PNG at first.
  void set_png_path(std::string path) { png_path_ = std::move(path); }
  // The picture as RGB bytes, row by row.
  std::vector<uint8_t> picture() const;
  // Writes the picture as a PNG file; false when it cannot be written.
  bool render(const std::string& path) const;

 private:
  uint32_t register_word(uint32_t offset) const;
  void register_written(uint32_t offset);

  std::vector<uint8_t> memory_;
  std::vector<uint8_t> regs_;
  uint32_t palette_[256] = {};
  std::string png_path_;
};

}  // namespace sim
