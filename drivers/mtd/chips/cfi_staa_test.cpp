// The ST advanced command set on the NOR flash model: buffered writes,
// gathered writes in 8-byte units, erase and the chip-wide unlock.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "../../../kernel/ktest_tasks.h"
#include "ktest_nor.h"

namespace zelvo {
namespace {

using ktest::nor_bank;

constexpr u32 KiB = 1024, MiB = 1024 * 1024;
constexpr const char* ST_CHIP = "cmdset=st width=2 chip_kb=1024 block_kb=64 buffer_bytes=32 manufacturer=0x20 device=0x7E";

bool stored_equals(u32 offset, const u8* want, u32 len) {
  u8 got[64];
  zs_ktest_nor_contents(offset, got, len);
  return !memcmp(got, want, len);
}

// Erases and lock changes sleep a second: they run in a thread while the
// test ticks the clock.
KTEST(nor_staa, buffered_and_gathered_writes) {
  nor_bank bank(ST_CHIP, 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  KEXPECT_EQ(mtd->writesize, 8u);
  KEXPECT_EQ(mtd->flags, MTD_WRITEABLE);
  u8 data[40];
  for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<u8>(0x80 + i);
  u32 retlen = 0;
  KEXPECT_EQ(mtd_write(mtd, 0x1F0, sizeof data, &retlen, data), 0);  // crosses a write buffer
  KEXPECT_EQ(retlen, u32{sizeof data});
  KEXPECT(stored_equals(0x1F0, data, sizeof data));
  u8 back[sizeof data];
  KEXPECT_EQ(mtd_read(mtd, 0x1F0, sizeof back, &retlen, back), 0);
  KEXPECT(!memcmp(back, data, sizeof data));
  KEXPECT_EQ(mtd_write(mtd, 0x301, 2, &retlen, data), -EINVAL);

  // Three 4-byte pieces: one 8-byte unit from the first two, then the third.
  const u8 a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, c[4] = {9, 10, 11, 12};
  const mtd_kvec vecs[3] = {{a, 4}, {b, 4}, {c, 4}};
  retlen = 0;
  KEXPECT_EQ(mtd_writev(mtd, vecs, 3, 0x400, &retlen), 0);
  KEXPECT_EQ(retlen, 12u);
  const u8 want[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  KEXPECT(stored_equals(0x400, want, 12));
  // A 3-byte tail is loaded as two words, the last byte padded with ones.
  const mtd_kvec odd[2] = {{a, 4}, {c, 3}};
  retlen = 0;
  KEXPECT_EQ(mtd_writev(mtd, odd, 2, 0x500, &retlen), 0);
  KEXPECT_EQ(retlen, 7u);
  const u8 want_odd[8] = {1, 2, 3, 4, 9, 10, 11, 0xFF};
  KEXPECT(stored_equals(0x500, want_odd, 8));
}

KTEST(nor_staa, erase_lock_and_chip_wide_unlock) {
  ktest::nor_sleeping_ready();
  nor_bank bank(ST_CHIP, 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  const u8 data[4] = {0, 0, 0, 0};
  u32 retlen = 0;
  KEXPECT_EQ(mtd_write(mtd, 0x10000, 4, &retlen, data), 0);
  int results[5] = {1, 1, 1, 1, 1};
  KASSERT(ktest::run_in_thread(
      [&] {
        mtd_erase_request req = {};
        req.target = mtd;
        req.address = 0x10000;
        req.length = 64 * KiB;
        results[0] = mtd_erase(mtd, &req);
        req.address = 0x10100;
        results[1] = mtd_erase(mtd, &req);
        results[2] = mtd_lock(mtd, 0, 2 * 64 * KiB);
        u32 n = 0;
        results[3] = mtd_write(mtd, 0x10000, 4, &n, data);
        results[4] = mtd_unlock(mtd, 0x10000, 64 * KiB);
      },
      1000000, ktest::tick_once));
  KEXPECT_EQ(results[0], 0);
  KEXPECT_EQ(results[1], -EINVAL);
  KEXPECT_EQ(results[2], 0);
  KEXPECT_EQ(results[3], -EROFS);
  KEXPECT_EQ(results[4], 0);
  const u8 ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  KEXPECT(stored_equals(0x10000, ones, 4));
  // One unlock freed both blocks.
  KEXPECT(!zs_ktest_nor_locked(0, 0) && !zs_ktest_nor_locked(0, 1));
}

}  // namespace
}  // namespace zelvo
