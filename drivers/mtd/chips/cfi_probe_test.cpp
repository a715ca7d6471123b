// The chip-driver registry and the CFI probe on the NOR flash model: every
// interleave and chip width a bank allows, aliases of a repeating window,
// command words, ROM and absent maps.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "ktest_nor.h"

namespace zelvo {
namespace {

using ktest::nor_bank;

constexpr u32 KiB = 1024, MiB = 1024 * 1024;

KTEST(nor_probe, cfi_finds_chips_of_every_bank_layout) {
  struct row {
    const char* words;
    int bank_width, interleave, chip_word_bytes;
    u32 bank_size, erasesize;
  } rows[] = {
      {"width=2 interleave=1 chip_kb=1024 block_kb=64", 2, 1, 2, 1 * MiB, 64 * KiB},
      {"width=1 interleave=2 chip_kb=512 block_kb=32", 2, 2, 1, 1 * MiB, 64 * KiB},
      {"width=1 interleave=1 chip_kb=512 block_kb=64", 1, 1, 1, 512 * KiB, 64 * KiB},
      {"width=2 interleave=2 chip_kb=2048 block_kb=128", 4, 2, 2, 4 * MiB, 256 * KiB},
  };
  for (const row& r : rows) {
    nor_bank bank(r.words, r.bank_width, r.bank_size);
    mtd_device* mtd = bank.probe("cfi_probe");
    KASSERT(mtd);
    KEXPECT_EQ(bank.cfi()->interleave, r.interleave);
    KEXPECT_EQ(bank.cfi()->chip_word_bytes, r.chip_word_bytes);
    KEXPECT_EQ(bank.cfi()->chip_count, 1);
    // Ids are read as one 16-bit query: two x8 chips show theirs twice.
    KEXPECT_EQ(bank.cfi()->manufacturer_id & 0xFF, 0x89);
    KEXPECT_EQ(bank.cfi()->chip_id & 0xFF, 0x18);
    KEXPECT_EQ(mtd->size, u64{r.bank_size});
    KEXPECT_EQ(mtd->erasesize, r.erasesize);
    KEXPECT_EQ(mtd->type, MTD_NORFLASH);
    // The chips are back in array mode: an erased bank reads as ones.
    u8 buf[16];
    u32 retlen = 0;
    KEXPECT_EQ(mtd_read(mtd, 0, sizeof buf, &retlen, buf), 0);
    KEXPECT(buf[0] == 0xFF && buf[15] == 0xFF && retlen == sizeof buf);
  }
}

KTEST(nor_probe, repeating_window_is_one_chip_and_a_too_small_window_cuts_it) {
  {
    // 1 MiB bank seen twice in a 2 MiB window: the upper copy is an alias.
    nor_bank bank("width=2 chip_kb=1024", 2, 1 * MiB, 2 * MiB);
    u64 mark = ktest::log_mark();
    KASSERT(bank.probe("cfi_probe"));
    KEXPECT_EQ(bank.cfi()->chip_count, 1);
    KEXPECT(strstr(ktest::log_since(mark), "nor-test: Found an alias at 0x100000 for the chip at 0x0"));
    KEXPECT_EQ(bank.mtd->size, u64{1 * MiB});
  }
  {
    nor_bank bank("width=2 chip_kb=2048", 2, 2 * MiB, 1 * MiB);
    u64 mark = ktest::log_mark();
    KASSERT(bank.probe("cfi_probe"));
    const char* log = ktest::log_since(mark);
    KEXPECT(strstr(log, "NOR chip too large to fit in mapping. Attempting to cope..."));
    KEXPECT(strstr(log, "Reducing visibility of 2048KiB chip to 1024KiB"));
    KEXPECT_EQ(bank.mtd->size, u64{1 * MiB});
  }
}

KTEST(nor_probe, chips_without_a_query_are_not_found_by_cfi) {
  nor_bank bank("width=2 chip_kb=1024 jedec_only=1", 2, 1 * MiB);
  KEXPECT(!bank.probe("cfi_probe"));
  KEXPECT(!bank.map.chip_set);
  KEXPECT(!do_map_probe("no_such_probe", &bank.map));
}

KTEST(nor_probe, jedec_finds_chips_by_their_ids) {
  {
    // An Intel chip without a query, driven by the Intel/Sharp set.
    nor_bank bank("width=1 chip_kb=2048 block_kb=64 jedec_only=1 manufacturer=0x89 device=0xA0", 1, 2 * MiB);
    u64 mark = ktest::log_mark();
    mtd_device* mtd = bank.probe("jedec_probe");
    KASSERT(mtd);
    KEXPECT(strstr(ktest::log_since(mark), "Found: Intel 28F016S5"));
    KEXPECT_EQ(bank.cfi()->probe_mode, CFI_MODE_JEDEC);
    KEXPECT_EQ(bank.cfi()->unlock_addr_1, 0);
    KEXPECT_EQ(mtd->size, u64{2 * MiB});
    KEXPECT_EQ(mtd->erasesize, 64 * KiB);
    KEXPECT_EQ(mtd->numeraseregions, 1);
    const u8 data[5] = {0x10, 0x20, 0x30, 0x40, 0x50};
    u32 retlen = 0;
    KEXPECT_EQ(mtd_write(mtd, 0x10003, 5, &retlen, data), 0);
    u8 back[5];
    KEXPECT_EQ(mtd_read(mtd, 0x10003, 5, &retlen, back), 0);
    KEXPECT(!memcmp(back, data, 5));
  }
  {
    // An AMD bottom-boot chip on a 16-bit bus: unlock pair 0x555/0x2AA in
    // chip words, four erase regions.
    nor_bank bank("cmdset=amd width=2 chip_kb=2048 block_kb=64 jedec_only=1 manufacturer=0x01 device=0x2249", 2,
                  2 * MiB);
    u64 mark = ktest::log_mark();
    KEXPECT(bank.probe("jedec_probe"));
    const char* log = ktest::log_since(mark);
    KEXPECT(strstr(log, "Found: AMD AM29LV160DB"));
    KEXPECT(strstr(log, "nor-test: Found 1 x16 devices at 0x0 in 16-bit bank"));
  }
  {
    // Unknown ids, and a chip too large for its window, match no row.
    nor_bank unknown("width=2 chip_kb=1024 jedec_only=1 manufacturer=0x89 device=0x1234", 2, 1 * MiB);
    KEXPECT(!unknown.probe("jedec_probe"));
    nor_bank large("width=1 chip_kb=2048 jedec_only=1 manufacturer=0x89 device=0xA0", 1, 2 * MiB, 1 * MiB);
    KEXPECT(!large.probe("jedec_probe"));
  }
}

KTEST(nor_probe, command_words_and_addresses) {
  flash_map map = {};
  cfi_chip_set cfi = {};
  // Two x8 chips on a 16-bit bank: the byte in both halves, offsets doubled.
  map.bank_width = 2;
  cfi.interleave = 2;
  cfi.chip_word_bytes = 1;
  KEXPECT_EQ(cfi_build_cmd(0x98, &map, &cfi), 0x9898u);
  KEXPECT_EQ(cfi_build_cmd_addr(0x55, &map, &cfi), 0xAAu);
  // An x16 chip on an 8-bit bank takes the low address line for 0x..AA.
  map.bank_width = 1;
  cfi.interleave = 1;
  cfi.chip_word_bytes = 2;
  KEXPECT_EQ(cfi_build_cmd_addr(0x2AA, &map, &cfi), 0x555u);
  KEXPECT_EQ(cfi_build_cmd_addr(0x555, &map, &cfi), 0xAAAu);
  // Big-endian x16 chip: the command in the top byte of its lane.
  map.bank_width = 2;
  map.byte_order = MAP_BYTE_ORDER_BIG;
  KEXPECT_EQ(cfi_build_cmd(0x98, &map, &cfi), 0x9800u);
}

int fixup_calls[2];
int fixup_order;
void count_any(mtd_device*) { fixup_calls[0] = ++fixup_order; }
void count_ids(mtd_device*) { fixup_calls[1] = ++fixup_order; }

KTEST(nor_probe, fixups_run_every_matching_entry_in_order) {
  nor_bank bank("width=2 chip_kb=1024", 2, 1 * MiB);
  KASSERT(bank.probe("cfi_probe"));
  const cfi_fixup_entry table[] = {
      {0x0020, CFI_ID_ANY, count_ids},  // another maker: skipped
      {CFI_ID_ANY, CFI_ID_ANY, count_any},
      {0x0089, 0x0018, count_ids},
      {0, 0, nullptr},
  };
  fixup_order = 0;
  cfi_fixup(bank.mtd, table);
  KEXPECT_EQ(fixup_calls[0], 1);
  KEXPECT_EQ(fixup_calls[1], 2);
}

KTEST(nor_probe, rom_and_absent_maps) {
  nor_bank bank("width=2 chip_kb=64 block_kb=64", 2, 64 * KiB);
  const u8 pattern[] = {1, 2, 3, 4, 5};
  zs_ktest_nor_fill(0x101, pattern, sizeof pattern);
  KASSERT(bank.probe("map_rom"));
  KEXPECT_EQ(bank.mtd->type, MTD_ROM);
  KEXPECT_EQ(bank.mtd->erasesize, 64 * KiB);
  u8 buf[5];
  u32 retlen = 0;
  KEXPECT_EQ(mtd_read(bank.mtd, 0x101, 5, &retlen, buf), 0);
  KEXPECT(!memcmp(buf, pattern, 5) && retlen == 5);
  KEXPECT_EQ(bank.mtd->write(bank.mtd, 0, 1, &retlen, buf), -EROFS);
  map_destroy(bank.mtd);

  bank.mtd = bank.probe("map_absent");
  KASSERT(bank.mtd);
  KEXPECT_EQ(bank.mtd->type, MTD_ABSENT);
  KEXPECT_EQ(bank.mtd->read(bank.mtd, 0, 1, &retlen, buf), -ENODEV);
  mtd_erase_request req = {};
  KEXPECT_EQ(bank.mtd->erase(bank.mtd, &req), -ENODEV);
}

}  // namespace
}  // namespace zelvo
