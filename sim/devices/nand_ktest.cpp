// The kernel tests' seam to the NAND flash model.
#include <zelvo/mtd/nand_ktest_seam.h>

#include <algorithm>
#include <vector>

#include "board.h"
#include "soc.h"

namespace {

sim::NandController& nand() { return sim::Board::current().soc().nand; }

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

extern "C" int zs_ktest_nand_powered(void) { return nand().array().powered(); }

extern "C" uint64_t zs_ktest_nand_operations(void) { return nand().array().programs_and_erases(); }

extern "C" void zs_ktest_nand_raw_page(uint64_t page, uint8_t* out, uint32_t length) {
  std::vector<uint8_t> raw(nand().array().raw_page_size());
  nand().array().read_page(page, raw.data());
  std::copy_n(raw.begin(), std::min<size_t>(length, raw.size()), out);
}

extern "C" void zs_ktest_nand_flip(uint64_t page, uint32_t byte, uint32_t bit) { nand().array().flip(page, byte, bit); }

extern "C" void zs_ktest_nand_stall_reads(int64_t count) { nand().set_stall_reads(count); }
