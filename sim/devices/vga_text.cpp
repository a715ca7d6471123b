#include "vga_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "memory.h"
#include "png_writer.h"

namespace sim {

namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Kernel addresses where the text memory stands in the window: the
// monochrome and the colour text windows of the uncached segment.
constexpr uint32_t kTextWindows[] = {0xB00B0000u, 0xB00B8000u};

// The 16 colours of the power-on DAC entries, 6 bits per component.
constexpr uint8_t kPowerOnDac[16][3] = {
    {0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},  {42, 0, 0},   {42, 0, 42},  {42, 21, 0},  {42, 42, 42},
    {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63}, {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
// The attribute palette of colour text at power-on: EGA colour numbers.
constexpr uint8_t kPowerOnPalette[16] = {0, 1, 2, 3, 4, 5, 0x14, 7, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

}  // namespace

VgaText::VgaText() : plane2_(kPlaneSize), plane3_(kPlaneSize) {
  memory_.vga = this;
  ports_.vga = this;
  text_fd_ = memfd_create("zelvo-vga-text", 0);
  if (text_fd_ < 0) die("sim: memfd_create vga");
  if (ftruncate(text_fd_, kTextSize) != 0) die("sim: ftruncate vga");
  void* v = mmap(nullptr, kTextSize, PROT_READ | PROT_WRITE, MAP_SHARED, text_fd_, 0);
  if (v == MAP_FAILED) die("sim: mmap vga");
  text_ = static_cast<uint8_t*>(v);
  reset();
}

VgaText::~VgaText() {
  munmap(text_, kTextSize);
  close(text_fd_);
}

void VgaText::attach(Bus& bus) {
  bus.map(kMemoryBase, kMemorySize, &memory_, "vga memory");
  bus.map(kPortBase, kPortSize, &ports_, "vga registers");
  for (uint32_t kaddr : kTextWindows) {
    void* want = kwin(kaddr);
    if (mmap(want, kTextSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, text_fd_, 0) != want)
      die("sim: mmap vga text into the kernel window");
  }
}

void VgaText::reset() {
  std::memset(text_, 0, kTextSize);
  std::fill(plane2_.begin(), plane2_.end(), 0);
  std::fill(plane3_.begin(), plane3_.end(), 0);
  memory_present_ = true;
  misc_ = 0x67;
  static constexpr uint8_t seq[5] = {0x03, 0x00, 0x03, 0x00, 0x02};
  static constexpr uint8_t gc[9] = {0, 0, 0, 0, 0, 0x10, 0x0E, 0x0F, 0xFF};
  static constexpr uint8_t crtc[25] = {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00, 0x4F, 0x0D, 0x0E, 0x00,
                                       0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};
  std::memset(seq_, 0, sizeof seq_);
  std::memset(gc_, 0, sizeof gc_);
  std::memset(crtc_, 0, sizeof crtc_);
  std::memset(attr_, 0, sizeof attr_);
  std::memcpy(seq_, seq, sizeof seq);
  std::memcpy(gc_, gc, sizeof gc);
  std::memcpy(crtc_, crtc, sizeof crtc);
  std::memcpy(attr_, kPowerOnPalette, sizeof kPowerOnPalette);
  attr_[0x10] = 0x0C;
  attr_[0x12] = 0x0F;
  std::memset(dac_, 0, sizeof dac_);
  std::memcpy(dac_, kPowerOnDac, sizeof kPowerOnDac);
  for (int i = 0; i < 8; ++i) std::memcpy(dac_[0x38 + i], kPowerOnDac[8 + i], 3);
  std::memcpy(dac_[0x14], kPowerOnDac[6], 3);
  dac_mask_ = 0xFF;
  seq_index_ = gc_index_ = crtc_index_ = 0;
  attr_index_ = 0x20;
  attr_flip_ = false;
  dac_write_ = dac_read_ = dac_write_step_ = dac_read_step_ = 0;
}

uint32_t VgaText::dac(int index) const {
  const uint8_t* e = dac_[index & 255];
  return uint32_t{e[0]} << 16 | uint32_t{e[1]} << 8 | e[2];
}

// ---- Video memory ------------------------------------------------------------------

int64_t VgaText::mapped(uint32_t offset) const {
  switch ((gc_[6] >> 2) & 3) {
    case 0: return offset;
    case 1: return offset < 0x10000 ? int64_t{offset} : -1;
    case 2: return offset >= 0x10000 && offset < 0x18000 ? int64_t{offset - 0x10000} : -1;
    default: return offset >= 0x18000 ? int64_t{offset - 0x18000} : -1;
  }
}

uint8_t VgaText::mem_read(uint32_t offset) {
  int64_t at = mapped(offset);
  if (!memory_present_ || at < 0) return 0xFF;
  if (!(seq_[4] & 4)) return text_[at & (kTextSize - 1)];
  switch (gc_[4] & 3) {
    case 2: return plane2_[at & (kPlaneSize - 1)];
    case 3: return plane3_[at & (kPlaneSize - 1)];
    default: return 0xFF;
  }
}

void VgaText::mem_write(uint32_t offset, uint8_t value) {
  int64_t at = mapped(offset);
  if (!memory_present_ || at < 0) return;
  uint8_t mask = seq_[2];
  if (!(seq_[4] & 4)) {
    // Odd/even: even addresses are plane 0 (characters), odd ones plane 1
    // (attributes).
    if (mask & (1u << (at & 1))) text_[at & (kTextSize - 1)] = value;
    return;
  }
  if (mask & 4) plane2_[at & (kPlaneSize - 1)] = value;
  if (mask & 8) plane3_[at & (kPlaneSize - 1)] = value;
}

uint32_t VgaText::Memory::read(uint32_t offset, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t{vga->mem_read(offset + i)} << 8 * i;
  return v;
}

void VgaText::Memory::write(uint32_t offset, int width, uint32_t value) {
  for (int i = 0; i < width; ++i) vga->mem_write(offset + i, static_cast<uint8_t>(value >> 8 * i));
}

// ---- Registers ------------------------------------------------------------------------

uint8_t VgaText::port_read(uint32_t port) {
  uint32_t crtc = crtc_base();
  if (port == crtc) return crtc_index_;
  if (port == crtc + 1) return crtc_[crtc_index_ & 0x1F];
  if (port == crtc + 6) {  // input status 1: resets the attribute flip-flop
    attr_flip_ = false;
    return 0;
  }
  switch (port) {
    case 0x3C0: return attr_index_;
    case 0x3C1: return attr_[attr_index_ & 0x1F];
    case 0x3C4: return seq_index_;
    case 0x3C5: return seq_[seq_index_ & 7];
    case 0x3C6: return dac_mask_;
    case 0x3C7: return dac_read_step_ ? 3 : 0;
    case 0x3C8: return dac_write_;
    case 0x3C9: {
      uint8_t v = dac_[dac_read_][dac_read_step_];
      if (++dac_read_step_ == 3) {
        dac_read_step_ = 0;
        ++dac_read_;
      }
      return v;
    }
    case 0x3CC: return misc_;
    case 0x3CE: return gc_index_;
    case 0x3CF: return gc_[gc_index_ & 15];
    default: return 0xFF;
  }
}

void VgaText::port_write(uint32_t port, uint8_t value) {
  uint32_t crtc = crtc_base();
  if (port == crtc) {
    crtc_index_ = value;
    return;
  }
  if (port == crtc + 1) {
    uint8_t i = crtc_index_ & 0x1F;
    if (i < 8 && (crtc_[0x11] & 0x80)) {
      if (i == 7) crtc_[7] = static_cast<uint8_t>((crtc_[7] & ~0x10) | (value & 0x10));
      return;
    }
    crtc_[i] = value;
    return;
  }
  switch (port) {
    case 0x3C0:
      if (!attr_flip_)
        attr_index_ = value;
      else
        attr_[attr_index_ & 0x1F] = value;
      attr_flip_ = !attr_flip_;
      return;
    case 0x3C2: misc_ = value; return;
    case 0x3C4: seq_index_ = value; return;
    case 0x3C5: seq_[seq_index_ & 7] = value; return;
    case 0x3C6: dac_mask_ = value; return;
    case 0x3C7:
      dac_read_ = value;
      dac_read_step_ = 0;
      return;
    case 0x3C8:
      dac_write_ = value;
      dac_write_step_ = 0;
      return;
    case 0x3C9:
      dac_[dac_write_][dac_write_step_] = value & 0x3F;
      if (++dac_write_step_ == 3) {
        dac_write_step_ = 0;
        ++dac_write_;
      }
      return;
    case 0x3CE: gc_index_ = value; return;
    case 0x3CF: gc_[gc_index_ & 15] = value; return;
    default: return;
  }
}

uint32_t VgaText::Ports::read(uint32_t offset, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint32_t{vga->port_read(offset + i)} << 8 * i;
  return v;
}

void VgaText::Ports::write(uint32_t offset, int width, uint32_t value) {
  for (int i = 0; i < width; ++i) vga->port_write(offset + i, static_cast<uint8_t>(value >> 8 * i));
}

// ---- The picture ------------------------------------------------------------------------

uint32_t VgaText::width() const { return (crtc_[1] + 1u) * 8; }

uint32_t VgaText::height() const {
  return (crtc_[0x12] | (crtc_[7] & 2u) << 7 | (crtc_[7] & 0x40u) << 3) + 1;
}

uint32_t VgaText::colour(uint8_t index) const {
  uint8_t c = attr_[index & attr_[0x12] & 15];
  if (attr_[0x10] & 0x80)
    c = static_cast<uint8_t>((c & 0x0F) | (attr_[0x14] & 3) << 4);
  c = static_cast<uint8_t>((c & 0x3F) | (attr_[0x14] & 0x0C) << 4);
  const uint8_t* e = dac_[c & dac_mask_];
  auto eight = [](uint8_t v) { return uint32_t{v} << 2 | v >> 4; };
  return eight(e[0]) << 16 | eight(e[1]) << 8 | eight(e[2]);
}

std::vector<uint8_t> VgaText::picture() const {
  uint32_t w = width(), h = height();
  std::vector<uint8_t> rgb(size_t{w} * h * 3, 0);
  if ((seq_[1] & 0x20) || !(attr_index_ & 0x20)) return rgb;
  uint32_t cell_h = (crtc_[9] & 0x1F) + 1u;
  uint32_t cols = crtc_[1] + 1u, pitch = 2u * crtc_[0x13];
  uint32_t start = uint32_t{crtc_[0x0C]} << 8 | crtc_[0x0D];
  uint32_t cursor = uint32_t{crtc_[0x0E]} << 8 | crtc_[0x0F];
  uint32_t cur_from = crtc_[0x0A] & 0x1F, cur_to = crtc_[0x0B] & 0x1F;
  bool cursor_on = !(crtc_[0x0A] & 0x20);
  // Character map select: map A (attribute bit 3 set) and map B, 8 KB
  // steps in a 16 KB-aligned order.
  auto map_offset = [](uint32_t n) { return (n & 3) * 0x4000 + (n >> 2) * 0x2000; };
  uint32_t map_a = map_offset((seq_[3] >> 2 & 3) | (seq_[3] >> 3 & 4));
  uint32_t map_b = map_offset((seq_[3] & 3) | (seq_[3] >> 2 & 4));
  bool blink = attr_[0x10] & 8;
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t row = y / cell_h, line = y % cell_h;
    for (uint32_t col = 0; col < cols; ++col) {
      uint32_t cell = start + row * pitch + col;
      uint32_t at = (cell * 2) & (kTextSize - 1);
      uint8_t ch = text_[at], a = text_[at + 1];
      uint8_t glyph = plane2_[((a & 8) ? map_a : map_b) + ch * 32u + (line & 31)];
      bool cursor_line = cursor_on && cell == cursor && line >= cur_from && line <= cur_to;
      uint32_t fg = colour(a & 15), bg = colour(blink ? (a >> 4) & 7 : a >> 4);
      for (uint32_t x = 0; x < 8; ++x) {
        uint32_t c = (cursor_line || (glyph & (0x80 >> x))) ? fg : bg;
        uint8_t* px = &rgb[(size_t{y} * w + col * 8 + x) * 3];
        px[0] = static_cast<uint8_t>(c >> 16);
        px[1] = static_cast<uint8_t>(c >> 8);
        px[2] = static_cast<uint8_t>(c);
      }
    }
  }
  return rgb;
}

bool VgaText::render(const std::string& path) const { return write_png_rgb(path, width(), height(), picture()); }

}  // namespace sim
