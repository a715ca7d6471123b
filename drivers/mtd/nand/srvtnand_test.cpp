#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/moduleparam.h>
#include <zelvo/ktest_log.h>
#include <zelvo/vmalloc.h>

#include "srvtnand_chips.h"
#include "srvtnand_ktest.h"

namespace zelvo {
namespace {

using ktest::nand_device;

constexpr u32 PAGE = 2048, BLOCK = 128 * 1024;

KTEST(srvtnand, chip_table_lookup_with_extended_bytes) {
  struct {
    u32 id;
    u8 fifth;
    int row;  // 1-based, 40 = not matched
  } cases[] = {
      {0xECD35195, 0x58, 6},  {0xECD755B6, 0x78, 26}, {0xECD7D529, 0x38, 27}, {0xECD7C572, 0x54, 28},
      {0xECD59429, 0x34, 29}, {0xECD58472, 0x50, 30}, {0x2CF18095, 0x00, 36}, {0x2CDA9095, 0x00, 37},
      {0x2CDC9095, 0x54, 38}, {0x2C380026, 0x04, 39}, {0x99D35195, 0x58, 40}, {0xECD7FFFF, 0xFF, 40},
  };
  for (const auto& c : cases) {
    bool matched;
    KEXPECT_EQ(srvtnand_find_chip(c.id, c.fifth, &matched) + 1, c.row);
    KEXPECT_EQ(matched, c.row != 40);
  }
}

// A chip record scanned on its own, without its bad-block table.
struct scanned {
  mtd_device mtd = {};
  srvtnand_chip chip = {};
  srvtnand_controller ctrl = {};
  u8* buffers = static_cast<u8*>(kzalloc(SRVTNAND_PAGE_BUFFER_SIZE, GFP_KERNEL));
  int result;

  static int no_table(mtd_device*) { return 0; }
  explicit scanned(const char* words) {
    zs_ktest_nand_setup(words);
    ctrl.buffers = buffers;
    ctrl.numchips = 1;
    spin_lock_init(&ctrl.lock);
    init_waitqueue_head(&ctrl.wq);
    chip.ctrl = &ctrl;
    chip.scan_bbt = no_table;
    mtd.private_data = &chip;
    result = srvtnand_scan(&mtd, 0, 1);
  }
  ~scanned() {
    unregister_reboot_notifier(&mtd.reboot_hook);
    kfree(buffers);
  }
};

KTEST(srvtnand, scan_decodes_id_bytes_into_geometry_and_ecc) {
  struct {
    const char* chip;
    u64 size;
    u32 page, block, spare;
    u8 cell;
    int level, required;
    u32 oobavail;
  } cases[] = {
      // Fourth-byte decoder: EC D3 51 95 58 is 4 planes of 256 MiB.
      {"", 1024ull << 20, 2048, 128 * 1024, 16, 0, 4, 0, 35},
      // Five-byte decoder: MLC, 218 spare bytes for 8 steps, BCH-8 required.
      {"id=EC,D5,94,29,34 size_mb=2048 page_size=4096 block_size=524288 spare_per_step=27 ecc=bch8", 2048ull << 20,
       4096, 512 * 1024, 27, 4, 8, 8, 111},
      // Micron decoder: 4 KiB pages, 128 pages a block, 2048 blocks.
      {"id=2C,38,00,26,04 size_mb=1024 page_size=4096 block_size=524288 spare_per_step=27 ecc=bch8", 1024ull << 20,
       4096, 512 * 1024, 27, 0, 8, 0, 111},
      // Row 38 takes the fourth byte: 2 KiB pages, 128 KiB blocks, 4 planes of 128 MiB.
      {"id=2C,DC,90,95,54 size_mb=512", 512ull << 20, 2048, 128 * 1024, 16, 0, 4, 0, 35},
      // Row 27: 8192 blocks of 512 KiB, BCH-8 required.
      {"id=EC,D7,D5,29,38 size_mb=4096 page_size=4096 block_size=524288 spare_per_step=27 ecc=bch8", 4096ull << 20,
       4096, 512 * 1024, 27, 4, 8, 8, 111},
      // Row 36 decodes nothing: the firmware's configuration stands.
      {"id=2C,F1,80,95,04 size_mb=128", 128ull << 20, 2048, 128 * 1024, 16, 0, 4, 0, 35},
  };
  for (const auto& c : cases) {
    scanned s(c.chip);
    KEXPECT_EQ(s.result, 0);
    KEXPECT_EQ(s.chip.chipSize, c.size);
    KEXPECT_EQ(s.mtd.writesize, c.page);
    KEXPECT_EQ(s.mtd.erasesize, c.block);
    KEXPECT_EQ(s.chip.eccOobSize, c.spare);
    KEXPECT_EQ(s.chip.cellinfo, c.cell);
    KEXPECT_EQ(s.chip.ecclevel, c.level);
    KEXPECT_EQ(s.chip.reqEccLevel, c.required);
    KEXPECT_EQ(s.mtd.oob_available, c.oobavail);
    KEXPECT_EQ(s.mtd.flags, c.level == 15 && !c.cell ? MTD_WRITEABLE : 0x8400u);
  }
}

KTEST(srvtnand, chips_needing_a_newer_controller_are_reported) {
  // Row 28, reached through row 27: 8 KiB pages, which this controller's
  // configuration cannot express, so no layout fits and the scan fails.
  u64 mark = ktest::log_mark();
  scanned s("id=EC,D7,C5,72,54 size_mb=4096 page_size=4096 block_size=1048576 spare_per_step=27 ecc=bch8");
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "DevId Samsung K9LBG08UD requires controller version 327680 or later, but STB is version 197120"));
  KEXPECT_EQ(s.chip.reqEccLevel, 24);
  KEXPECT_EQ(s.chip.eccSectorSize, 1024u);
  KEXPECT_EQ(s.result, -EINVAL);
}

