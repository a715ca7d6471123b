// The kernel tests' seam to the VGA text adapter model.
#include <zelvo/vga_ktest_seam.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "board.h"
#include "vga_text.h"

namespace {

// Mapped at its first attach and kept for the run (the bus has no
// unmapping).
std::unique_ptr<sim::VgaText> g_vga;

sim::VgaText& vga() {
  if (!g_vga) {
    std::fprintf(stderr, "zelvo-ktest: vga used before it was attached\n");
    std::abort();
  }
  return *g_vga;
}

}  // namespace

extern "C" void zs_ktest_vga_attach(int present) {
  static_assert(ZS_KTEST_VGA_MEMORY == sim::VgaText::kMemoryBase && ZS_KTEST_VGA_PORTS == sim::VgaText::kPortBase);
  if (!g_vga) {
    g_vga = std::make_unique<sim::VgaText>();
    g_vga->attach(sim::Board::current().bus());
  }
  g_vga->reset();
  g_vga->set_memory_present(present != 0);
}

extern "C" void zs_ktest_vga_text(uint32_t offset, uint8_t* out, uint32_t n) {
  if (offset >= sim::VgaText::kTextSize) return;
  std::memcpy(out, vga().text() + offset, std::min<size_t>(n, sim::VgaText::kTextSize - offset));
}

extern "C" void zs_ktest_vga_font(uint32_t offset, uint8_t* out, uint32_t n) {
  const auto& p = vga().plane(2);
  if (offset >= p.size()) return;
  std::memcpy(out, p.data() + offset, std::min<size_t>(n, p.size() - offset));
}

extern "C" uint32_t zs_ktest_vga_reg(int kind, int index) {
  const sim::VgaText& v = vga();
  switch (kind) {
    case 'c': return v.crtc(index);
    case 's': return v.seq(index);
    case 'g': return v.gc(index);
    case 'a': return v.attr(index);
    case 'm': return v.misc();
    case 'k': return v.dac_mask();
    case 'd': return v.dac(index);
    default: return 0xFFFFFFFFu;
  }
}

extern "C" int zs_ktest_vga_render(const char* path) { return vga().render(path) ? 0 : -1; }

extern "C" const char* zs_ktest_vga_png_path(void) {
  const char* p = std::getenv("ZELVO_VGA_PNG");
  return p ? p : "";
}
