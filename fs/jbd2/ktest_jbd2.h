// The journal tests' fixture: a journal of 1024 blocks of 1 KiB on a RAM
// disk of its own beside the RAM disk of the home blocks, both with a
// volatile write cache; blocks filed with contents made from a seed,
// checks of what a block holds, and a power cut that drops a journal whose
// transactions are not yet checkpointed.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

#include "../../crypto/ktest_crypto.h"
#include "../ktest_buffer_disk.h"
#include "jbd2.h"

namespace zelvo::jbd2_test {

constexpr u32 bs = 1024;
constexpr u32 jlen = jbd2_min_log_blocks;  // the log: log device blocks 0 to 1023
constexpr u32 disk_blocks = 1024;          // the home device
constexpr u32 mode = BLK_FMODE_READ | BLK_FMODE_WRITE;

struct sb_fields {
  u32 type = jbd2_block_superblock_v2;
  u32 total = jlen;
  u32 first = 1;
  u32 compat = 0;
  u32 incompat = 0;
  u32 ro_compat = 0;
  s32 recorded_errno = 0;  // an error left by an earlier mount
};

struct journal_disk {
  ktest::cached_disk disk;  // the log
  ktest::cached_disk home;  // the blocks the journal protects
  block_device* log_bdev = nullptr;
  block_device* bdev = nullptr;  // home
  explicit journal_disk(const sb_fields& f)
      : disk(jlen * bs / SECTOR_SIZE, 224, "jd"), home(disk_blocks * bs / SECTOR_SIZE, 240, "jh") {
    ktest::crypto_algs_up();  // checksums hash through "crc32c"
    // Staging for the log's image: 4 MB, which need not be contiguous and
    // often is not to be had so late in a run.
    auto* img = static_cast<u8*>(vzalloc(jlen * bs));
    KASSERT(img != nullptr);
    auto* sb = jbd2_disk_at<jbd2_disk_super>(img);
    sb->js_header.hdr_magic = jbd2_magic_number;
    sb->js_header.hdr_blocktype = f.type;
    sb->js_blocksize = bs;
    sb->js_total_blocks = f.total;
    sb->js_first_log_block = f.first;
    sb->js_tail_tid = 1;
    sb->js_feature_compat = f.compat;
    sb->js_feature_incompat = f.incompat;
    sb->js_feature_ro_compat = f.ro_compat;
    for (u32 i = 0; i < 16; ++i) sb->js_uuid[i] = static_cast<u8>(0x40 + i);
    sb->js_user_count = 1;
    sb->js_errno = static_cast<u32>(f.recorded_errno);
    if (f.incompat & jbd2_feature_csum_v2) {
      sb->js_checksum_type = checksum_type_crc32c;
      sb->js_checksum = jbd2_superblock_csum(nullptr, sb);
    }
    disk.load(img, jlen * bs);
    vfree(img);
    disk.add();
    home.add();
    home.same_power = &disk;
    log_bdev = disk.open(mode);
    set_blocksize(log_bdev, bs);
    bdev = home.open(mode);
    set_blocksize(bdev, bs);
  }
  ~journal_disk() {
    blkdev_put(bdev, mode);
    blkdev_put(log_bdev, mode);
  }
  jbd2_journal* journal() { return jbd2_journal_init_dev(log_bdev, bdev, 0, jlen, bs); }
  // The caches and the disks' volatile caches are lost.
  // The cache goes with the power, dirty pages and all.
  void power_cut() {
    kill_bdev(log_bdev);
    kill_bdev(bdev);
    disk.crash();
    home.crash();
  }
  const u8* log(u32 block) const { return disk.durable + block * bs; }
  const jbd2_disk_super* super() const { return jbd2_disk_at<jbd2_disk_super>(log(0)); }
  const u8* media(u32 block) const { return home.durable + block * bs; }
};

inline void fill(buffer_head* bh, u32 seed) {
  for (u32 i = 0; i < bs; ++i) bh->b_data[i] = static_cast<u8>(seed * 7 + i);
}

// Files block nr with contents from seed (or starting with the magic
// number) on the handle.
inline void log_block(journal_disk& d, jbd2_journal_handle* h, u32 nr, u32 seed, bool magic = false) {
  buffer_head* bh = __getblk(d.bdev, nr, bs);
  KEXPECT_EQ(jbd2_journal_get_write_access(h, bh), 0);
  lock_buffer(bh);
  fill(bh, seed);
  if (magic) jbd2_disk_at<jbd2_block_header>(bh->b_data)->hdr_magic = jbd2_magic_number;
  set_buffer_uptodate(bh);
  unlock_buffer(bh);
  KEXPECT_EQ(jbd2_journal_dirty_metadata(h, bh), 0);
  brelse(bh);
}

inline bool holds(journal_disk& d, u32 nr, u32 seed, bool magic = false) {
  buffer_head* bh = __bread(d.bdev, nr, bs);
  if (!bh) return false;
  bool ok = true;
  for (u32 i = magic ? 4 : 0; i < bs && ok; ++i) ok = static_cast<u8>(bh->b_data[i]) == static_cast<u8>(seed * 7 + i);
  if (magic) ok = ok && jbd2_disk_at<jbd2_block_header>(bh->b_data)->hdr_magic == jbd2_magic_number;
  brelse(bh);
  return ok;
}

inline bool zero(journal_disk& d, u32 nr) {
  buffer_head* bh = __bread(d.bdev, nr, bs);
  bool ok = bh;
  for (u32 i = 0; bh && i < bs && ok; ++i) ok = !bh->b_data[i];
  brelse(bh);
  return ok;
}

// Drops a journal whose transactions are committed but not checkpointed,
// as a power failure would.
inline void crash(journal_disk& d, jbd2_journal* j) {
  jbd2_journal_abort(j, -EIO);
  jbd2_journal_destroy(j);
  d.power_cut();
}

}  // namespace zelvo::jbd2_test