KTEST(srvtnand, hamming_strap_on_small_pages_and_unknown_chips) {
  // The table does not know the chip: the firmware's registers decide.
  u64 mark = ktest::log_mark();
  scanned s("id=98,73,00,00,00 size_mb=16 page_size=512 block_size=16384 ecc=hamming");
  KEXPECT_EQ(s.result, 0);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "DevId 98730000 may not be supported.  Will use config info"));
  KEXPECT_EQ(s.chip.ecclevel, 15);
  KEXPECT_EQ(s.chip.badblockpos, 5);
  KEXPECT_EQ(s.mtd.oobsize, 16u);
  KEXPECT_EQ(s.mtd.oob_available, 12u);  // srvtnand_oob_16
  KEXPECT_EQ(s.mtd.flags, MTD_WRITEABLE);
}

KTEST(srvtnand, fresh_chip_writes_both_tables_and_reprobe_reads_them) {
  zs_ktest_nand_setup(SMALL_CHIP "bad_blocks=3,200");
  nand_device dev;
  KASSERT_EQ(dev.probe(), 0);
  srvtnand_chip* chip = dev.chip();
  // 32 MiB of 128 KiB blocks: 1 MiB (8 blocks) reserved at the end.
  KEXPECT_EQ(chip->bbtSize, 8u * BLOCK);
  KEXPECT_EQ(chip->bbt_td->pages[0], 255 * 64);
  KEXPECT_EQ(chip->bbt_md->pages[0], 254 * 64);
  KEXPECT_EQ(chip->bbt_td->version[0], 1);
  mtd_device* mtd = dev.mtd();
  KEXPECT_EQ(mtd_block_isbad(mtd, 3 * BLOCK), 1);
  KEXPECT_EQ(mtd_block_isbad(mtd, 200 * BLOCK), 1);
  KEXPECT_EQ(mtd_block_isbad(mtd, 4 * BLOCK), 0);
  KEXPECT_EQ(mtd_block_isbad(mtd, 250 * BLOCK), 1);  // reserved for the tables
  // "Bbt0" and version 1 in the spare bytes of the table page.
  u8 raw[PAGE + 64];
  zs_ktest_nand_raw_page(255 * 64, raw, sizeof(raw));
  KEXPECT_EQ(memcmp(raw + PAGE + 1, "Bbt0", 4), 0);
  KEXPECT_EQ(raw[PAGE + 6], 1);
  KEXPECT_EQ(raw[3 / 4] >> (3 % 4 * 2) & 3, 0);  // factory bad: 00
  dev.remove();

  // The re-probe reads the tables back and writes nothing.
  u64 ops = zs_ktest_nand_operations();
  KASSERT_EQ(dev.probe(), 0);
  KEXPECT_EQ(zs_ktest_nand_operations(), ops);
  KEXPECT_EQ(dev.chip()->bbt_td->pages[0], 255 * 64);
  KEXPECT_EQ(mtd_block_isbad(dev.mtd(), 3 * BLOCK), 1);
  KEXPECT_EQ(mtd_block_isbad(dev.mtd(), 200 * BLOCK), 1);
  KEXPECT_EQ(dev.mtd()->ecc_counts.bad_blocks, 2u);
}

