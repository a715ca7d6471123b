// The AMD/Fujitsu command set on the NOR flash model: programming by word
// and by write buffer, merged partial words, sector and chip erase, and
// chips found by either probe.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "cfi_amdstd.h"
#include "ktest_nor.h"

namespace zelvo {
namespace {

using ktest::nor_bank;

constexpr u32 KiB = 1024, MiB = 1024 * 1024;

int erase(mtd_device* mtd, u64 addr, u64 len) {
  mtd_erase_request req = {};
  req.target = mtd;
  req.address = addr;
  req.length = len;
  return mtd_erase(mtd, &req);
}

bool stored_equals(u32 offset, const u8* want, u32 len) {
  u8 got[256];
  zs_ktest_nor_contents(offset, got, len);
  return !memcmp(got, want, len);
}

KTEST(nor_amdstd, writes_read_back_and_erase_restores_ones) {
  const char* layouts[] = {
      "cmdset=amd width=2 chip_kb=1024 block_kb=64 buffer_bytes=32",
      "cmdset=amd width=2 chip_kb=1024 block_kb=64 buffer_bytes=0",
      "cmdset=amd width=1 interleave=2 chip_kb=512 block_kb=32 buffer_bytes=16",
  };
  for (const char* words : layouts) {
    nor_bank bank(words, 2, 1 * MiB);
    mtd_device* mtd = bank.probe("cfi_probe");
    KASSERT(mtd);
    KEXPECT_EQ(mtd->erasesize, 64 * KiB);
    u8 data[150];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<u8>(i * 13 + 5);
    const u32 at = 64 * KiB - 51;  // odd, and across a block boundary
    u32 retlen = 0;
    KEXPECT_EQ(mtd_write(mtd, at, sizeof data, &retlen, data), 0);
    KEXPECT_EQ(retlen, u32{sizeof data});
    KEXPECT(stored_equals(at, data, sizeof data));
    u8 back[sizeof data];
    KEXPECT_EQ(mtd_read(mtd, at, sizeof back, &retlen, back), 0);
    KEXPECT(!memcmp(back, data, sizeof back));
    KEXPECT_EQ(erase(mtd, 64 * KiB, 64 * KiB), 0);
    u8 ones[99];
    memset(ones, 0xFF, sizeof ones);
    KEXPECT(stored_equals(64 * KiB, ones, sizeof ones));
    KEXPECT(stored_equals(at, data, 51));
  }
}

KTEST(nor_amdstd, partial_words_keep_the_flash_contents_and_equal_data_programs_nothing) {
  nor_bank bank("cmdset=amd width=2 chip_kb=1024 block_kb=64 buffer_bytes=0", 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  const u8 first[2] = {0x0F, 0xF0};
  u32 retlen = 0;
  KEXPECT_EQ(mtd_write(mtd, 0x10, 2, &retlen, first), 0);
  const u8 odd = 0x00;
  KEXPECT_EQ(mtd_write(mtd, 0x11, 1, &retlen, &odd), 0);
  const u8 want[2] = {0x0F, 0x00};
  KEXPECT(stored_equals(0x10, want, 2));
  u64 ops = zs_ktest_nor_operations();
  KEXPECT_EQ(mtd_write(mtd, 0x10, 2, &retlen, want), 0);
  KEXPECT_EQ(zs_ktest_nor_operations(), ops);
  // Bits cannot be programmed back to one: the check after programming fails.
  const u8 ones[2] = {0xFF, 0xFF};
  KEXPECT_EQ(mtd_write(mtd, 0x10, 2, &retlen, ones), -EIO);
}

KTEST(nor_amdstd, chip_erase_needs_the_whole_device) {
  // One region of one block: erased with the chip-erase command.
  nor_bank bank("cmdset=amd width=2 chip_kb=64 block_kb=64", 2, 64 * KiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  KEXPECT(mtd->erase == cfi_amdstd_erase_chip);
  const u8 data[4] = {1, 2, 3, 4};
  u32 retlen = 0;
  KEXPECT_EQ(mtd_write(mtd, 0x100, 4, &retlen, data), 0);
  u64 ops = zs_ktest_nor_operations();
  mtd_erase_request part = {};
  part.address = 0x1000;
  part.length = 0x1000;
  KEXPECT_EQ(mtd->erase(mtd, &part), -EINVAL);
  KEXPECT_EQ(zs_ktest_nor_operations(), ops);
  KEXPECT_EQ(erase(mtd, 0, 64 * KiB), 0);
  const u8 ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  KEXPECT(stored_equals(0x100, ones, 4));
}

KTEST(nor_amdstd, jedec_chip_gets_the_table_regions) {
  nor_bank bank("cmdset=amd width=2 chip_kb=2048 block_kb=16 jedec_only=1 manufacturer=0x01 device=0x2249", 2,
                2 * MiB);
  mtd_device* mtd = bank.probe("jedec_probe");
  KASSERT(mtd);
  KEXPECT_EQ(bank.cfi()->unlock_addr_1, 0x555);
  KEXPECT_EQ(bank.cfi()->unlock_addr_2, 0x2AA);
  KASSERT_EQ(mtd->numeraseregions, 4);
  const u32 sizes[4] = {16 * KiB, 8 * KiB, 32 * KiB, 64 * KiB};
  const u32 blocks[4] = {1, 2, 1, 31};
  for (int i = 0; i < 4; ++i) {
    KEXPECT_EQ(mtd->erase_regions[i].erasesize, sizes[i]);
    KEXPECT_EQ(mtd->erase_regions[i].numblocks, blocks[i]);
  }
  // The first 16 KiB block erases on its own.
  const u8 data[2] = {0x12, 0x34};
  u32 retlen = 0;
  KEXPECT_EQ(mtd_write(mtd, 0x10, 2, &retlen, data), 0);
  KEXPECT(stored_equals(0x10, data, 2));
  KEXPECT_EQ(erase(mtd, 0, 16 * KiB), 0);
  const u8 ones[2] = {0xFF, 0xFF};
  KEXPECT(stored_equals(0x10, ones, 2));
}

}  // namespace
}  // namespace zelvo
