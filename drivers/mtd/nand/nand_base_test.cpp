#include <asm/io.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/leds.h>
#include <zelvo/mtd/nand.h>
#include <zelvo/mtd/nand_ktest_seam.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../leds/ktest_leds.h"

namespace zelvo {
namespace {

// The raw chip's bus: data port, latch lines and chip number, ready line.
constexpr u32 BUS = 0x1F800000;
u32 lines;

void hw_control(mtd_device*, int dat, u32 ctrl) {
  if (ctrl & NAND_CTRL_CHANGE) {
    lines = (lines & ~7u) | (ctrl & 7);
    __raw_writel(lines, KSEG1ADDR(BUS + 4));
  }
  if (dat != NAND_CMD_NONE) __raw_writeb(static_cast<u8>(dat), KSEG1ADDR(BUS));
}

int device_ready(mtd_device*) { return __raw_readl(KSEG1ADDR(BUS + 8)) & 1; }

void select_chip(mtd_device*, int n) {
  lines = n < 0 ? 0 : static_cast<u32>(n) << 8 | NAND_NCE;
  __raw_writel(lines, KSEG1ADDR(BUS + 4));
}

// A board driver for the raw chip.
struct raw_nand {
  mtd_device mtd = {};
  nand_chip chip = {};

  explicit raw_nand(const char* words, u32 options = 0, u32 bbt_options = 0) {
    KEXPECT_EQ(zs_ktest_nandbus_attach(BUS, words), 0);
    chip.read_address = chip.write_address = KSEG1ADDR(BUS);
    chip.hw_control = hw_control;
    chip.device_ready = device_ready;
    chip.select_chip = select_chip;
    chip.options = options;
    chip.bbt_options = bbt_options;
    chip.ecc.mode = NAND_ECC_SOFT;
    mtd.private_data = &chip;
  }
  // The same chip again: a fresh driver record on the flash as it is.
  void again(u32 options, u32 bbt_options) {
    release();
    mtd = {};
    chip = {};
    chip.read_address = chip.write_address = KSEG1ADDR(BUS);
    chip.hw_control = hw_control;
    chip.device_ready = device_ready;
    chip.select_chip = select_chip;
    chip.options = options;
    chip.bbt_options = bbt_options;
    chip.ecc.mode = NAND_ECC_SOFT;
    mtd.private_data = &chip;
  }
  void release() {
    kfree(chip.bbt);
    kfree(chip.buffers);
    if (chip.badblock_pattern && (chip.badblock_pattern->options & NAND_BBT_DYNAMICSTRUCT)) kfree(chip.badblock_pattern);
    chip.bbt = nullptr;
    chip.buffers = nullptr;
    chip.badblock_pattern = nullptr;
  }
  ~raw_nand() { release(); }
};

KTEST(nand_core, identification_by_table_extended_id_and_onfi) {
  struct {
    const char* words;
    u32 options;
    int result;
    u64 size;
    u32 page, oob, erase;
    int badblock_pos;
    u32 bbt_options;
  } cases[] = {
      // EC D3 51 95 58: five ID bytes, the generic extended-ID rule.
      {"id=EC,D3,51,95,58", 0, 0, 1024ull << 20, 2048, 64, 128 * 1024, 0, NAND_BBT_SCAN2NDPAGE},
      // A small-page row: OOB = page / 32, marker at byte 5 on an 8-bit bus.
      {"id=20,75 page=512 oob=16 pages_per_block=32", 0, 0, 32ull << 20, 512, 16, 16 * 1024, 5, 0},
      // Its 16-bit sibling, marker at 0.
      {"id=20,55 page=512 oob=16 pages_per_block=32 bus16=1", NAND_BUSWIDTH_16, 0, 32ull << 20, 512, 16, 16 * 1024, 0,
       0},
      // Samsung MLC with a six-byte ID period: 8 KiB pages, 436 spare bytes, 1 MiB blocks; marker on the last page.
      {"id=EC,D7,94,72,54,42,EC,D7", 0, 0, 4096ull << 20, 8192, 436, 1024 * 1024, 0, NAND_BBT_SCANLASTPAGE},
      // A 16-bit chip on a bus configured for 8 bits.
      {"id=2C,B3,00,15 bus16=1", 0, -EINVAL, 0, 0, 0, 0, 0, 0},
      // ...and found by the width detection.
      {"id=2C,B3,00,15,00 bus16=1", NAND_BUSWIDTH_AUTO, 0, 1024ull << 20, 2048, 64, 128 * 1024, 0, NAND_BBT_SCAN2NDPAGE},
      // Not in the table: the ONFI page, whose third copy is the good one.
      {"id=2C,00 onfi=1 onfi_bad=2 page=2048 oob=64 pages_per_block=64 blocks=64", 0, 0, 8ull << 20, 2048, 64,
       128 * 1024, 0, NAND_BBT_SCAN2NDPAGE},
      {"id=2C,00", 0, -ENODEV, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    raw_nand n(c.words, c.options);
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(nand_scan_ident(&n.mtd, 1, nullptr), c.result);
    if (c.result) continue;
    KEXPECT_EQ(n.chip.chipsize, c.size);
    KEXPECT_EQ(n.mtd.writesize, c.page);
    KEXPECT_EQ(n.mtd.oobsize, c.oob);
    KEXPECT_EQ(n.mtd.erasesize, c.erase);
    KEXPECT_EQ(n.chip.badblock_pos, c.badblock_pos);
    KEXPECT_EQ(n.chip.bbt_options, c.bbt_options);
    KEXPECT_EQ(n.chip.command == nand_command_lp, c.page > 512);
    if (strstr(c.words, "onfi=1")) {
      KEXPECT(strstr(ktest::log_since(mark), "ONFI param page 2 valid"));
      KEXPECT_EQ(n.chip.onfi_version, 20);
      KEXPECT_STREQ(n.mtd.name, "ZSIM-NAND");
    }
  }
}

KTEST(nand_core, identical_chips_are_counted) {
  raw_nand n("id=20,75 page=512 oob=16 pages_per_block=32 chips=2");
  n.chip.select_chip = select_chip;
  KASSERT_EQ(nand_scan_ident(&n.mtd, 4, nullptr), 0);
  KEXPECT_EQ(n.chip.numchips, 2);
  KEXPECT_EQ(n.mtd.size, 64ull << 20);
}

constexpr const char* SMALL = "id=20,75 page=512 oob=16 pages_per_block=32 bad_blocks=9 marker_pos=5";

KTEST(nand_core, software_ecc_corrects_one_flip_a_step_and_reports_two) {
  raw_nand n(SMALL);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  KEXPECT_EQ(n.chip.ecc.steps, 2);
  KEXPECT_EQ(n.mtd.oob_available, 8u);
  KEXPECT_EQ(n.mtd.subpage_shift, 1);
  u8 data[1024], back[1024];
  for (int i = 0; i < 1024; ++i) data[i] = static_cast<u8>(i * 7 + 3);
  u32 len;
  KASSERT_EQ(mtd_write(&n.mtd, 64 * 512, 1024, &len, data), 0);
  zs_ktest_nandbus_flip(0, 64, 100, 3);  // one flip in step 0 of the first page
  KEXPECT_EQ(mtd_read(&n.mtd, 64 * 512, 1024, &len, back), -EUCLEAN);  // threshold 1
  KEXPECT_EQ(memcmp(back, data, 1024), 0);
  KEXPECT_EQ(n.mtd.ecc_counts.corrected, 1u);
  zs_ktest_nandbus_flip(0, 65, 300, 1);
  zs_ktest_nandbus_flip(0, 65, 301, 2);  // two in step 1 of the second page
  memset(back, 0, sizeof(back));
  KEXPECT_EQ(mtd_read(&n.mtd, 64 * 512, 1024, &len, back), -EBADMSG);
  KEXPECT_EQ(len, 1024u);  // the whole length is still delivered
  KEXPECT_EQ(n.mtd.ecc_counts.failed, 1u);
  KEXPECT_EQ(memcmp(back, data, 512), 0);
}

KTEST(nand_core, oob_auto_mode_and_page_cache) {
  raw_nand n(SMALL);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  u8 free_bytes[5] = {1, 2, 3, 4, 5};
  mtd_oob_ops ops = {};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.oob_offset = 3;
  ops.oob_length = 5;
  ops.oob_buffer = free_bytes;
  KEXPECT_EQ(mtd_write_oob(&n.mtd, 20 * 512, &ops), 0);
  u8 raw[528];
  zs_ktest_nandbus_raw(0, 20, raw, sizeof(raw));
  KEXPECT_EQ(memcmp(raw + 512 + 11, free_bytes, 5), 0);  // free range (8, 8) from its fourth byte
  ops.oob_length = 6;  // past the usable spare bytes
  KEXPECT_EQ(mtd_write_oob(&n.mtd, 20 * 512, &ops), -EINVAL);
  // A partial page read fills the page cache (no subpage reads on 512-byte pages).
  u8 part[100];
  u32 len;
  KEXPECT_EQ(mtd_read(&n.mtd, 30 * 512 + 10, 100, &len, part), 0);
  KEXPECT_EQ(n.chip.cached_page, 30);
}

KTEST(nand_core, bad_blocks_from_markers_stop_an_erase) {
  raw_nand n(SMALL);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 9 * 16384), 1);
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 8 * 16384), 0);
  KEXPECT_EQ(mtd_block_markbad(&n.mtd, 9 * 16384), 0);  // already bad: nothing written
  mtd_erase_request req = {};
  req.target = &n.mtd;
  req.address = 7 * 16384;
  req.length = 4 * 16384;
  KEXPECT_EQ(mtd_erase(&n.mtd, &req), -EIO);
  KEXPECT_EQ(req.state, MTD_ERASE_FAILED);
  // A block marked in use is bad from then on, in memory and by its marker.
  KEXPECT_EQ(mtd_block_markbad(&n.mtd, 12 * 16384), 0);
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 12 * 16384), 1);
  u8 raw[528];
  zs_ktest_nandbus_raw(0, 12 * 32, raw, sizeof(raw));
  KEXPECT_EQ(raw[512 + 5], 0);
}