KTEST(srvtnand, marking_a_block_bad_updates_both_tables) {
  zs_ktest_nand_setup(SMALL_CHIP);
  nand_device dev;
  KASSERT_EQ(dev.probe(), 0);
  KEXPECT_EQ(mtd_block_markbad(dev.mtd(), 17 * BLOCK + PAGE), 0);
  KEXPECT_EQ(mtd_block_isbad(dev.mtd(), 17 * BLOCK), 1);
  KEXPECT_EQ(mtd_block_markbad(dev.mtd(), 17 * BLOCK), 0);  // already bad: nothing written
  KEXPECT_EQ(dev.chip()->bbt_td->version[0], 2);
  KEXPECT_EQ(dev.chip()->bbt_md->version[0], 2);
  dev.remove();
  KASSERT_EQ(dev.probe(), 0);
  KEXPECT_EQ(mtd_block_isbad(dev.mtd(), 17 * BLOCK), 1);
  KEXPECT_EQ(dev.chip()->bbt_td->version[0], 2);
  // An erase skips the bad block and erases the rest.
  mtd_erase_request req = {};
  req.target = dev.mtd();
  req.address = 16 * BLOCK;
  req.length = 3 * BLOCK;
  KEXPECT_EQ(mtd_erase(dev.mtd(), &req), 0);
  KEXPECT_EQ(req.state, MTD_ERASE_DONE);
}

// Whether the first page of a block reads as erased.
bool block_erased(mtd_device* mtd, u32 block) {
  u8* buf = static_cast<u8*>(kmalloc(PAGE, GFP_KERNEL));
  u32 len;
  mtd_read(mtd, static_cast<s64>(block) * BLOCK, PAGE, &len, buf);
  bool ones = true;
  for (u32 i = 0; i < PAGE; ++i) ones &= buf[i] == 0xff;
  kfree(buf);
  return ones;
}

struct written_page {
  nand_device dev;
  u8* data = static_cast<u8*>(kmalloc(2 * PAGE, GFP_KERNEL));
  u8* back = static_cast<u8*>(kmalloc(2 * PAGE, GFP_KERNEL));

  explicit written_page(const char* chip) {
    zs_ktest_nand_setup(chip);
    if (dev.probe()) return;
    for (u32 i = 0; i < 2 * PAGE; ++i) data[i] = static_cast<u8>(i * 13 + 7);
    u32 len;
    mtd_write(dev.mtd(), 40 * BLOCK, 2 * PAGE, &len, data);
  }
  ~written_page() {
    kfree(data);
    kfree(back);
  }
  // Flips n bits of sector 1 of the first page.
  void flip(int n) {
    for (int i = 0; i < n; ++i) zs_ktest_nand_flip(40 * 64, 512 + 37 * static_cast<u32>(i), static_cast<u32>(i) % 8);
  }
  int read(u32* len) {
    memset(back, 0, 2 * PAGE);
    return mtd_read(dev.mtd(), 40 * BLOCK, 2 * PAGE, len, back);
  }
};

