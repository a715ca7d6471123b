// Buffer heads on a RAM disk with a volatile write cache: lookup and
// creation with their limits, reading and writing single buffers, I/O
// errors with their messages and bits, whole-page reads and write-back of
// device pages that carry buffers, writes through the device file's page
// operations, inode-associated buffers, and what survives a crash.
#include <zelvo/buffer_head.h>

#include <zelvo/block_dev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "ktest_buffer_disk.h"

namespace zelvo {
namespace {

using ktest::cached_disk;

// A 64 KiB disk whose byte at offset i is i * 7 + i / 512 (mod 256).
struct pattern_disk {
  cached_disk d;
  block_device* bdev = nullptr;
  explicit pattern_disk(int minor, u32 sectors = 128) : d(sectors, minor, "bh") {
    for (u32 i = 0; i < sectors * SECTOR_SIZE; ++i) d.rd.data[i] = pattern(i);
    memcpy(d.durable, d.rd.data, sectors * SECTOR_SIZE);
    d.add();
    bdev = d.open();
    d.rd.nr_served = 0;  // forget the partition scan
  }
  ~pattern_disk() {
    if (!IS_ERR(bdev)) blkdev_put(bdev, BLK_FMODE_READ | BLK_FMODE_WRITE);
  }
  static u8 pattern(u32 i) { return static_cast<u8>(i * 7 + i / 512); }
  bool block_matches(const u8* mem, u64 byte, u32 len) const {
    for (u32 i = 0; i < len; ++i)
      if (mem[i] != pattern(static_cast<u32>(byte + i))) return false;
    return true;
  }
};

KTEST(buffer, getblk_refuses_bad_sizes_and_blocks_past_the_end) {
  pattern_disk p(224);
  KASSERT(!IS_ERR(p.bdev));
  static const u32 bad_sizes[] = {511, 513, 8192, 256};
  for (u32 size : bad_sizes) {
    u64 mark = ktest::log_mark();
    KEXPECT_EQ(__getblk(p.bdev, 0, size), nullptr);
    KEXPECT(strstr(ktest::log_since(mark), "getblk(): invalid block size") != nullptr);
  }
  KEXPECT_EQ(set_blocksize(p.bdev, 1024), 0);
  // 64 blocks of 1 KiB: the last is mapped, the next is no block at all.
  buffer_head* last = __getblk(p.bdev, 63, 1024);
  KASSERT(last != nullptr);
  KEXPECT(buffer_mapped(last));
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(__getblk(p.bdev, 64, 1024), nullptr);
  KEXPECT_STREQ(ktest::log_since(mark), "");
  // A second lookup finds the same record.
  buffer_head* again = __getblk(p.bdev, 63, 1024);
  KEXPECT_EQ(again, last);
  KEXPECT_EQ(last->b_count, 3);  // with the per-CPU cache's own
  brelse(again);
  brelse(last);
  invalidate_bh_lrus();
}

KTEST(buffer, bread_reads_the_block_and_dirty_buffers_reach_the_disk) {
  pattern_disk p(224);
  KEXPECT_EQ(set_blocksize(p.bdev, 1024), 0);
  buffer_head* bh = __bread(p.bdev, 5, 1024);
  KASSERT(bh != nullptr);
  KEXPECT(buffer_uptodate(bh));
  KEXPECT(p.block_matches(bh->b_data, 5 * 1024, 1024));
  // Only the one block was read, not its page's neighbours.
  KEXPECT_EQ(p.d.rd.nr_served, 1u);
  KEXPECT_EQ(p.d.rd.served[0].sector, 10u);
  KEXPECT_EQ(p.d.rd.served[0].bytes, 1024u);

  memset(bh->b_data, 0xA5, 1024);
  mark_buffer_dirty(bh);
  KEXPECT(buffer_dirty(bh));
  KEXPECT(PageDirty(bh->b_page));
  KEXPECT_EQ(sync_dirty_buffer(bh), 0);
  KEXPECT(!buffer_dirty(bh));
  KEXPECT_EQ(p.d.rd.data[5 * 1024], 0xA5);
  KEXPECT_EQ(p.d.rd.data[6 * 1024 - 1], 0xA5);
  KEXPECT(p.block_matches(p.d.rd.data + 6 * 1024, 6 * 1024, 1024));
  // A clean buffer is not written again.
  u32 served = p.d.rd.nr_served;
  KEXPECT_EQ(sync_dirty_buffer(bh), 0);
  KEXPECT_EQ(p.d.rd.nr_served, served);
  brelse(bh);
  invalidate_bh_lrus();
}

KTEST(buffer, io_errors_leave_their_bits_and_messages) {
  pattern_disk p(224);
  KEXPECT_EQ(set_blocksize(p.bdev, 1024), 0);
  p.d.rd.fail_with = -EIO;
  KEXPECT_EQ(__bread(p.bdev, 3, 1024), nullptr);
  buffer_head* bh = __getblk(p.bdev, 3, 1024);
  KASSERT(bh != nullptr);
  KEXPECT(!buffer_uptodate(bh));
  // The block stays cached and can be read once the disk recovers.
  p.d.rd.fail_with = 0;
  lock_buffer(bh);
  KEXPECT_EQ(bh_submit_read(bh), 0);
  KEXPECT(p.block_matches(bh->b_data, 3 * 1024, 1024));

  p.d.rd.fail_with = -EIO;
  mark_buffer_dirty(bh);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(sync_dirty_buffer(bh), -EIO);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "Buffer I/O error on device bh, logical block 3\n") != nullptr);
  KEXPECT(strstr(log, "lost page write due to I/O error on bh\n") != nullptr);
  KEXPECT(buffer_write_io_error(bh));
  KEXPECT(!buffer_uptodate(bh));
  // Writing it again successfully forgets the error.
  p.d.rd.fail_with = 0;
  set_buffer_uptodate(bh);
  mark_buffer_dirty(bh);
  KEXPECT_EQ(sync_dirty_buffer(bh), 0);
  KEXPECT(!buffer_write_io_error(bh));
  brelse(bh);
  invalidate_bh_lrus();
}

