// Intel/Sharp chips split into hardware partitions: one flash_chip per
// partition sharing a record of who owns the chip's program/erase engine;
// reads in one partition while another erases, and writes that borrow the
// engine from an erase by suspending it.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/string.h>

#include "../../../block/ktest_blk.h"
#include "../ktest_ram_mtd.h"
#include "../mtdchar.h"
#include "cfi_intelext.h"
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

// Chips stating simultaneous operations get one record per partition;
// from table version 1.4 on, the programming region sets the write size
// and single bits can no longer be written.
KTEST(nor_intelext_partitions, each_partition_gets_a_chip_record) {
  struct layout {
    const char* words;
    int bank_width;
    u32 bank_size;
    int partitions;
    u32 writesize;
    const char* messages[2];
  };
  const layout layouts[] = {
      {"width=2 chip_kb=1024 block_kb=64 partitions=4", 2, 1 * MiB, 4, 1,
       {"nor-test: 1 set(s) of 1 interleaved chips --> 4 partitions of 256 KiB", nullptr}},
      {"width=1 interleave=2 chip_kb=512 block_kb=32 partitions=2", 2, 1 * MiB, 2, 1,
       {"nor-test: 1 set(s) of 2 interleaved chips --> 2 partitions of 512 KiB", nullptr}},
      {"width=1 interleave=2 chip_kb=512 block_kb=32 partitions=4 program_region=512", 2, 1 * MiB, 4, 1024,
       {"nor-test: program region size/ctrl_valid/ctrl_inval = 1024/16/32",
        "nor-test: 1 set(s) of 2 interleaved chips --> 4 partitions of 256 KiB"}},
      {"width=2 chip_kb=1024 block_kb=64", 2, 1 * MiB, 1, 1, {nullptr, nullptr}},
  };
  for (const layout& l : layouts) {
    u64 mark = ktest::log_mark();
    nor_bank bank(l.words, l.bank_width, l.bank_size);
    mtd_device* mtd = bank.probe("cfi_probe");
    KASSERT(mtd);
    const char* log = ktest::log_since(mark);
    for (const char* m : l.messages) KEXPECT(!m || strstr(log, m));
    KEXPECT_EQ(mtd->writesize, l.writesize);
    KEXPECT_EQ(mtd->flags & MTD_BIT_WRITEABLE, l.writesize == 1 ? MTD_BIT_WRITEABLE : 0u);
    cfi_chip_set* cfi = bank.cfi();
    KASSERT_EQ(cfi->chip_count, l.partitions);
    const u32 part_size = l.bank_size / static_cast<u32>(l.partitions);
    KEXPECT_EQ(1u << cfi->chip_shift, part_size);
    KEXPECT_EQ(mtd->size, u64{l.bank_size});
    for (int i = 0; i < l.partitions; ++i) {
      KEXPECT_EQ(cfi->chips[i].start, static_cast<u32>(i) * part_size);
      KEXPECT(l.partitions == 1 ? !cfi->chips[i].shared : cfi->chips[i].shared == cfi->chips[0].shared);
    }
    // Data across a partition boundary (the middle of a whole chip), then
    // the erase of the blocks on both sides.
    const u32 boundary = l.partitions > 1 ? part_size : part_size / 2;
    u8 data[64];
    for (u32 i = 0; i < sizeof data; ++i) data[i] = static_cast<u8>(0xA0 + i);
    const u32 at = boundary - 30;
    u32 retlen = 0;
    KEXPECT_EQ(mtd_write(mtd, at, sizeof data, &retlen, data), 0);
    KEXPECT(stored_equals(at, data, sizeof data));
    u8 back[sizeof data];
    KEXPECT_EQ(mtd_read(mtd, at, sizeof back, &retlen, back), 0);
    KEXPECT(!memcmp(back, data, sizeof data));
    KEXPECT_EQ(erase(mtd, boundary - mtd->erasesize, 2 * mtd->erasesize), 0);
    u8 ones[sizeof data];
    memset(ones, 0xFF, sizeof ones);
    KEXPECT(stored_equals(at, ones, sizeof ones));
    if (cfi->chips[0].shared) {
      KEXPECT(!cfi->chips[0].shared->writing);
      KEXPECT(!cfi->chips[0].shared->erasing);
    }
  }
}

