// The Intel/Sharp command set on the NOR flash model: buffered and
// word-wise programming, erase, block locking, point, sync and the reset
// at reboot, on single chips and interleaved pairs.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "cfi_intelext_ops.h"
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

struct layout {
  const char* words;
  int bank_width;
  u32 bank_size;
  u32 erasesize;
};

const layout layouts[] = {
    {"width=2 interleave=1 chip_kb=1024 block_kb=64 buffer_bytes=32", 2, 1 * MiB, 64 * KiB},
    {"width=1 interleave=2 chip_kb=512 block_kb=32 buffer_bytes=16", 2, 1 * MiB, 64 * KiB},
    {"width=2 interleave=1 chip_kb=1024 block_kb=64 buffer_bytes=0", 2, 1 * MiB, 64 * KiB},
    {"width=2 interleave=2 chip_kb=1024 block_kb=64 buffer_bytes=32", 4, 2 * MiB, 128 * KiB},
};

KTEST(nor_intelext, writes_read_back_and_erase_restores_ones) {
  for (const layout& l : layouts) {
    nor_bank bank(l.words, l.bank_width, l.bank_size);
    mtd_device* mtd = bank.probe("cfi_probe");
    KASSERT(mtd);
    u8 data[200];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<u8>(i * 7 + 1);
    // Starts inside a bank word and crosses write-buffer and block bounds.
    const u32 at = l.erasesize - 77;
    u32 retlen = 0;
    KEXPECT_EQ(mtd_write(mtd, at, sizeof data, &retlen, data), 0);
    KEXPECT_EQ(retlen, u32{sizeof data});
    KEXPECT(stored_equals(at, data, sizeof data));
    u8 around[2];
    zs_ktest_nor_contents(at - 1, around, 1);
    zs_ktest_nor_contents(at + sizeof data, around + 1, 1);
    KEXPECT(around[0] == 0xFF && around[1] == 0xFF);
    u8 back[sizeof data];
    retlen = 0;
    KEXPECT_EQ(mtd_read(mtd, at, sizeof back, &retlen, back), 0);
    KEXPECT(!memcmp(back, data, sizeof data));

    KEXPECT_EQ(erase(mtd, 0, l.erasesize), 0);
    u8 ones[sizeof data];
    memset(ones, 0xFF, sizeof ones);
    KEXPECT(stored_equals(at, ones, 77));
    KEXPECT(stored_equals(l.erasesize, data + 77, sizeof data - 77));  // the next block keeps its data
    // Ranges must follow the erase blocks.
    KEXPECT_EQ(erase(mtd, 0x10, l.erasesize), -EINVAL);
  }
}

KTEST(nor_intelext, short_write_in_the_middle_of_a_word_keeps_other_lanes_erased) {
  nor_bank bank("width=2 chip_kb=1024 buffer_bytes=0", 2, 1 * MiB);
  KASSERT(bank.probe("cfi_probe"));
  const u8 data[3] = {0x11, 0x22, 0x33};
  u32 retlen = 0;
  KEXPECT_EQ(bank.mtd->write(bank.mtd, 1, 3, &retlen, data), 0);
  const u8 want[5] = {0xFF, 0x11, 0x22, 0x33, 0xFF};
  KEXPECT(stored_equals(0, want, 5));
  KEXPECT_EQ(zs_ktest_nor_odd_writes(), 0u);
  // Vectors of nothing touch nothing.
  u64 ops = zs_ktest_nor_operations();
  KEXPECT_EQ(cfi_intelext_writev(bank.mtd, nullptr, 0, 0, &retlen), 0);
  KEXPECT_EQ(zs_ktest_nor_operations(), ops);
}

KTEST(nor_intelext, locked_blocks_refuse_programs_and_erases) {
  for (int i = 0; i < 2; ++i) {
    const layout& l = layouts[i];
    nor_bank bank(l.words, l.bank_width, l.bank_size);
    mtd_device* mtd = bank.probe("cfi_probe");
    KASSERT(mtd);
    KEXPECT_EQ(mtd_lock(mtd, l.erasesize, l.erasesize), 0);
    KEXPECT(zs_ktest_nor_locked(0, 1));
    KEXPECT(!zs_ktest_nor_locked(0, 0));
    KEXPECT_EQ(mtd_is_locked(mtd, l.erasesize, l.erasesize), 1);
    KEXPECT_EQ(mtd_is_locked(mtd, 0, l.erasesize), 0);

    const u8 data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    u32 retlen = 0;
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(mtd_write(mtd, l.erasesize, sizeof data, &retlen, data), -EROFS);
    KEXPECT_EQ(retlen, 0u);
    KEXPECT_EQ(erase(mtd, l.erasesize, l.erasesize), -EROFS);
    KEXPECT(!strstr(ktest::log_since(mark), "error"));

    KEXPECT_EQ(mtd_unlock(mtd, l.erasesize, l.erasesize), 0);
    KEXPECT(!zs_ktest_nor_locked(0, 1));
    KEXPECT_EQ(mtd_write(mtd, l.erasesize, sizeof data, &retlen, data), 0);
    KEXPECT(stored_equals(l.erasesize, data, sizeof data));
    KEXPECT_EQ(mtd_lock(mtd, 1, l.erasesize), -EINVAL);
  }
}

KTEST(nor_intelext, point_sync_and_reboot) {
  nor_bank bank("width=2 chip_kb=1024", 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  const u8 pattern[4] = {9, 8, 7, 6};
  zs_ktest_nor_fill(0x200, pattern, 4);
  void* virt = nullptr;
  u64 phys = 0;
  u32 retlen = 0;
  KEXPECT_EQ(mtd_point(mtd, 0x200, 4, &retlen, &virt, &phys), 0);
  KEXPECT_EQ(retlen, 4u);
  KEXPECT_EQ(phys, u64{ZS_KTEST_NOR_BASE + 0x200});
  KEXPECT_EQ(bank.cfi()->chips[0].state, FL_POINT);
  KEXPECT_EQ(mtd_unpoint(mtd, 0x200, 4), 0);
  KEXPECT_EQ(bank.cfi()->chips[0].state, FL_READY);
  KEXPECT_EQ(mtd_unpoint(mtd, 0x200, 4), -EINVAL);

  mtd_sync(mtd);
  KEXPECT_EQ(bank.cfi()->chips[0].state, FL_READY);
  KEXPECT_EQ(bank.cfi()->chips[0].old_state, FL_READY);

  cfi_intelext_reset(mtd);
  u8 buf[4];
  KEXPECT_EQ(mtd_read(mtd, 0, 4, &retlen, buf), -EIO);
  KEXPECT_EQ(mtd_write(mtd, 0, 4, &retlen, buf), -EIO);
}

}  // namespace
}  // namespace zelvo
