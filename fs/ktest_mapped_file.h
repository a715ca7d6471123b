// Test support: a file of 1 KiB blocks whose block map the test writes,
// on the RAM disk with a volatile cache. get_block reports the longest run
// of blocks that follow each other on disk, allocates from a counter when
// asked to create, and can mark one disk block as a boundary. The disk's
// byte at offset i starts as pattern(i).
#pragma once

#include <zelvo/block_dev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/mpage.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "ktest_buffer_disk.h"
#include "ktest_vfs.h"
#include "ramfs/ramfs.h"

namespace zelvo::ktest {

struct mapped_file {
  static constexpr u32 BLKBITS = 10;
  static constexpr u32 BLOCK = 1u << BLKBITS;
  static constexpr u32 MAX_BLOCKS = 128;
  static constexpr u64 NO_BOUNDARY = ~0ull;
  static inline mapped_file* current_file;

  cached_disk d;
  block_device* bdev = nullptr;
  ramfs_mount m;
  inode* ino = nullptr;
  address_space* mapping = nullptr;
  u64 map[MAX_BLOCKS] = {};  // disk block + 1; 0 is a hole
  u64 next_free;             // the disk block allocated last
  u64 boundary_block = NO_BOUNDARY;
  u32 get_block_calls = 0;
  int get_block_error = 0;

  static u8 pattern(u64 i) { return static_cast<u8>(i * 7 + i / 512 + 1); }

  // A disk of the given sectors; blocks created by writes are taken from
  // the disk block after last_allocated on.
  explicit mapped_file(u32 sectors = 512, u64 last_allocated = 200)
      : d(sectors, 208, "mf"), next_free(last_allocated) {
    for (u32 i = 0; i < sectors * SECTOR_SIZE; ++i) d.rd.data[i] = pattern(i);
    memcpy(d.durable, d.rd.data, sectors * SECTOR_SIZE);
    d.add();
    bdev = d.open();
    d.rd.nr_served = 0;  // forget the partition scan
    d.bios = 0;
    ino = ramfs_get_inode(m.sb(), nullptr, S_IFREG | 0644, 0);
    ino->i_blkbits = BLKBITS;
    mapping = ino->i_mapping;
    mapping->a_ops = &aops;
    mapping->bdi = bdev->bd_inode->i_mapping->bdi;  // written back like the disk's own pages
    current_file = this;
  }
  ~mapped_file() {
    filemap_write_and_wait(mapping);
    truncate_inode_pages(mapping, 0);
    iput(ino);
    if (!IS_ERR(bdev)) blkdev_put(bdev, BLK_FMODE_READ | BLK_FMODE_WRITE);
    invalidate_bh_lrus();
    current_file = nullptr;
  }

  void set_size(s64 size) { i_size_write(ino, size); }
  // File blocks [first, first + count) on disk blocks from disk_block on.
  void map_run(u32 first, u32 count, u64 disk_block) {
    for (u32 i = 0; i < count; ++i) map[first + i] = disk_block + i + 1;
  }
  void forget_served() {
    d.rd.nr_served = 0;
    d.bios = 0;
  }
  // Whether len bytes at mem hold the disk's original bytes of disk_byte on.
  static bool holds_pattern(const u8* mem, u64 disk_byte, u32 len) {
    for (u32 i = 0; i < len; ++i)
      if (mem[i] != pattern(disk_byte + i)) return false;
    return true;
  }
  static bool all_bytes(const u8* mem, u8 value, u32 len) {
    for (u32 i = 0; i < len; ++i)
      if (mem[i] != value) return false;
    return true;
  }
  const u8* disk_block(u64 block) const { return d.rd.data + block * BLOCK; }

  // A new, locked page at index in the page cache, as the read path gets it.
  page* new_locked_page(u32 index) {
    page* pg = alloc_page(GFP_KERNEL);
    if (add_to_page_cache_lru(pg, mapping, index, GFP_KERNEL)) {
      put_page(pg);
      return nullptr;
    }
    return pg;
  }
  // Waits for the read of a page started by the test; keeps its reference.
  static void wait_read(page* pg) {
    lock_page(pg);
    unlock_page(pg);
  }

  static int get_block(inode*, u64 iblock, buffer_head* bh, int create) {
    mapped_file* f = current_file;
    f->get_block_calls++;
    if (f->get_block_error) return f->get_block_error;
    if (iblock >= MAX_BLOCKS) return create ? -ENOSPC : 0;
    if (!f->map[iblock]) {
      if (!create) return 0;
      f->map[iblock] = ++f->next_free + 1;
      bh_set(bh, BHF_NEW);
    }
    u64 start = f->map[iblock] - 1;
    u64 want = bh->b_size >> BLKBITS;
    u64 n = 1;
    // A run ends at a boundary block: the file system's metadata follows.
    while (n < want && iblock + n < MAX_BLOCKS && f->map[iblock + n] == f->map[iblock] + n &&
           start + n - 1 != f->boundary_block)
      n++;
    map_bh(bh, f->bdev, start);
    bh->b_size = static_cast<u32>(n << BLKBITS);
    if (start + n - 1 == f->boundary_block) bh_set(bh, BHF_BOUNDARY);
    return 0;
  }

  static int readpage(file*, page* pg) { return mpage_readpage(pg, get_block); }
  static int readpages(file*, address_space* mapping, list_head* pages, u32 nr) {
    return mpage_readpages(mapping, pages, nr, get_block);
  }
  static int writepage(page* pg, writeback_control* wbc) { return block_write_full_page(pg, get_block, wbc); }
  static int writepages(address_space* mapping, writeback_control* wbc) {
    return mpage_writepages(mapping, wbc, get_block);
  }
  static inline const address_space_operations aops = {
      .writepage = writepage,
      .readpage = readpage,
      .writepages = writepages,
      .readpages = readpages,
      .invalidatepage = block_invalidatepage,
  };
};

}  // namespace zelvo::ktest