KTEST(srvtnand, bit_flips_by_count_give_clean_corrected_or_uncorrectable_reads) {
  struct {
    int flips;
    int result;
    u32 corrected, failed;
  } cases[] = {{2, 0, 0, 0}, {3, -EUCLEAN, 1, 0}, {4, -EUCLEAN, 1, 0}, {5, -EBADMSG, 0, 1}};
  for (const auto& c : cases) {
    written_page w(SMALL_CHIP);
    KASSERT_EQ(w.dev.probed, 0);
    mtd_ecc_counts before = w.dev.mtd()->ecc_counts;
    w.flip(c.flips);
    u32 len = 0;
    KEXPECT_EQ(w.read(&len), c.result);
    // Even past an uncorrectable sector every byte is delivered.
    KEXPECT_EQ(len, 2 * PAGE);
    KEXPECT_EQ(w.dev.mtd()->ecc_counts.corrected - before.corrected, c.corrected);
    KEXPECT_EQ(w.dev.mtd()->ecc_counts.failed - before.failed, c.failed);
    if (c.result != -EBADMSG) KEXPECT_EQ(memcmp(w.back, w.data, 2 * PAGE), 0);
    else KEXPECT_EQ(memcmp(w.back + 1024, w.data + 1024, 2 * PAGE - 1024), 0);
  }
}

KTEST(srvtnand, hamming_reports_every_correction) {
  struct {
    int flips;
    int result;
  } cases[] = {{1, -EUCLEAN}, {2, -EBADMSG}};
  for (const auto& c : cases) {
    written_page w(SMALL_CHIP "ecc=hamming");
    KASSERT_EQ(w.dev.probed, 0);
    w.flip(c.flips);
    u32 len;
    KEXPECT_EQ(w.read(&len), c.result);
    KEXPECT_EQ(len, 2 * PAGE);
    if (c.result == -EUCLEAN) KEXPECT_EQ(memcmp(w.back, w.data, 2 * PAGE), 0);
  }
}

KTEST(srvtnand, bch8_tables_keep_their_marker_in_the_free_bytes) {
  zs_ktest_nand_setup(SMALL_CHIP "ecc=bch8");
  nand_device dev;
  KASSERT_EQ(dev.probe(), 0);
  KEXPECT_EQ(dev.mtd()->oob_available, 11u);  // srvtnand_oob_bch8_16_2k
  u8 raw[PAGE + 64];
  zs_ktest_nand_raw_page(255 * 64, raw, sizeof(raw));
  const u8* oob = raw + PAGE;
  KEXPECT_EQ(oob[1], 'B');
  KEXPECT_EQ(oob[2], 'b');
  KEXPECT_EQ(oob[16], 't');
  KEXPECT_EQ(oob[17], '0');
  KEXPECT_EQ(oob[18], 1);
  dev.remove();
  u64 ops = zs_ktest_nand_operations();
  KASSERT_EQ(dev.probe(), 0);
  KEXPECT_EQ(zs_ktest_nand_operations(), ops);  // found again: nothing rewritten
  KEXPECT_EQ(dev.chip()->bbt_td->pages[0], 255 * 64);
}

