// The kernel tests' seam to the NOR flash model.
#include <zelvo/mtd/nor_ktest_seam.h>

#include <cstring>
#include <memory>

#include "board.h"
#include "nor_flash.h"

namespace {

// The window is mapped once (the bus has no unmapping) and forwards to
// whichever bank the latest setup built. The address lines above the bank's
// size are not decoded, so the bank repeats through the window.
class NorWindow : public sim::Device {
 public:
  uint32_t read(uint32_t offset, int width) override {
    return bank ? bank->read(offset % bank->config().window_size(), width) : ~0u;
  }
  void write(uint32_t offset, int width, uint32_t value) override {
    if (bank) bank->write(offset % bank->config().window_size(), width, value);
  }
  std::unique_ptr<sim::NorFlash> bank;
};

std::unique_ptr<NorWindow> g_window;

}  // namespace

extern "C" int zs_ktest_nor_setup(const char* words) {
  sim::NorConfig config;
  config.base = ZS_KTEST_NOR_BASE;
  if (!config.set_all(words ? words : "") || !config.valid() || config.window_size() > ZS_KTEST_NOR_WINDOW) return -1;
  if (!g_window) {
    g_window = std::make_unique<NorWindow>();
    sim::Board::current().bus().map(ZS_KTEST_NOR_BASE, ZS_KTEST_NOR_WINDOW, g_window.get(), "ktest nor bank");
  }
  g_window->bank = std::make_unique<sim::NorFlash>(config, &sim::Board::current().clock());
  return 0;
}

extern "C" void zs_ktest_nor_contents(uint32_t offset, uint8_t* out, uint32_t length) {
  std::memcpy(out, g_window->bank->contents().data() + offset, length);
}

extern "C" void zs_ktest_nor_fill(uint32_t offset, const uint8_t* in, uint32_t length) {
  std::memcpy(g_window->bank->contents().data() + offset, in, length);
}

extern "C" int zs_ktest_nor_locked(uint32_t chip, uint32_t block) { return g_window->bank->locked(chip, block); }

extern "C" uint64_t zs_ktest_nor_operations(void) { return g_window->bank->operations(); }

extern "C" uint64_t zs_ktest_nor_odd_writes(void) { return g_window->bank->odd_writes(); }

extern "C" uint64_t zs_ktest_nor_suspends(void) { return g_window->bank->suspends(); }
