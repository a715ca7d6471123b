// The kernel tests' seam to the NAND flash model.
#include <zelvo/mtd/nand_ktest_seam.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "board.h"
#include "nand_raw_bus.h"
#include "soc.h"

namespace {

sim::NandController& nand() { return sim::Board::current().soc().nand; }

// Mapped at its first attach and kept for the run (the bus has no unmapping).
std::unique_ptr<sim::NandRawBus> g_bus;

size_t raw_at(uint32_t chip, uint64_t page) { return g_bus->raw_offset(chip, page); }

}  // namespace

extern "C" int zs_ktest_nand_setup(const char* words) {
  sim::NandConfig config = sim::Board::current().config().nand;
  config.image.clear();  // tests never touch the board's own image
  if (!config.set_all(words ? words : "") || !config.valid()) return -1;
  nand().replace_chip(config);
  nand().array().on_power_cut([] {});  // the array stays off until power_on
  return 0;
}

extern "C" void zs_ktest_nand_power_on(void) { nand().array().power_on(); }

extern "C" void zs_ktest_nand_power_cut_in(uint64_t n) { nand().array().cut_power_in(n); }

extern "C" int zs_ktest_nand_powered(void) { return nand().array().powered(); }

extern "C" uint64_t zs_ktest_nand_operations(void) { return nand().array().programs_and_erases(); }

extern "C" void zs_ktest_nand_raw_page(uint64_t page, uint8_t* out, uint32_t length) {
  std::vector<uint8_t> raw(nand().array().raw_page_size());
  nand().array().read_page(page, raw.data());
  std::copy_n(raw.begin(), std::min<size_t>(length, raw.size()), out);
}

extern "C" void zs_ktest_nand_flip(uint64_t page, uint32_t byte, uint32_t bit) { nand().array().flip(page, byte, bit); }

extern "C" void zs_ktest_nand_stall_reads(int64_t count) { nand().set_stall_reads(count); }

extern "C" int zs_ktest_nandbus_attach(uint32_t phys, const char* words) {
  if (!g_bus) {
    g_bus = std::make_unique<sim::NandRawBus>(phys);
    sim::Board::current().bus().map(phys, g_bus->size(), g_bus.get(), "ktest nand bus");
  }
  return g_bus->configure(words ? words : "") ? 0 : -1;
}

extern "C" void zs_ktest_nandbus_raw(uint32_t chip, uint64_t page, uint8_t* out, uint32_t length) {
  size_t at = raw_at(chip, page);
  auto& s = g_bus->storage();
  for (uint32_t i = 0; i < length; ++i) out[i] = at + i < s.size() ? s[at + i] : 0xff;
}

extern "C" void zs_ktest_nandbus_flip(uint32_t chip, uint64_t page, uint32_t byte, uint32_t bit) {
  size_t at = raw_at(chip, page) + byte;
  if (at < g_bus->storage().size()) g_bus->storage()[at] ^= static_cast<uint8_t>(1u << bit);
}