KTEST(srvtnand, erased_pages_read_as_ones_under_bch_and_hamming) {
  const char* chips[] = {SMALL_CHIP, SMALL_CHIP "ecc=hamming"};
  for (const char* chip : chips) {
    zs_ktest_nand_setup(chip);
    nand_device dev;
    KASSERT_EQ(dev.probe(), 0);
    u8* buf = static_cast<u8*>(kmalloc(PAGE, GFP_KERNEL));
    u32 len;
    mtd_ecc_counts before = dev.mtd()->ecc_counts;
    KEXPECT_EQ(mtd_read(dev.mtd(), 9 * BLOCK, PAGE, &len, buf), 0);
    bool ones = true;
    for (u32 i = 0; i < PAGE; ++i) ones &= buf[i] == 0xff;
    KEXPECT(ones);
    KEXPECT_EQ(dev.mtd()->ecc_counts.corrected, before.corrected);
    KEXPECT_EQ(dev.mtd()->ecc_counts.failed, before.failed);
    kfree(buf);
  }
}

KTEST(srvtnand, uncorrectable_sector_is_not_taken_for_erased_when_no_ecc_byte_is_visible) {
  // BCH-4 with 27 spare bytes a step: its ECC bytes lie beyond the 16 spare
  // bytes the controller shows, so nothing can show the sector erased.
  written_page w("id=98,73,00,15,00 size_mb=32 page_size=4096 block_size=262144 spare_per_step=27");
  KASSERT_EQ(w.dev.probed, 0);
  for (int i = 0; i < 8; ++i) zs_ktest_nand_flip(40 * 64 / 2, 512 + 37 * static_cast<u32>(i), 1);
  u8* buf = static_cast<u8*>(kmalloc(4096, GFP_KERNEL));
  u32 len;
  KEXPECT_EQ(mtd_read(w.dev.mtd(), 20 * 262144, 4096, &len, buf), -EBADMSG);
  KEXPECT(buf[0] != 0xff);
  kfree(buf);
}

KTEST(srvtnand, power_cut_tears_a_page_and_drops_writes_until_power_returns) {
  written_page w(SMALL_CHIP);
  KASSERT_EQ(w.dev.probed, 0);
  mtd_device* mtd = w.dev.mtd();
  u32 len;
  zs_ktest_nand_power_cut_in(3);  // the third sector of the next page is cut
  KEXPECT_EQ(mtd_write(mtd, 41 * BLOCK, PAGE, &len, w.data), 0);
  KEXPECT(!zs_ktest_nand_powered());
  KEXPECT_EQ(mtd_write(mtd, 42 * BLOCK, PAGE, &len, w.data), 0);  // nothing reaches the cells
  zs_ktest_nand_power_on();
  KEXPECT_EQ(mtd_read(mtd, 41 * BLOCK, PAGE, &len, w.back), 0);
  KEXPECT_EQ(memcmp(w.back, w.data, 1024), 0);  // sectors before the cut are whole
  // The torn sector never got its code bytes: it reads as erased.
  KEXPECT_EQ(w.back[1024], 0xff);
  KEXPECT_EQ(w.back[2047], 0xff);
  KEXPECT(block_erased(mtd, 42));
  KEXPECT_EQ(mtd_write(mtd, 43 * BLOCK, PAGE, &len, w.data), 0);
  KEXPECT(!block_erased(mtd, 43));
}

KTEST(srvtnand, stalled_reads_retry_and_time_out) {
  written_page w(SMALL_CHIP);
  KASSERT_EQ(w.dev.probed, 0);
  u32 len;
  zs_ktest_nand_stall_reads(1);
  KEXPECT_EQ(w.read(&len), 0);
  KEXPECT_EQ(memcmp(w.back, w.data, 2 * PAGE), 0);
  zs_ktest_nand_stall_reads(-1);
  KEXPECT_EQ(w.read(&len), -ETIMEDOUT);
  zs_ktest_nand_stall_reads(0);
  gNandWrPreempt = 0;
}