KTEST(buffer, only_flushed_or_fua_writes_survive_a_crash) {
  pattern_disk p(224);
  KEXPECT_EQ(set_blocksize(p.bdev, 1024), 0);
  buffer_head* bhs[3];
  const u32 ops[3] = {WRITE_SYNC, WRITE_SYNC | IOF_FUA, WRITE};
  for (int i = 0; i < 3; ++i) {
    bhs[i] = __bread(p.bdev, 10 + static_cast<u64>(i), 1024);
    KASSERT(bhs[i] != nullptr);
    memset(bhs[i]->b_data, 0x11 * (i + 1), 1024);
    mark_buffer_dirty(bhs[i]);
    if (i < 2) KEXPECT_EQ(__sync_dirty_buffer(bhs[i], ops[i]), 0);
  }
  p.d.crash();
  KEXPECT(p.block_matches(p.d.rd.data + 10 * 1024, 10 * 1024, 1024));  // written, never flushed
  KEXPECT_EQ(p.d.rd.data[11 * 1024], 0x22);                              // forced unit access
  KEXPECT(p.block_matches(p.d.rd.data + 12 * 1024, 12 * 1024, 1024));  // never written

  // A flush makes every write before it durable.
  mark_buffer_dirty(bhs[0]);
  KEXPECT_EQ(sync_dirty_buffer(bhs[0]), 0);
  KEXPECT_EQ(__sync_dirty_buffer(bhs[2], WRITE_FLUSH | IOF_FUA), 0);
  p.d.crash();
  KEXPECT_EQ(p.d.rd.data[10 * 1024], 0x11);
  KEXPECT_EQ(p.d.rd.data[12 * 1024], 0x33);
  for (buffer_head* bh : bhs) brelse(bh);
  invalidate_bh_lrus();
}

// The write the power fails in: a plain one was still in the cache and is
// lost; a forced one may have got its first half (in whole KiB) to the
// media, never more. Over a few seeds, so that both outcomes of a torn
// write show.
KTEST(buffer, the_write_the_power_fails_in_is_kept_only_when_forced) {
  static const struct {
    u32 op;
    bool forced;
  } cases[] = {{WRITE_SYNC, false}, {WRITE_SYNC | IOF_FUA, true}};
  constexpr u32 bs = 4096, half = bs / 2;
  constexpr u64 at = 3 * bs;
  for (const auto& c : cases) {
    u32 torn = 0;
    for (u32 seed = 1; seed <= 8; ++seed) {
      pattern_disk p(224);
      KEXPECT_EQ(set_blocksize(p.bdev, bs), 0);
      p.d.seed = seed * 2654435761u;
      buffer_head* bh = __bread(p.bdev, at / bs, bs);
      KASSERT(bh != nullptr);
      memset(bh->b_data, 0x6B, bs);
      mark_buffer_dirty(bh);
      p.d.cut_at = p.d.writes + 1;
      KEXPECT_EQ(__sync_dirty_buffer(bh, c.op), 0);
      brelse(bh);
      invalidate_bh_lrus();
      p.d.crash();
      const u8* media = p.d.rd.data + at;
      bool first_half_new = !p.block_matches(media, at, half);
      if (first_half_new) {
        torn++;
        u32 same = 0;
        while (same < half && media[same] == 0x6B) ++same;
        KEXPECT_EQ(same, half);
      }
      KEXPECT(p.block_matches(media + half, at + half, half));
    }
    if (c.forced) KEXPECT(torn > 0u);
    else KEXPECT_EQ(torn, 0u);
  }
}

