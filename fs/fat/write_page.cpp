// Preparing and committing one page of a buffered write. Most pages of a
// write need no buffer heads: a page that holds its data already, or one
// the write covers whole, only needs its blocks allocated, and the page is
// then dirtied as a whole. Only a partly written page that is not in memory
// goes through per-block buffers, which read or zero its other blocks.
#include "fat.h"

#include <zelvo/blkdev.h>
#include <zelvo/buffer_head.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

// True when the write needs no per-block state on the page: the page is
// in memory already, or the write covers it whole and its blocks are all
// allocated (an overwrite) or none of them are (an append).
bool write_skips_buffers(page* pg, inode* in, s64 pos, u32 len) {
  if (page_has_buffers(pg)) return false;
  if (PageUptodate(pg)) return true;
  if (len != PAGE_SIZE) return false;
  s64 allocated = MSDOS_I(in)->mmu_private;
  return allocated <= pos || allocated >= pos + static_cast<s64>(PAGE_SIZE);
}

// Drops the device's stale buffers over blocks [first, first + count). Only
// a device page in memory can hold one, so each page is looked up once and
// the blocks of a page that is not there are skipped together.
void unmap_stale_buffers(block_device* bdev, u64 first, u64 count) {
  const u32 per_page_bits = PAGE_SHIFT - bdev->bd_inode->i_blkbits;
  const u64 end = first + count;
  for (u64 block = first; block < end;) {
    u64 index = block >> per_page_bits;
    u64 next = (index + 1) << per_page_bits;
    if (next > end) next = end;
    if (index > 0xffffffffull) return;
    page* pg = find_get_page(bdev->bd_inode->i_mapping, static_cast<u32>(index));
    if (pg) {
      page_cache_release(pg);
      for (u64 b = block; b < next; ++b) unmap_underlying_metadata(bdev, b);
    }
    block = next;
  }
}

// Allocates the file's blocks from the allocated size up to end, as many
// per call as one cluster holds. Stale buffers of the device that still
// cover a new block are dropped, so they cannot overwrite the data later.
int fat_allocate_to(inode* in, s64 end) {
  const u32 bits = in->i_blkbits;
  long long* allocated = &MSDOS_I(in)->mmu_private;
  // The rest of a partly used block is allocated already.
  if (*allocated < end && (*allocated & ((1 << bits) - 1))) *allocated = (*allocated | ((1 << bits) - 1)) + 1;
  while (*allocated < end) {
    u64 block = static_cast<u64>(*allocated) >> bits;
    u64 last = static_cast<u64>(end - 1) >> bits;
    buffer_head map{};
    map.b_size = static_cast<u32>((last - block + 1) << bits);
    int err = fat_get_block(in, block, &map, 1);
    if (err) return err;
    if (!buffer_mapped(&map) || *allocated <= static_cast<s64>(block << bits)) return -EIO;
    unmap_stale_buffers(map.b_bdev, map.b_blocknr, map.b_size >> bits);
  }
  return 0;
}

}  // namespace

int fat_prepare_write(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep) {
  inode* in = mapping->host;
  page* pg = grab_cache_page_write_begin(mapping, static_cast<u32>(pos >> PAGE_SHIFT), flags);
  if (!pg) return -ENOMEM;
  *pagep = nullptr;
  if (!write_skips_buffers(pg, in, pos, len)) {
    // The buffer layer prepares the page again under its own lock.
    unlock_page(pg);
    page_cache_release(pg);
    return block_write_begin_runs(mapping, pos, len, flags, pagep, fat_get_block);
  }
  int err = fat_allocate_to(in, pos + len);
  if (err) {
    unlock_page(pg);
    page_cache_release(pg);
    return err;
  }
  *pagep = pg;
  return 0;
}

int fat_commit_write(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg) {
  if (page_has_buffers(pg)) return generic_write_end(f, mapping, pos, len, copied, pg, nullptr);
  inode* in = mapping->host;
  if (copied < len && !PageUptodate(pg)) {
    // A whole-page write cut short leaves the rest of the page invalid:
    // nothing of it is kept.
    copied = 0;
  } else {
    SetPageUptodate(pg);
    set_page_dirty(pg);
  }
  // The size grows under the page lock, as with buffers.
  bool grown = pos + copied > in->i_size;
  if (grown) i_size_write(in, pos + copied);
  unlock_page(pg);
  page_cache_release(pg);
  if (grown) __mark_inode_dirty(in, static_cast<int>(I_DIRTY));
  return static_cast<int>(copied);
}

}  // namespace zelvo