constexpr const char* ONFI_CHIP = "id=2C,00 onfi=1 page=2048 oob=64 pages_per_block=64 blocks=64 bad_blocks=5";

KTEST(nand_core, large_pages_read_only_the_steps_asked_for) {
  raw_nand n(ONFI_CHIP);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  KEXPECT(n.chip.options & NAND_SUBPAGE_READ);
  KEXPECT_EQ(n.chip.ecc.steps, 8);
  u8* data = static_cast<u8*>(kmalloc(2048, GFP_KERNEL));
  for (int i = 0; i < 2048; ++i) data[i] = static_cast<u8>(i ^ 0x5a);
  u32 len;
  KASSERT_EQ(mtd_write(&n.mtd, 3 * 131072, 2048, &len, data), 0);
  // Two flips in step 5: only a read that covers it sees them.
  zs_ktest_nandbus_flip(0, 3 * 64, 5 * 256 + 7, 1);
  zs_ktest_nandbus_flip(0, 3 * 64, 5 * 256 + 9, 4);
  u8 part[300];
  KEXPECT_EQ(mtd_read(&n.mtd, 3 * 131072 + 10, 100, &len, part), 0);
  KEXPECT_EQ(memcmp(part, data + 10, 100), 0);
  KEXPECT_EQ(n.chip.cached_page, -1);
  KEXPECT_EQ(mtd_read(&n.mtd, 3 * 131072 + 5 * 256, 16, &len, part), -EBADMSG);
  // Steps 2 and 3 together: their ECC bytes are fetched in one column change.
  zs_ktest_nandbus_flip(0, 3 * 64, 2 * 256 + 100, 0);
  KEXPECT_EQ(mtd_read(&n.mtd, 3 * 131072 + 2 * 256 + 50, 300, &len, part), -EUCLEAN);
  KEXPECT_EQ(memcmp(part, data + 2 * 256 + 50, 100), 0);
  kfree(data);
}