KTEST(srvtnand, oob_modes_and_writev) {
  written_page w(SMALL_CHIP);
  KASSERT_EQ(w.dev.probed, 0);
  mtd_device* mtd = w.dev.mtd();
  // Auto mode packs the layout's free bytes: 35 a page for srvtnand_oob_bch4_2k.
  u8 free_bytes[35];
  memset(free_bytes, 0, sizeof(free_bytes));
  for (u32 i = 0; i < sizeof(free_bytes); ++i) free_bytes[i] = static_cast<u8>(i + 1);
  mtd_oob_ops ops = {};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.length = PAGE;
  ops.oob_length = 35;
  ops.data_buffer = w.data;
  ops.oob_buffer = free_bytes;
  KEXPECT_EQ(mtd_write_oob(mtd, 50 * BLOCK, &ops), 0);
  u8 got[35] = {};
  mtd_oob_ops rd = {};
  rd.mode = MTD_OPS_AUTO_OOB;
  rd.oob_length = 35;
  rd.oob_buffer = got;
  KEXPECT_EQ(mtd_read_oob(mtd, 50 * BLOCK, &rd), 0);
  KEXPECT_EQ(memcmp(got, free_bytes, 35), 0);
  // Raw mode puts each page's spare bytes behind its data.
  u8* raw = static_cast<u8*>(kmalloc(PAGE + 64, GFP_KERNEL));
  mtd_oob_ops r2 = {};
  r2.mode = MTD_OPS_RAW;
  r2.length = PAGE;
  r2.oob_length = 64;
  r2.data_buffer = raw;
  r2.oob_buffer = raw + PAGE;
  KEXPECT_EQ(mtd_read_oob(mtd, 50 * BLOCK, &r2), 0);
  KEXPECT_EQ(raw[PAGE + 1], 1);   // free range (1, 8)
  KEXPECT_EQ(raw[PAGE + 16], 9);  // then (16, 9)
  kfree(raw);
  // Three pieces of 1000, 2000 and 1096 bytes make two pages.
  mtd_kvec vecs[] = {{w.data, 1000}, {w.data + 1000, 2000}, {w.data + 3000, 1096}};
  u32 len;
  KEXPECT_EQ(mtd_writev(mtd, vecs, 3, 60 * BLOCK, &len), 0);
  KEXPECT_EQ(len, 2 * PAGE);
  u8* back = static_cast<u8*>(kmalloc(2 * PAGE, GFP_KERNEL));
  KEXPECT_EQ(mtd_read(mtd, 60 * BLOCK, 2 * PAGE, &len, back), 0);
  KEXPECT_EQ(memcmp(back, w.data, 2 * PAGE), 0);
  kfree(back);
}

KTEST(srvtnand, spare_requests_larger_than_the_spare_area_are_refused_or_bounded) {
  written_page w(SMALL_CHIP);
  KASSERT_EQ(w.dev.probed, 0);
  mtd_device* mtd = w.dev.mtd();
  u8 spare[128];
  memset(spare, 0xab, sizeof(spare));
  mtd_oob_ops ops = {};
  ops.mode = MTD_OPS_PLACE_OOB;
  ops.oob_offset = 8;
  ops.oob_length = 0x10000000;  // far past the 64 spare bytes
  ops.oob_buffer = spare;
  KEXPECT_EQ(mtd_write_oob(mtd, 70 * BLOCK, &ops), -EINVAL);
  ops.oob_offset = 64;
  ops.oob_length = 1;
  KEXPECT_EQ(mtd_read_oob(mtd, 70 * BLOCK, &ops), -EINVAL);
  // With data, each page gives only the spare bytes from the offset on.
  mtd_oob_ops rd = {};
  rd.mode = MTD_OPS_PLACE_OOB;
  rd.length = 2 * PAGE;
  rd.data_buffer = w.back;
  rd.oob_offset = 60;
  rd.oob_length = 100;
  rd.oob_buffer = spare;
  KEXPECT_EQ(mtd_read_oob(mtd, 40 * BLOCK, &rd), 0);
  KEXPECT_EQ(spare[8], 0xab);  // 4 bytes from each of the two pages, nothing more
  KEXPECT_EQ(memcmp(w.back, w.data, 2 * PAGE), 0);
}