KTEST(buffer, device_pages_with_buffers_read_and_write_by_block) {
  pattern_disk p(224);
  KEXPECT_EQ(set_blocksize(p.bdev, 1024), 0);
  buffer_head* bh = __bread(p.bdev, 9, 1024);  // page 2, second block
  KASSERT(bh != nullptr);
  page* pg = bh->b_page;
  KEXPECT(!PageUptodate(pg));
  // Reading the page through the device's cache reads the other three.
  p.d.rd.nr_served = 0;
  address_space* mapping = p.bdev->bd_inode->i_mapping;
  page* read = read_mapping_page(mapping, 2, nullptr);
  KASSERT(!IS_ERR(read));
  KEXPECT_EQ(read, pg);
  KEXPECT(PageUptodate(pg));
  KEXPECT(p.block_matches(static_cast<u8*>(page_address(pg)), 2 * PAGE_SIZE, PAGE_SIZE));
  // Blocks 8, 10 and 11; block 9 was uptodate already.
  KEXPECT_EQ(p.d.rd.nr_served, 3u);
  for (u32 i = 0; i < 3; ++i) KEXPECT(p.d.rd.served[i].sector != 18);
  page_cache_release(read);

  // Write-back of the page sends only the dirty block.
  memset(bh->b_data, 0x5A, 1024);
  mark_buffer_dirty(bh);
  p.d.rd.nr_served = 0;
  KEXPECT_EQ(sync_blockdev(p.bdev), 0);
  KEXPECT_EQ(p.d.rd.nr_served, 1u);
  KEXPECT_EQ(p.d.rd.served[0].sector, 18u);
  KEXPECT_EQ(p.d.rd.served[0].bytes, 1024u);
  KEXPECT_EQ(p.d.rd.data[9 * 1024], 0x5A);
  KEXPECT(!PageDirty(pg));
  brelse(bh);
  invalidate_bh_lrus();
}

// Writes len bytes of value at pos through the device's own page-cache
// operations, as a write to the device file does.
int write_device(block_device* bdev, s64 pos, u32 len, u8 value) {
  address_space* mapping = bdev->bd_inode->i_mapping;
  page* pg = nullptr;
  void* fsdata = nullptr;
  int err = pagecache_write_begin(nullptr, mapping, pos, len, 0, &pg, &fsdata);
  if (err) return err;
  memset(static_cast<u8*>(page_address(pg)) + (pos & (PAGE_SIZE - 1)), value, len);
  return pagecache_write_end(nullptr, mapping, pos, len, len, pg, fsdata);
}

