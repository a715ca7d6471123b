// A VGA adapter in text mode, as the VGA text console drives it.
//
// Where the kernel reaches it:
//   - Video memory at physical 0x100A0000 to 0x100BFFFF: the adapter's ISA
//     range 0xA0000 to 0xBFFFF seen through the SoC's register space, so that
//     the kernel's uncached window (0xB0000000 plus the ISA address) lands
//     on it. Through the bus the graphics controller's memory map decides
//     which part of that range answers (128 KB at 0xA0000, 64 KB at 0xA0000,
//     32 KB at 0xB0000 or 32 KB at 0xB8000).
//   - Text memory (planes 0 and 1, characters at even and attributes at odd
//     addresses) is 32 KB of plain memory that also stands directly in the
//     kernel window at 0xB00B0000 and 0xB00B8000, as a frame buffer would:
//     the console core writes its cells there with ordinary stores, and the
//     model draws from the same bytes.
//   - The registers in a block of 0x400 bytes at physical 0x100C0000 whose
//     offsets are the legacy port numbers (0x3B0 to 0x3DF): a kernel that
//     points its port base (mips_io_port_base) at the block reaches them
//     with its port accessors. A 16-bit write is the index and the value
//     written one after the other. Ports: 0x3C0/0x3C1 attribute controller
//     (index and data on one flip-flop, reset by reading input status 1 at
//     0x3BA or 0x3DA), 0x3C2 miscellaneous output (read back at 0x3CC),
//     0x3C4/0x3C5 sequencer, 0x3C6 DAC mask, 0x3C7/0x3C8 DAC read and write
//     index, 0x3C9 DAC data (red, green, blue, 6 bits each), 0x3CE/0x3CF
//     graphics controller, and the CRT controller at 0x3D4/0x3D5 (colour) or
//     0x3B4/0x3B5 (monochrome) as bit 0 of the miscellaneous output selects.
//
// Planar access (sequencer memory mode bit 2 set) reaches the font plane 2
// and plane 3 only: planes 0 and 1 are text memory, written in odd/even
// access. Registers 0 to 7 of the CRT controller are write-protected while
// bit 7 of register 0x11 is set (the line-compare bit of register 7 stays
// writable).
//
// The picture: 8-pixel character cells (the ninth dot column is not drawn),
// columns from CRT register 1, character height from register 9, displayed
// scan lines from registers 0x12 and 7, row pitch from register 0x13, the
// display start from registers 0x0C/0x0D; glyphs from plane 2 at the
// character map the attribute's bit 3 selects (sequencer register 3);
// colours through the attribute palette, the colour plane enable, the DAC
// mask and the DAC; background of 3 bits when blinking is enabled (blink
// drawn as steady); the cursor (registers 0x0A, 0x0B, 0x0E, 0x0F) in the
// foreground colour of its cell. A screen switched off (sequencer clocking
// mode bit 5) or with the attribute controller's palette access on (index
// bit 5 clear) is black. At power-on the registers hold 80x25 colour text
// with a 16-line character cell; the font plane is empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus.h"

namespace sim {

class VgaText {
 public:
  static constexpr uint32_t kMemoryBase = 0x100A0000, kMemorySize = 0x20000;
  static constexpr uint32_t kPortBase = 0x100C0000, kPortSize = 0x400;
  static constexpr uint32_t kTextSize = 0x8000, kPlaneSize = 0x10000;

  VgaText();
  ~VgaText();
  VgaText(const VgaText&) = delete;
  VgaText& operator=(const VgaText&) = delete;

  // Claims both ranges on the bus and puts the text memory into the kernel
  // window.
  void attach(Bus& bus);
  // Power-on state: the registers of 80x25 colour text, memory cleared.
  void reset();

  Device* memory() { return &memory_; }
  Device* ports() { return &ports_; }

  // When absent, memory reads answer all ones and writes are lost (a probe
  // finds nothing).
  void set_memory_present(bool present) { memory_present_ = present; }

  uint8_t* text() { return text_; }
  const std::vector<uint8_t>& plane(int n) const { return n == 2 ? plane2_ : plane3_; }
  uint8_t crtc(int index) const { return crtc_[index & 0x1F]; }
  uint8_t seq(int index) const { return seq_[index & 7]; }
  uint8_t gc(int index) const { return gc_[index & 15]; }
  uint8_t attr(int index) const { return attr_[index & 0x1F]; }
  uint8_t misc() const { return misc_; }
  uint8_t dac_mask() const { return dac_mask_; }
  // A DAC entry as 0x00RRGGBB of its 6-bit components.
  uint32_t dac(int index) const;

  uint32_t width() const;
  uint32_t height() const;
  // The picture as RGB bytes, row by row.
  std::vector<uint8_t> picture() const;
  // Writes the picture as a PNG file; false when it cannot be written.
  bool render(const std::string& path) const;

 private:
  struct Memory : Device {
    VgaText* vga;
    uint32_t read(uint32_t offset, int width) override;
    void write(uint32_t offset, int width, uint32_t value) override;
  };
  struct Ports : Device {
    VgaText* vga;
    uint32_t read(uint32_t offset, int width) override;
    void write(uint32_t offset, int width, uint32_t value) override;
  };

  uint8_t mem_read(uint32_t offset);
  void mem_write(uint32_t offset, uint8_t value);
  // The offset in the memory map's window of an address of the ISA range,
  // or -1 when the map leaves it out.
  int64_t mapped(uint32_t offset) const;
  uint8_t port_read(uint32_t port);
  void port_write(uint32_t port, uint8_t value);
  uint32_t crtc_base() const { return misc_ & 1 ? 0x3D4 : 0x3B4; }
  uint32_t colour(uint8_t index) const;

  Memory memory_;
  Ports ports_;
  int text_fd_ = -1;
  uint8_t* text_ = nullptr;
  std::vector<uint8_t> plane2_, plane3_;
  bool memory_present_ = true;
  uint8_t misc_ = 0, seq_index_ = 0, gc_index_ = 0, crtc_index_ = 0, attr_index_ = 0;
  bool attr_flip_ = false;
  uint8_t seq_[8] = {}, gc_[16] = {}, crtc_[32] = {}, attr_[32] = {};
  uint8_t dac_[256][3] = {};
  uint8_t dac_mask_ = 0xFF, dac_write_ = 0, dac_read_ = 0, dac_write_step_ = 0, dac_read_step_ = 0;
};

}  // namespace sim
