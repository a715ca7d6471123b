// The Intel/Sharp command set on a timed NOR bank, where programs and
// erases take the chip's typical times: reads and writes that arrive during
// an erase suspend and resume it, and chips that never finish give the
// time-out errors instead of hanging.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "cfi_intelext.h"
#include "ktest_nor.h"

namespace zelvo {
namespace {

using ktest::nor_bank;

constexpr u32 KiB = 1024, MiB = 1024 * 1024;
// One 1 MiB x16 chip whose block erases take 64 ms.
constexpr const char* TIMED_CHIP = "width=2 chip_kb=1024 block_kb=64 buffer_bytes=32 timed=1";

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

// A read during an erase suspends it and resumes it when done; so does a
// write, but only on chips that allow programs while an erase is
// suspended: others wait until the erase has ended.
KTEST(nor_intelext_timing, read_and_write_during_an_erase) {
  ktest::nor_sleeping_ready();
  ktest::nor_board_delay delay;
  const u8 write_suspend_bits[] = {1, 0};
  for (u8 write_may_suspend : write_suspend_bits) {
    nor_bank bank(TIMED_CHIP, 2, 1 * MiB);
    mtd_device* mtd = bank.probe("cfi_probe");
    KASSERT(mtd);
    static_cast<cfi_pri_intelext*>(bank.cfi()->command_set_data)->suspend_cmd_support = write_may_suspend;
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
                                      // Without suspension the write came after the erase.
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
    KEXPECT_EQ(zs_ktest_nor_suspends() - suspends, write_may_suspend ? 2u : 1u);
    KEXPECT_EQ(erased_before_write, !write_may_suspend);
    KEXPECT_EQ(chip->old_state, FL_READY);
  }
}

// A chip whose algorithm never ends: the erase's wait gives up with -ETIME
// and its message, and the claim that follows, finding the chip still
// busy, gives up after a second with -EIO instead of spinning for ever.
// A program that never ends times out likewise.
KTEST(nor_intelext_timing, a_chip_that_never_finishes_times_out) {
  ktest::nor_sleeping_ready();
  ktest::nor_board_delay delay;
  const char* words[] = {"buffer_bytes=32 timed=1 stuck=1", "buffer_bytes=0 timed=1 stuck=1"};
  nor_bank bank(words[0], 2, 4 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  int results[2] = {1, 1};
  bool logged[2] = {};
  KEXPECT(ktest::run_in_thread(
      [&] {
        u64 mark = ktest::log_mark();
        results[0] = erase(mtd, 0, 64 * KiB);
        logged[0] = strstr(ktest::log_since(mark), "nor-test: block erase error: (status timeout)");
        mark = ktest::log_mark();
        u32 n = 0;
        u8 buf[4];
        results[1] = mtd_read(mtd, 0x20000, 4, &n, buf);
        logged[1] = strstr(ktest::log_since(mark), "Waiting for chip to be ready timed out.");
      },
      200000, ktest::tick_board_jiffy));
  KEXPECT_EQ(results[0], -ETIME);
  KEXPECT_EQ(results[1], -EIO);
  KEXPECT(logged[0] && logged[1]);
  KEXPECT_EQ(zs_ktest_nor_operations(), 0u);

  nor_bank fresh(words[1], 2, 4 * MiB);
  KASSERT(fresh.probe("cfi_probe"));
  int word_write = 1;
  bool word_logged = false;
  KEXPECT(ktest::run_in_thread(
      [&] {
        const u8 data[2] = {1, 2};
        u32 n = 0;
        u64 mark = ktest::log_mark();
        word_write = mtd_write(fresh.mtd, 0x100, 2, &n, data);
        word_logged = strstr(ktest::log_since(mark), "nor-test: word write error (status timeout)");
      },
      200000, ktest::tick_board_jiffy));
  KEXPECT_EQ(word_write, -ETIME);
  KEXPECT(word_logged);
}

}  // namespace
}  // namespace zelvo
