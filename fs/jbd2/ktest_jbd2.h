// The journal tests' fixture: a journal of 256 blocks of 1 KiB at the
// start of a RAM disk with a volatile write cache, blocks filed with
// contents made from a seed, checks of what a block holds, and a power cut
// that drops a journal whose transactions are not yet checkpointed.
#pragma once

#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../ktest_buffer_disk.h"
#include "jbd2.h"

namespace zelvo::jbd2_test {

constexpr u32 bs = 1024;
constexpr u32 jlen = 256;  // the log: device blocks 0 to 255
constexpr u32 disk_blocks = 1024;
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
  ktest::cached_disk disk;
  block_device* bdev = nullptr;
  explicit journal_disk(const sb_fields& f) : disk(disk_blocks * bs / SECTOR_SIZE, 224, "jd") {
    auto* img = static_cast<u8*>(kzalloc(disk_blocks * bs, GFP_KERNEL));
    u8* sb = img;
    jbd2_put_be32(sb, jbd2_magic_number);
    jbd2_put_be32(sb + 4, f.type);
    jbd2_put_be32(sb + js_blocksize, bs);
    jbd2_put_be32(sb + js_total_blocks, f.total);
    jbd2_put_be32(sb + js_first_log_block, f.first);
    jbd2_put_be32(sb + js_tail_tid, 1);
    jbd2_put_be32(sb + js_feature_compat, f.compat);
    jbd2_put_be32(sb + js_feature_incompat, f.incompat);
    jbd2_put_be32(sb + js_feature_ro_compat, f.ro_compat);
    for (u32 i = 0; i < 16; ++i) sb[js_uuid + i] = static_cast<u8>(0x40 + i);
    jbd2_put_be32(sb + js_user_count, 1);
    jbd2_put_be32(sb + js_errno, static_cast<u32>(f.recorded_errno));
    if (f.incompat & jbd2_feature_csum_v2) {
      sb[js_checksum_type] = checksum_type_crc32c;
      jbd2_put_be32(sb + js_checksum, jbd2_superblock_csum(sb));
    }
    disk.load(img, disk_blocks * bs);
    kfree(img);
    disk.add();
    bdev = disk.open(mode);
    set_blocksize(bdev, bs);
  }
  ~journal_disk() { blkdev_put(bdev, mode); }
  jbd2_journal* journal() { return jbd2_journal_init_dev(bdev, bdev, 0, jlen, bs); }
  // The cache and the disk's volatile cache are lost.
  void power_cut() {
    invalidate_bdev(bdev);
    disk.crash();
  }
  const u8* media(u32 block) const { return disk.durable + block * bs; }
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
  if (magic) jbd2_put_be32(bh->b_data, jbd2_magic_number);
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
  if (magic) ok = ok && jbd2_be32(reinterpret_cast<u8*>(bh->b_data)) == jbd2_magic_number;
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
