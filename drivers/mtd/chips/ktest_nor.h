// Test support: a flash_map over the NOR flash model's test window, with a
// fresh bank of chips built from board-file words.
#pragma once

#include <asm/io.h>
#include <zelvo/ktest.h>
#include <zelvo/mtd/cfi.h>
#include <zelvo/mtd/nor_ktest_seam.h>
#include <zelvo/timer.h>

#include "../../../kernel/ktest_signals.h"
#include "../../base/ktest_base.h"
#include "chips_init.h"

namespace zelvo::ktest {

// The probe drivers, registered once per test run.
inline void nor_chip_drivers_ready() {
  static bool done;
  if (done) return;
  done = true;
  cfi_probe_init();
  jedec_probe_init();
  map_rom_init();
  map_absent_init();
}

// What a test needs before its operations may sleep in kernel threads.
inline void nor_sleeping_ready() {
  driver_model_up();
  signals_up();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
}

struct nor_bank {
  flash_map map = {};
  mtd_device* mtd = nullptr;

  // window: the map's size (0: the bank's own size, given as `bank_size`).
  nor_bank(const char* words, int bank_width, u32 bank_size, u32 window = 0) {
    nor_chip_drivers_ready();
    KEXPECT_EQ(zs_ktest_nor_setup(words), 0);
    map.name = "nor-test";
    map.phys_addr = ZS_KTEST_NOR_BASE;
    map.size = window ? window : bank_size;
    map.bank_width = bank_width;
    map.virt_addr = ioremap(ZS_KTEST_NOR_BASE, map.size);
  }
  ~nor_bank() {
    if (mtd) map_destroy(mtd);
    iounmap(map.virt_addr);
  }
  mtd_device* probe(const char* name) { return mtd = do_map_probe(name, &map); }
  cfi_chip_set* cfi() const { return static_cast<cfi_chip_set*>(map.chip_set); }
};

}  // namespace zelvo::ktest