// A write into part of an uncached page of the device file reads only the
// block it covers in part, and write-back sends only that block. On a
// device that ends inside its last block, that block is read and written
// only as far as the device goes; the page's tail stays zero.
KTEST(buffer, device_file_writes_move_only_the_blocks_they_touch) {
  static const struct {
    u32 block_size;
    s64 pos;
    u64 sector;  // of the block read and written
    u32 bytes;
  } cases[] = {
      {1024, PAGE_SIZE + 1500, 10, 1024},
      {4096, 16 * PAGE_SIZE + 100, 128, 1024},
  };
  for (const auto& c : cases) {
    pattern_disk p(224, 130);
    KEXPECT_EQ(set_blocksize(p.bdev, static_cast<int>(c.block_size)), 0);
    p.d.rd.nr_served = 0;
    KEXPECT_EQ(write_device(p.bdev, c.pos, 100, 0x5A), 100);
    KASSERT(p.d.rd.nr_served == 1u);
    KEXPECT_EQ(p.d.rd.served[0].sector, c.sector);
    KEXPECT_EQ(p.d.rd.served[0].bytes, c.bytes);
    page* pg = find_get_page(p.bdev->bd_inode->i_mapping, static_cast<u32>(c.pos >> PAGE_SHIFT));
    KASSERT(pg != nullptr);
    const u8* mem = static_cast<const u8*>(page_address(pg));
    u32 from = static_cast<u32>(c.sector * SECTOR_SIZE - (static_cast<u64>(pg->index) << PAGE_SHIFT));
    u32 at = static_cast<u32>(c.pos & (PAGE_SIZE - 1));
    KEXPECT(p.block_matches(mem + from, c.sector * SECTOR_SIZE, at - from));
    KEXPECT(p.block_matches(mem + at + 100, c.pos + 100, from + c.bytes - at - 100));
    for (u32 i = from + c.bytes; i < from + c.block_size; ++i) KEXPECT_EQ(mem[i], 0);
    page_cache_release(pg);

    p.d.rd.nr_served = 0;
    KEXPECT_EQ(sync_blockdev(p.bdev), 0);
    KASSERT(p.d.rd.nr_served == 1u);
    KEXPECT_EQ(p.d.rd.served[0].sector, c.sector);
    KEXPECT_EQ(p.d.rd.served[0].bytes, c.bytes);
    const u8* disk = p.d.rd.data;
    KEXPECT(p.block_matches(disk + c.sector * SECTOR_SIZE, c.sector * SECTOR_SIZE,
                            static_cast<u32>(c.pos - c.sector * SECTOR_SIZE)));
    for (u32 i = 0; i < 100; ++i) KEXPECT_EQ(disk[c.pos + i], 0x5A);
    KEXPECT(p.block_matches(disk + c.pos + 100, c.pos + 100,
                            static_cast<u32>(c.sector * SECTOR_SIZE + c.bytes - c.pos - 100)));
  }
  invalidate_bh_lrus();
}

KTEST(buffer, associated_buffers_are_written_by_sync_mapping_buffers) {
  pattern_disk p(224);
  KEXPECT_EQ(set_blocksize(p.bdev, 1024), 0);
  inode* file = static_cast<inode*>(kzalloc(sizeof(inode), GFP_KERNEL));
  address_space_init_once(&file->i_data);
  file->i_mapping = &file->i_data;
  KEXPECT_EQ(sync_mapping_buffers(file->i_mapping), 0);
  buffer_head* a = __bread(p.bdev, 20, 1024);
  buffer_head* b = __bread(p.bdev, 30, 1024);
  KASSERT(a && b);
  a->b_data[0] = 1;
  b->b_data[0] = 2;
  mark_buffer_dirty_inode(a, file);
  mark_buffer_dirty_inode(b, file);
  KEXPECT(inode_has_buffers(file));
  // remove_inode_buffers stops at the first dirty one.
  KEXPECT_EQ(remove_inode_buffers(file), 0);
  KEXPECT_EQ(sync_mapping_buffers(file->i_mapping), 0);
  KEXPECT_EQ(p.d.rd.data[20 * 1024], 1);
  KEXPECT_EQ(p.d.rd.data[30 * 1024], 2);
  KEXPECT(!inode_has_buffers(file));
  brelse(a);
  brelse(b);
  kfree(file);
  invalidate_bh_lrus();
}

// A buffer of the device itself, dirtied the way a file system keeps its
// metadata there (a FAT file system's table): sync writes it to the disk.
KTEST(buffer, sync_writes_dirty_buffers_of_the_device_itself) {
  pattern_disk p(224);
  KEXPECT_EQ(set_blocksize(p.bdev, 1024), 0);
  buffer_head* bh = __bread(p.bdev, 12, 1024);
  KASSERT(bh != nullptr);
  bh->b_data[3] = static_cast<u8>(~pattern_disk::pattern(12 * 1024 + 3));
  mark_buffer_dirty(bh);
  KEXPECT_EQ(sys_sync(), 0);
  KEXPECT(!buffer_dirty(bh));
  KEXPECT_EQ(p.d.rd.data[12 * 1024 + 3], static_cast<u8>(~pattern_disk::pattern(12 * 1024 + 3)));
  KEXPECT(p.block_matches(p.d.rd.data + 12 * 1024 + 4, 12 * 1024 + 4, 1020));
  brelse(bh);
  invalidate_bh_lrus();
}

KTEST(buffer, brelse_of_a_free_buffer_only_warns) {
  pattern_disk p(224);
  buffer_head* bh = __getblk(p.bdev, 1, 4096);
  KASSERT(bh != nullptr);
  brelse(bh);
  invalidate_bh_lrus();
  s32 before = bh->b_count;
  u64 mark = ktest::log_mark();
  __brelse(bh);
  KEXPECT(strstr(ktest::log_since(mark), "VFS: brelse: Trying to free free buffer") != nullptr);
  KEXPECT_EQ(bh->b_count, before);
}

}  // namespace
}  // namespace zelvo