KTEST(nand_core, flash_tables_are_created_updated_and_read_back) {
  raw_nand n(ONFI_CHIP, 0, NAND_BBT_USE_FLASH);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  KEXPECT_EQ(n.chip.bbt_td->pages[0], 63 * 64);
  KEXPECT_EQ(n.chip.bbt_md->pages[0], 62 * 64);  // the mirror skips the main table's block
  KEXPECT_EQ(n.chip.bbt_td->version[0], 1);
  u8 raw[2048 + 64];
  zs_ktest_nandbus_raw(0, 63 * 64, raw, sizeof(raw));
  KEXPECT_EQ(memcmp(raw + 2048 + 8, "Bbt0", 4), 0);
  KEXPECT_EQ(raw[2048 + 12], 1);
  KEXPECT_EQ(raw[5 / 4] >> (5 % 4 * 2) & 3, 0);  // factory bad: 00
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 60 * 131072), 1);  // reserved for the tables
  KEXPECT_EQ(mtd_block_markbad(&n.mtd, 20 * 131072), 0);
  KEXPECT_EQ(n.chip.bbt_td->version[0], 2);
  KEXPECT_EQ(n.chip.bbt_md->version[0], 2);

  // A new scan finds both tables and reads them.
  n.again(0, NAND_BBT_USE_FLASH);
  u64 mark = ktest::log_mark();
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "Bad block table found at page 4032, version 0x02"));
  KEXPECT(!strstr(log, "Scanning device for bad blocks"));
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 5 * 131072), 1);
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 20 * 131072), 1);
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 21 * 131072), 0);
}