// Partitions smaller than an erase block cannot be served: the set-up
// gives up and the probe finds nothing. One Intel device's version 1.3
// tables are read as version 1.1, so its partitions are not used.
KTEST(nor_intelext_partitions, partition_tables_that_are_not_used) {
  u64 mark = ktest::log_mark();
  {
    nor_bank bank("width=2 chip_kb=1024 block_kb=64 partitions=32", 2, 1 * MiB);
    KEXPECT(!bank.probe("cfi_probe"));
    KEXPECT(strstr(ktest::log_since(mark), "cfi_intelext_partition_fixup: bad number of hw partitions (32)"));
  }
  nor_bank bank("width=2 chip_kb=1024 block_kb=64 partitions=4 device=0x881C", 2, 1 * MiB);
  KASSERT(bank.probe("cfi_probe"));
  KEXPECT_EQ(bank.cfi()->chip_count, 1);
  KEXPECT(!bank.cfi()->chips[0].shared);
  KEXPECT_EQ(static_cast<cfi_pri_intelext*>(bank.cfi()->command_set_data)->minor_version, '1');
}

// While partition 0 erases: partition 2 reads its array without
// suspending anything; a write in partition 1 borrows the engine by
// suspending the erase through partition 0's record, which resumes when
// the write is given back; partition 1 then reads its new data while the
// erase goes on; and an erase in partition 3 waits until the first one has
// ended, as the engine runs one erase at a time.
KTEST(nor_intelext_partitions, partitions_work_while_another_erases) {
  ktest::nor_sleeping_ready();
  ktest::nor_board_delay delay;
  nor_bank bank("width=2 chip_kb=1024 block_kb=64 buffer_bytes=32 partitions=4 timed=1", 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  cfi_chip_set* cfi = bank.cfi();
  KASSERT_EQ(cfi->chip_count, 4);
  const u8 old_data[4] = {0x12, 0x34, 0x56, 0x78}, other[4] = {1, 2, 3, 4}, fresh[4] = {9, 8, 7, 6};
  zs_ktest_nor_fill(0x100, old_data, 4);
  zs_ktest_nor_fill(0x80000, other, 4);
  zs_ktest_nor_fill(0xC0000, old_data, 4);
  flash_chip* eraser = &cfi->chips[0];
  const u64 suspends = zs_ktest_nor_suspends();
  int erased = 1, read_ret = 1, write_ret = 1, reread_ret = 1, erased_late = 1;
  u64 suspends_after_read = 0, suspends_after_write = 0;
  bool erasing_after_read = false, erasing_after_write = false, first_erase_ended = false;
  u8 back[4] = {}, reread[4] = {};
  KEXPECT(ktest::nor_side_by_side(
      [&] { erased = erase(mtd, 0, 64 * KiB); },
      [&] {
        ktest::driver_wait([&] { return eraser->state == FL_ERASING; });
        u32 n = 0;
        read_ret = mtd_read(mtd, 0x80000, 4, &n, back);
        suspends_after_read = zs_ktest_nor_suspends() - suspends;
        erasing_after_read = eraser->state == FL_ERASING;
        write_ret = mtd_write(mtd, 0x40010, 4, &n, fresh);
        suspends_after_write = zs_ktest_nor_suspends() - suspends;
        erasing_after_write = eraser->state == FL_ERASING;
        reread_ret = mtd_read(mtd, 0x40010, 4, &n, reread);
        erased_late = erase(mtd, 0xC0000, 64 * KiB);
        u8 first[4];
        zs_ktest_nor_contents(0x100, first, 4);
        first_erase_ended = first[0] == 0xFF;
      }));
  KEXPECT_EQ(erased, 0);
  KEXPECT_EQ(read_ret, 0);
  KEXPECT(!memcmp(back, other, 4));
  KEXPECT_EQ(suspends_after_read, 0u);
  KEXPECT(erasing_after_read);
  KEXPECT_EQ(write_ret, 0);
  KEXPECT_EQ(suspends_after_write, 1u);
  KEXPECT(erasing_after_write);
  KEXPECT_EQ(reread_ret, 0);
  KEXPECT(!memcmp(reread, fresh, 4));
  KEXPECT(stored_equals(0x40010, fresh, 4));
  KEXPECT_EQ(erased_late, 0);
  KEXPECT(first_erase_ended);
  const u8 ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  KEXPECT(stored_equals(0x100, ones, 4));
  KEXPECT(stored_equals(0xC0000, ones, 4));
  KEXPECT_EQ(zs_ktest_nor_suspends() - suspends, 1u);
  KEXPECT(!eraser->shared->writing);
  KEXPECT(!eraser->shared->erasing);
  for (int i = 0; i < 4; ++i) KEXPECT_EQ(cfi->chips[i].old_state, FL_READY);
}

// A partition giving the engine back to the partition whose erase it
// suspended needs that partition's lock. A claim takes a partition's lock
// before the shared one, so the give-back must not wait for it while
// holding the shared lock: here a third thread holds the lender's lock and
// then wants the shared lock, while the writer gives the engine back.
KTEST(nor_intelext_partitions, give_back_to_a_busy_lender_does_not_deadlock) {
  ktest::nor_sleeping_ready();
  ktest::nor_board_delay delay;
  nor_bank bank("width=2 chip_kb=1024 block_kb=64 partitions=4 timed=1", 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  flash_chip* lender = &bank.cfi()->chips[0];
  flash_chip* writer = &bank.cfi()->chips[1];
  flash_chip_shared* shared = lender->shared;
  int erased = 1, claimed = 1;
  bool holder_ended = false, held_in_time = false, take = false, held = false, go = false;
  flash_chip* owner_seen = nullptr;
  auto holder = [&] {
    ktest::driver_wait([&] { return take; });
    mutex_lock(&lender->lock);
    held = true;
    ktest::driver_wait([&] { return go; });
    mutex_lock(&shared->lock);
    owner_seen = shared->writing;
    mutex_unlock(&shared->lock);
    mutex_unlock(&lender->lock);
  };
  KEXPECT(ktest::nor_side_by_side(
      [&] { erased = erase(mtd, 0, 64 * KiB); },
      [&] {
        // The third thread starts at once, as the eraser does, and waits for
        // its turn: started later, it did not always get one in the full run.
        ktest::nor_thread<decltype(holder)> third(holder);
        ktest::driver_wait([&] { return lender->state == FL_ERASING; });
        mutex_lock(&writer->lock);
        claimed = intelext_get_chip(&bank.map, writer, writer->start, FL_WRITING);
        take = true;
        held_in_time = ktest::driver_wait([&] { return held; }, 1000);
        go = true;
        intelext_put_chip(&bank.map, writer, writer->start);
        mutex_unlock(&writer->lock);
        holder_ended = third.join();
      }));
  KEXPECT_EQ(claimed, 0);
  KEXPECT(held_in_time);
  KEXPECT(holder_ended);
  KEXPECT(owner_seen == writer);
  KEXPECT_EQ(erased, 0);
  KEXPECT_EQ(zs_ktest_nor_suspends(), 1u);
  KEXPECT(!shared->writing && !shared->erasing);
}

// What a program sees of a partitioned chip through /dev/mtdN: one flash
// it erases, writes and reads across the partition boundary, and locks.
KTEST(nor_intelext_partitions, program_uses_the_flash_through_its_character_device) {
  ktest::block_devices_up();
  ktest::mtd_class_ready();
  static bool char_devices_up;
  if (!char_devices_up) {
    char_devices_up = true;
    init_mtdchar();  // a second registration (by another suite first) is refused harmlessly
  }
  nor_bank bank("width=2 chip_kb=1024 block_kb=64 buffer_bytes=32 partitions=4", 2, 1 * MiB);
  mtd_device* mtd = bank.probe("cfi_probe");
  KASSERT(mtd);
  KASSERT_EQ(bank.cfi()->chip_count, 4);
  KASSERT_EQ(add_mtd_device(mtd), 0);
  char index[12];
  snprintf(index, sizeof index, "%d", mtd->index);
  {
    ktest::exec_env env;
    ktest::program_run run(env, "nor_mtd_ops", index, "1048576", "65536", "262144");
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), "ok\n");
    KEXPECT_EQ(run.status, 0);
  }
  const u8 before_boundary[4] = {0xA0 + 26, 0xA0 + 27, 0xA0 + 28, 0xA0 + 29};
  KEXPECT(stored_equals(256 * KiB - 4, before_boundary, 4));
  KEXPECT(!zs_ktest_nor_locked(0, 4));
  del_mtd_device(mtd);
}

}  // namespace
}  // namespace zelvo
