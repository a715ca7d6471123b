// Buffered writes that keep no buffer heads on the page: write_begin maps
// the page's blocks through a private chain of buffer heads, which
// write_end frees again; only a short copy or an error leaves the chain
// attached to the page. Pages whose blocks are all mapped skip the chain.
#include <zelvo/buffer_head.h>

#include <zelvo/bio.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/spinlock.h>
#include <zelvo/writeback.h>

#include "buffer_internal.h"

namespace zelvo {

namespace {

constexpr int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

// Makes a private chain the locked page's buffer ring, dirty with the page.
void attach_nobh_buffers(page* pg, buffer_head* head) {
  BUG_ON(!PageLocked(pg));
  address_space* mapping = page_mapping_cache(pg);
  spin_lock(&mapping->private_lock);
  for (buffer_head* bh = head; bh; bh = bh->b_next_in_page)
    if (PageDirty(pg)) bh_set(bh, BHF_DIRTY);
  link_ring(head);
  attach_page_buffers(pg, head);
  spin_unlock(&mapping->private_lock);
}

void free_chain(buffer_head* head) {
  while (head) {
    buffer_head* next = head->b_next_in_page;
    free_buffer_head(head);
    head = next;
  }
}

// Waits for the reads started; -EIO when one of them failed.
int wait_reads(buffer_head* const* reads, int nr) {
  int err = 0;
  for (int i = 0; i < nr; ++i) {
    wait_on_buffer(reads[i]);
    if (!buffer_uptodate(reads[i])) err = -EIO;
  }
  return err;
}

// Maps every block of the page through the chain, allocating those that
// start before to; zeroes holes and new blocks outside [from, to) and reads
// mapped blocks that the write covers only in part. The page ends up with
// every byte outside the write valid.
int map_chain(page* pg, buffer_head* head, u32 from, u32 to, get_block_t get_block) {
  inode* inode = page_mapping_cache(pg)->host;
  u32 bits = inode->i_blkbits;
  u32 bs = 1u << bits;
  u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - bits);
  buffer_head* reads[MAX_BUF_PER_PAGE];
  int nr_reads = 0;
  bool fully_mapped = true;
  int err = 0;
  u32 block_start = 0;
  for (buffer_head* bh = head; bh; bh = bh->b_next_in_page, block++, block_start += bs) {
    u32 block_end = block_start + bs;
    bh->b_state = 0;
    err = get_block(inode, block, bh, block_start < to ? 1 : 0);
    if (err) break;
    if (!buffer_mapped(bh)) fully_mapped = false;
    if (buffer_new(bh)) unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
    if (PageUptodate(pg)) {
      set_buffer_uptodate(bh);
      continue;
    }
    if (buffer_new(bh) || !buffer_mapped(bh)) {
      // Only this block's own bytes: a neighbour may be under a read.
      zero_page_segment(pg, block_start, from < block_end ? from : block_end);
      zero_page_segment(pg, to > block_start ? to : block_start, block_end);
      continue;
    }
    if (buffer_uptodate(bh)) continue;
    if (block_start < from || block_end > to) {
      lock_buffer(bh);
      bh->b_end_io = end_buffer_read_nobh;
      submit_bh(READ, bh);
      reads[nr_reads++] = bh;
    }
  }
  // Reads still in flight must end before the chain is attached or used.
  int read_err = wait_reads(reads, nr_reads);
  if (err) return err;
  if (read_err) return read_err;
  if (fully_mapped) set_page_flag(pg, PG_mappedtodisk);
  return 0;
}

}  // namespace

int nobh_write_begin(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void** fsdata,
                     get_block_t get_block) {
  u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
  u32 to = from + len;
  page* pg = grab_cache_page_write_begin(mapping, static_cast<u32>(pos >> PAGE_SHIFT), flags);
  if (!pg) return -ENOMEM;
  *pagep = pg;
  *fsdata = nullptr;
  int ret = 0;
  buffer_head* head = nullptr;
  if (page_has_buffers(pg)) {
    ret = __block_write_begin(pg, pos, len, get_block);
    if (ret) goto out_release;
    return 0;
  }
  // Every block is allocated and the page holds the data: nothing to
  // prepare. A page whose read failed is prepared like any other.
  if (test_page_flag(pg, PG_mappedtodisk) && PageUptodate(pg)) return 0;
  head = alloc_page_buffers(pg, 1u << mapping->host->i_blkbits, 0);
  if (!head) {
    ret = -ENOMEM;
    goto out_release;
  }
  ret = map_chain(pg, head, from, to, get_block);
  if (ret) {
    // Per-buffer state is needed now: the new blocks of the range are
    // zeroed and dirtied, never left with stale contents.
    attach_nobh_buffers(pg, head);
    page_zero_new_buffers(pg, from, to);
    goto out_release;
  }
  *fsdata = head;
  return 0;

out_release:
  unlock_page(pg);
  page_cache_release(pg);
  *pagep = nullptr;
  return ret;
}

int nobh_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  inode* inode = mapping->host;
  auto* head = static_cast<buffer_head*>(fsdata);
  BUG_ON(head && page_has_buffers(pg));
  // A short copy needs the buffers' state to commit only what was copied.
  if (copied < len && head) attach_nobh_buffers(pg, head);
  if (page_has_buffers(pg)) return generic_write_end(f, mapping, pos, len, copied, pg, fsdata);

  SetPageUptodate(pg);
  set_page_dirty(pg);
  if (pos + copied > inode->i_size) {
    i_size_write(inode, pos + copied);
    __mark_inode_dirty(inode, static_cast<int>(I_DIRTY));
  }
  unlock_page(pg);
  page_cache_release(pg);
  free_chain(head);
  return static_cast<int>(copied);
}

int nobh_truncate_page(address_space* mapping, s64 from, get_block_t get_block) {
  inode* inode = mapping->host;
  u32 bits = inode->i_blkbits;
  u32 bs = 1u << bits;
  u32 offset = static_cast<u32>(from & (PAGE_SIZE - 1));
  u32 length = offset & (bs - 1);
  if (!length) return 0;
  page* pg = find_or_create_page(mapping, static_cast<u32>(from >> PAGE_SHIFT), mapping_gfp_mask(mapping));
  if (!pg) return -ENOMEM;
  int err = 0;
  if (!page_has_buffers(pg)) {
    buffer_head map = {};
    map.b_size = bs;
    INIT_LIST_HEAD(&map.b_assoc_link);
    err = get_block(inode, static_cast<u64>(from) >> bits, &map, 0);
    if (err || !buffer_mapped(&map)) goto unlock;  // a hole has nothing to zero
    if (!PageUptodate(pg)) {
      err = mapping->a_ops->readpage(nullptr, pg);
      if (err) {
        page_cache_release(pg);
        return err;
      }
      lock_page(pg);
      if (!PageUptodate(pg)) {
        err = -EIO;
        goto unlock;
      }
    }
  }
  if (page_has_buffers(pg)) {
    unlock_page(pg);
    page_cache_release(pg);
    return block_truncate_page(mapping, from, get_block);
  }
  zero_page_segment(pg, offset, offset + bs - length);
  flush_dcache_page(pg);
  set_page_dirty(pg);
unlock:
  unlock_page(pg);
  page_cache_release(pg);
  return err;
}

}  // namespace zelvo