KTEST(srvtnand, start_up_command_words) {
  struct {
    const char* word;
    int bbt, cet;
  } cases[] = {{"rescan", 1, 0}, {"showbbt", 2, 0}, {"erase", 7, 0}, {"eraseall", 8, 0},
               {"clearbbt", 9, 0}, {"resetcet", 0, 2}, {"bogus", 0, 0}, {"", 0, 0}};
  for (const auto& c : cases) {
    u64 mark = ktest::log_mark();
    srvtnand_decode_cmd(c.word);
    KEXPECT_EQ(gClearBBT, c.bbt);
    KEXPECT_EQ(gClearCET, c.cet);
    if (!strcmp(c.word, "bogus")) KEXPECT(strstr(ktest::log_since(mark), "srvtnanddrv_init: unknown command 'bogus'"));
  }
  srvtnand_decode_cmd(nullptr);
}

KTEST(srvtnand, parameters_fill_the_overrides_by_chip_index) {
  static char line[128];
  strlcpy(line, "srvtnand.t1=0x11,0x22 srvtnand.t2=0x33 srvtnand.cmd=showbbt", sizeof(line));
  parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1, unknown_bootoption);
  srvtnand_take_parameters();
  KEXPECT_EQ(gNandTiming1[0], 0x11u);
  KEXPECT_EQ(gNandTiming1[1], 0x22u);
  KEXPECT_EQ(gNandTiming2[0], 0x33u);
  KEXPECT_EQ(gNandTiming2[1], 0u);
  KEXPECT_EQ(gClearBBT, SRVTNAND_CMD_SHOWBBT);
  // A chip on index 0 takes the timing override: every non-zero field of it.
  zs_ktest_nand_setup(SMALL_CHIP);
  {
    nand_device dev;
    KASSERT_EQ(dev.probe(), 0);
    KEXPECT_EQ(srvtnand_ctrl_read(BCHP_NAND_TIMING_1), 0x65454311u);
    KEXPECT_EQ(srvtnand_ctrl_read(BCHP_NAND_TIMING_2), 0x00000F33u);
  }
  strlcpy(line, "srvtnand.cmd= srvtnand.t1=0 srvtnand.t2=0", sizeof(line));
  parse_args("Booting kernel", line, builtin_params_start(), builtin_params_count(), -1, -1, unknown_bootoption);
  srvtnand_take_parameters();
  KEXPECT_EQ(gNandTiming1[0], 0u);
  KEXPECT_EQ(gClearBBT, 0);
}

KTEST(srvtnand, clearbbt_erases_the_table_area_and_rescans_the_markers) {
  zs_ktest_nand_setup(SMALL_CHIP "bad_blocks=7");
  nand_device dev;
  KASSERT_EQ(dev.probe(), 0);
  KEXPECT_EQ(mtd_block_markbad(dev.mtd(), 20 * BLOCK), 0);  // in the tables only... and its markers
  dev.remove();
  srvtnand_decode_cmd("clearbbt");
  u64 mark = ktest::log_mark();
  KASSERT_EQ(dev.probe(), 0);
  srvtnand_decode_cmd(nullptr);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "Erasing flash from 0000000001f00000 to 0000000001fe0000"));
  KEXPECT(strstr(log, "Scanning device for bad blocks"));
  KEXPECT(strstr(log, "Bad block at 280000"));  // the table is shown afterwards
  KEXPECT_EQ(dev.chip()->bbt_td->version[0], 1);
  KEXPECT_EQ(mtd_block_isbad(dev.mtd(), 7 * BLOCK), 1);
  KEXPECT_EQ(mtd_block_isbad(dev.mtd(), 20 * BLOCK), 1);  // its markers were written too
}

