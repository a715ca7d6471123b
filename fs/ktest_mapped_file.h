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
  // How far a file without holes has been written; allocating a block
  // advances it past that block. Negative: not kept.
  s64 initialised = -1;
  // The write_begin calls seen, in order.
  static constexpr u32 MAX_WRITES = 16;
  struct write_call {
    s64 pos;
    u32 len;
  } writes[MAX_WRITES] = {};
  u32 nr_writes = 0;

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
  // The disk's copy of a mapped file block.
  const u8* disk_of(u32 iblock) const { return disk_block(map[iblock] - 1); }

  // Writes len bytes of value at pos through the mapping's write_begin and
  // write_end, as the page cache's write path does, with a user copy that
  // stops after copied bytes; the bytes committed or an error.
  int write(s64 pos, u32 len, u8 value, u32 copied = ~0u) {
    page* pg = nullptr;
    void* fsdata = nullptr;
    int err = pagecache_write_begin(nullptr, mapping, pos, len, 0, &pg, &fsdata);
    if (err) return err;
    if (copied > len) copied = len;
    memset(static_cast<u8*>(page_address(pg)) + (pos & (PAGE_SIZE - 1)), value, copied);
    return pagecache_write_end(nullptr, mapping, pos, len, copied, pg, fsdata);
  }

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
      s64 end = static_cast<s64>(iblock + 1) << BLKBITS;
      if (f->initialised >= 0 && f->initialised < end) f->initialised = end;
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

  void log_write(s64 pos, u32 len) {
    if (nr_writes < MAX_WRITES) writes[nr_writes] = {pos, len};
    nr_writes++;
  }
  static int cont_write_begin_op(file* fl, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                                 void** fsdata) {
    current_file->log_write(pos, len);
    return cont_write_begin(fl, mapping, pos, len, flags, pagep, fsdata, get_block, &current_file->initialised);
  }
  static int nobh_write_begin_op(file*, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                                 void** fsdata) {
    current_file->log_write(pos, len);
    return nobh_write_begin(mapping, pos, len, flags, pagep, fsdata, get_block);
  }
  static int nobh_writepage_op(page* pg, writeback_control* wbc) { return nobh_writepage(pg, get_block, wbc); }
  static inline const address_space_operations cont_aops = {
      .writepage = writepage,
      .readpage = readpage,
      .write_begin = cont_write_begin_op,
      .write_end = generic_write_end,
      .invalidatepage = block_invalidatepage,
  };
  static inline const address_space_operations nobh_aops = {
      .writepage = nobh_writepage_op,
      .readpage = readpage,
      .write_begin = nobh_write_begin_op,
      .write_end = nobh_write_end,
      .invalidatepage = block_invalidatepage,
  };
  // A file without holes, written up to its size so far.
  void use_cont_writes() {
    mapping->a_ops = &cont_aops;
    initialised = i_size_read(ino);
  }
  void use_nobh_writes() { mapping->a_ops = &nobh_aops; }
};

}  // namespace zelvo::ktest
