// The kernel side of the partition-table fuzzer: each input is the start
// of a disk (the rest reads as zeros) on a RAM disk that is added, which
// scans its table with every parser, and deleted again. Any table is fine;
// a crash, hang, leak or read outside a buffer is not.
//
// Input: byte 0 bit 0 switches the "gpt" option on, bits 1-2 pick the
// logical block size (512, 1024, 2048, 4096); the rest is the disk's first
// bytes.
#include <zelvo/block_dev.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../block/ktest_blk.h"
#include "../../block/partitions/check.h"

extern "C" {
// Host side: the next input (its length, at most cap bytes, into buf), or -1
// at the end; and the end of its run.
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 DISK_SECTORS = 2048;
constexpr u32 MAX_INPUT = 1 + 256 * 1024;

const block_device_operations fuzz_fops = {};

void run_one(const u8* in, u32 len) {
  if (!len) return;
  blk_test::ram_disk rd(DISK_SECTORS, "fz0");
  memcpy(rd.data, in + 1, len - 1 < DISK_SECTORS * SECTOR_SIZE ? len - 1 : DISK_SECTORS * SECTOR_SIZE);
  blk_queue_logical_block_size(rd.q, static_cast<u16>(512u << ((in[0] >> 1) & 3)));
  force_gpt = in[0] & 1;
  rd.disk->major = 8;
  rd.disk->first_minor = 0;
  rd.disk->fops = &fuzz_fops;
  add_disk(rd.disk);
  del_gendisk(rd.disk);
  force_gpt = false;
}

}  // namespace

KTEST(fuzz_partitions, scanned_tables) {
  ktest::block_devices_up();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    run_one(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace zelvo