KTEST(nand_core, a_lost_main_table_is_rewritten_from_the_mirror) {
  raw_nand n(ONFI_CHIP, 0, NAND_BBT_USE_FLASH);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  // Spoil the main table's marker: only the mirror is found.
  zs_ktest_nandbus_flip(0, 63 * 64, 2048 + 8, 0);
  n.again(0, NAND_BBT_USE_FLASH);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  KEXPECT_EQ(n.chip.bbt_td->pages[0], 63 * 64);
  KEXPECT_EQ(mtd_block_isbad(&n.mtd, 5 * 131072), 1);
  u8 raw[2048 + 64];
  zs_ktest_nandbus_raw(0, 63 * 64, raw, sizeof(raw));
  KEXPECT_EQ(memcmp(raw + 2048 + 8, "Bbt0", 4), 0);
}

// The "nand-disk" trigger is lit while the core waits for a busy chip and
// dark again once it reports ready; removing the core releases the LED.
led_classdev* activity_led;
int levels_seen_busy[4];
int busy_polls;
int ready_on_third_poll(mtd_device*) {
  if (busy_polls < 4) levels_seen_busy[busy_polls] = activity_led->brightness;
  return ++busy_polls >= 3;
}
void ignore_command(mtd_device*, u32, int, int) {}
u8 status_ready(mtd_device*) { return NAND_STATUS_READY; }

KTEST(nand_core, activity_led_is_lit_while_a_chip_is_busy) {
  ktest::leds_up();
  KASSERT_EQ(nand_base_init(), 0);
  ktest::test_led led("zt:nand", "nand-disk");
  KASSERT_EQ(led.reg(), 0);
  activity_led = &led.led;
  mtd_device mtd = {};
  nand_chip chip = {};
  chip.device_ready = ready_on_third_poll;
  chip.command = ignore_command;
  chip.read_byte = status_ready;
  mtd.private_data = &chip;
  for (int erasing = 0; erasing < 2; ++erasing) {
    busy_polls = 0;
    memset(levels_seen_busy, 0, sizeof(levels_seen_busy));
    chip.state = erasing ? FL_ERASING : FL_READY;
    if (erasing) KEXPECT_EQ(nand_wait(&mtd, &chip), NAND_STATUS_READY);
    else nand_wait_ready(&mtd);
    KEXPECT_EQ(busy_polls, 3);
    for (int i = 0; i < 3; ++i) KEXPECT_EQ(levels_seen_busy[i], LED_FULL);
    KEXPECT_EQ(led.sent, LED_OFF);
  }
  // A real chip's erase goes through the same waits.
  raw_nand n(ONFI_CHIP);
  KASSERT_EQ(nand_scan(&n.mtd, 1), 0);
  int sends = led.sends;
  mtd_erase_request ei = {};
  ei.target = &n.mtd;
  ei.address = 131072;
  ei.length = 131072;
  KEXPECT_EQ(mtd_erase(&n.mtd, &ei), 0);
  KEXPECT(led.sends >= sends + 2);
  KEXPECT_EQ(led.sent, LED_OFF);
  nand_base_exit();
  KEXPECT(led.led.trigger == nullptr);
  nand_wait_ready(&mtd);  // no trigger any more: nothing lit
  KEXPECT_EQ(led.sent, LED_OFF);
}

}  // namespace
}  // namespace zelvo
