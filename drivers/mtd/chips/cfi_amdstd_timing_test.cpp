// The AMD/Fujitsu command set on a timed NOR bank, where programs and
// erases take the chip's typical times: reads and writes that arrive during
// an erase suspend and resume it, and a chip that never finishes gives the
// software time-out and -EIO instead of hanging.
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
  u8 got[64];
  zs_ktest_nor_contents(offset, got, len);
  return !memcmp(got, want, len);
}

// A read during an erase suspends it and resumes it when done; a write
// does so only on chips that allow programs in a suspended erase (erase
// suspend 2), and otherwise waits for the erase to end.
KTEST(nor_amdstd_timing, read_and_write_during_an_erase) {
  ktest::nor_sleeping_ready();
  ktest::nor_board_delay delay;
  const u8 suspend_kinds[] = {2, 1};
  for (u8 erase_suspend : suspend_kinds) {
    nor_bank bank("cmdset=amd width=2 chip_kb=1024 block_kb=64 buffer_bytes=32 timed=1", 2, 1 * MiB);
    mtd_device* mtd = bank.probe("cfi_probe");
    KASSERT(mtd);
    static_cast<cfi_pri_amdstd*>(bank.cfi()->command_set_data)->erase_suspend = erase_suspend;
    const u8 old_data[4] = {0x12, 0x34, 0x56, 0x78}, other[4] = {1, 2, 3, 4}, fresh[4] = {9, 8, 7, 6};
    zs_ktest_nor_fill(0x100, old_data, 4);
    zs_ktest_nor_fill(0x10000, other, 4);
    flash_chip* chip = &bank.cfi()->chips[0];
    const u64 suspends = zs_ktest_nor_suspends();
    int erased = 1, read_ret = 1, write_ret = 1;
    bool erasing_after_read = false, erased_before_write = false;
    u8 back[4] = {};
    KEXPECT(ktest::nor_side_by_side([&] { erased = erase(mtd, 0, 64 * KiB); },
                                    [&] {
                                      ktest::driver_wait([&] { return chip->state == FL_ERASING; });
                                      u32 n = 0;
                                      read_ret = mtd_read(mtd, 0x10000, 4, &n, back);
                                      erasing_after_read = chip->state == FL_ERASING;
                                      write_ret = mtd_write(mtd, 0x10010, 4, &n, fresh);
                                      u8 first[4];
                                      zs_ktest_nor_contents(0x100, first, 4);
                                      erased_before_write = first[0] == 0xFF;
                                    }));
    KEXPECT_EQ(erased, 0);
    KEXPECT_EQ(read_ret, 0);
    KEXPECT(!memcmp(back, other, 4));
    KEXPECT(erasing_after_read);
    KEXPECT_EQ(write_ret, 0);
    KEXPECT(stored_equals(0x10010, fresh, 4));
    const u8 ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    KEXPECT(stored_equals(0x100, ones, 4));
    KEXPECT_EQ(zs_ktest_nor_suspends() - suspends, erase_suspend == 2 ? 2u : 1u);
    KEXPECT_EQ(erased_before_write, erase_suspend != 2);
    KEXPECT_EQ(chip->old_state, FL_READY);
    KEXPECT_EQ(chip->state, FL_READY);
  }
}

// An erase that never ends: after its 20 seconds the poll gives up with the
// software time-out, the check for erased data fails, the chip is reset
// and the erase fails with -EIO; the chip can be claimed again at once.
// (Board time does not matter to a stuck chip, so plain ticks will do.)
KTEST(nor_amdstd_timing, an_erase_that_never_ends_fails) {
  ktest::nor_sleeping_ready();
  nor_bank bank("cmdset=amd width=2 chip_kb=1024 block_kb=64 timed=1 stuck=1", 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  int erased = 1, erased_again = 1;
  bool logged = false;
  KEXPECT(ktest::run_in_thread(
      [&] {
        u64 mark = ktest::log_mark();
        erased = erase(mtd, 0, 64 * KiB);
        logged = strstr(ktest::log_since(mark), "MTD do_erase_oneblock(): software timeout");
        erased_again = erase(mtd, 0, 64 * KiB);
      },
      100000, ktest::tick_once));
  KEXPECT_EQ(erased, -EIO);
  KEXPECT(logged);
  KEXPECT_EQ(erased_again, -EIO);
  KEXPECT_EQ(bank.cfi()->chips[0].state, FL_READY);
}

}  // namespace
}  // namespace zelvo