KTEST(srvtnand, maintenance_commands_around_the_table_build) {
  struct {
    const char* word;
    bool new_bad;       // block 30's fresh marker is taken into the table
    bool low_erased;    // block 40 (outside the boot window)
    bool boot_erased;   // block 230 (inside the boot window of chip select 0)
  } cases[] = {{"rescan", true, false, false}, {"eraseall", false, true, true}, {"erase", false, true, false}};
  for (const auto& c : cases) {
    zs_ktest_nand_setup(SMALL_CHIP);
    nand_device dev;
    KASSERT_EQ(dev.probe(), 0);
    u8* data = static_cast<u8*>(kmalloc(PAGE, GFP_KERNEL));
    memset(data, 0x5a, PAGE);
    u32 len;
    mtd_write(dev.mtd(), 40 * BLOCK, PAGE, &len, data);
    mtd_write(dev.mtd(), 230 * BLOCK, PAGE, &len, data);
    kfree(data);
    dev.remove();
    zs_ktest_nand_flip(30 * 64, PAGE, 0);  // a marker the table does not know yet
    srvtnand_decode_cmd(c.word);
    KASSERT_EQ(dev.probe(), 0);
    srvtnand_decode_cmd(nullptr);
    KEXPECT_EQ(mtd_block_isbad(dev.mtd(), 30 * BLOCK), c.new_bad ? 1 : 0);
    KEXPECT_EQ(block_erased(dev.mtd(), 40), c.low_erased);
    KEXPECT_EQ(block_erased(dev.mtd(), 230), c.boot_erased);
    KEXPECT_EQ(dev.chip()->bbt_td->pages[0], 255 * 64);  // the tables stay
  }
}

KTEST(srvtnand, suspend_resume_and_reboot_preparation) {
  zs_ktest_nand_setup(SMALL_CHIP);
  nand_device dev;
  KASSERT_EQ(dev.probe(), 0);
  mtd_device* mtd = dev.mtd();
  KEXPECT_EQ(mtd_suspend(mtd), 0);
  KEXPECT_EQ(mtd_suspend(mtd), 0);  // already suspended
  mtd_resume(mtd);
  u64 mark = ktest::log_mark();
  mtd_resume(mtd);
  KEXPECT(strstr(ktest::log_since(mark), "resume() called for the chip which is notin suspended state"));
  KEXPECT_EQ(dev.chip()->ctrl->state, static_cast<int>(SRVTNAND_FL_READY));
  // Reboot hands chip select 0 back to the firmware and keeps the controller.
  srvtnand_prepare_reboot_priv(mtd);
  KEXPECT_EQ(srvtnand_ctrl_read(BCHP_NAND_CS_NAND_SELECT) & 0x40000001u, 1u);
  KEXPECT_EQ(mtd_suspend(mtd), -EAGAIN);
  srvtnand_release_device(dev.chip());
}

KTEST(srvtnand, partitions_keep_clear_of_the_table_area) {
  zs_ktest_nand_setup(SMALL_CHIP);
  constexpr u64 MiB = 1024 * 1024;
  mtd_partition parts[] = {
      {"np_a", 4 * MiB, 0, 0, nullptr},
      {"np_b", 0, MTDPART_OFS_APPEND, 0, nullptr},  // the rest: up to the table area
      {"np_c", 1 * MiB, 31 * MiB + 128 * 1024, 0, nullptr},  // inside the table area
  };
  {
    nand_device dev(parts, 3);
    KASSERT_EQ(dev.probe(), 0);
    KEXPECT_EQ(ktest::registered("np_b")->size, 27 * MiB);
    KEXPECT_EQ(parts[1].size, 27 * MiB);
    // Registered disabled instead of with a size below zero.
    KEXPECT_EQ(ktest::registered("np_c")->size, 0u);
  }
  nand_device whole;
  KASSERT_EQ(whole.probe(), 0);
  KEXPECT_EQ(ktest::registered("entire_device00")->size, 31 * MiB);
}

}  // namespace
}  // namespace zelvo
