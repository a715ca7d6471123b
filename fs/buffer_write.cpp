// Buffered writes through block-mapped pages: preparing a page's buffers
// for a write of a byte range (mapping and allocating blocks, reading the
// partly written ones, zeroing new ones), committing the range, extending
// a file without holes by writing zeros, preparing a page for a write
// through a shared mapping, and zeroing the tail of the last block on
// truncation.
#include <zelvo/buffer_head.h>

#include <zelvo/bio.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/pagemap.h>
#include <zelvo/panic.h>
#include <zelvo/string.h>
#include <zelvo/writeback.h>

#include "buffer_internal.h"

namespace zelvo {

namespace {

// Unmapped buffers from bh on (not wrapping past the page's last) that
// start before the end of the write.
u32 unmapped_run(buffer_head* bh, buffer_head* head, u32 block_start, u32 to, u32 bs) {
  u32 n = 0;
  do {
    ++n;
    bh = bh->b_next_in_page;
    block_start += bs;
  } while (bh != head && block_start < to && !buffer_mapped(bh));
  return n;
}

// Asks get_block for up to n blocks from bh on in one call and maps the
// following buffers of the run to the blocks after bh's. Returns how many
// buffers got mapped beyond bh.
int map_buffer_run(inode* inode, u64 block, buffer_head* bh, u32 n, get_block_t get_block, u32* extra) {
  u32 bits = inode->i_blkbits;
  u32 bs = 1u << bits;
  bh->b_size = n << bits;
  int err = get_block(inode, block, bh, 1);
  u32 got = bh->b_size >> bits;
  bh->b_size = bs;
  *extra = 0;
  if (err || !buffer_mapped(bh) || got < 2) return err;
  if (got > n) got = n;
  bool fresh = buffer_new(bh);
  buffer_head* next = bh;
  for (u32 i = 1; i < got; ++i) {
    next = next->b_next_in_page;
    map_bh(next, bh->b_bdev, bh->b_blocknr + i);
    if (fresh) set_buffer_new(next);
    else clear_buffer_new(next);
  }
  *extra = got - 1;
  return 0;
}

// Prepares the buffers of a locked page for a write of [pos, pos + len).
// With runs, the unmapped buffers in the range are mapped by one get_block
// call per contiguous extent; that needs a get_block that maps as many
// blocks as b_size asks for and reports how many it mapped in b_size.
int write_begin_buffers(page* pg, s64 pos, u32 len, get_block_t get_block, bool runs) {
  u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
  u32 to = from + len;
  inode* inode = page_mapping_cache(pg)->host;
  BUG_ON(!PageLocked(pg));
  BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);
  buffer_head* head = create_page_buffers(pg, inode, 0);
  u32 bits = inode->i_blkbits;
  u32 bs = 1u << bits;
  u64 block = static_cast<u64>(pg->index) << (PAGE_SHIFT - bits);
  buffer_head* wait[2];
  int nr_wait = 0;
  int err = 0;
  u32 premapped = 0;  // buffers after the current one mapped by its get_block call
  buffer_head* bh = head;
  u32 block_start = 0;
  do {
    u32 block_end = block_start + bs;
    bool fresh_map = premapped > 0;  // mapped by this write's get_block call
    if (block_end <= from || block_start >= to) {
      if (PageUptodate(pg)) set_buffer_uptodate(bh);
      goto next;
    }
    if (fresh_map) {
      --premapped;
    } else {
      clear_buffer_new(bh);
      if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != bs);
        u32 n = runs ? unmapped_run(bh, head, block_start, to, bs) : 1;
        err = map_buffer_run(inode, block, bh, n, get_block, &premapped);
        if (err) break;
        fresh_map = true;
      }
    }
    if (fresh_map) {
      if (buffer_new(bh)) {
        unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
        if (PageUptodate(pg)) {
          clear_buffer_new(bh);
          set_buffer_uptodate(bh);
          mark_buffer_dirty(bh);
          goto next;
        }
        if (block_end > to) zero_page_segment(pg, to, block_end);
        if (block_start < from) zero_page_segment(pg, block_start, from);
        goto next;
      }
    }
    if (PageUptodate(pg)) {
      set_buffer_uptodate(bh);
      goto next;
    }
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
        (block_start < from || block_end > to)) {
      ll_rw_block(READ, 1, &bh);
      if (nr_wait < 2) wait[nr_wait++] = bh;
    }
  next:
    block++;
    block_start = block_end;
    bh = bh->b_next_in_page;
  } while (bh != head);
  while (nr_wait > 0) {
    buffer_head* w = wait[--nr_wait];
    wait_on_buffer(w);
    if (!buffer_uptodate(w)) err = -EIO;
  }
  if (err) page_zero_new_buffers(pg, from, to);
  return err;
}

int write_begin_page(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, get_block_t get_block,
                     bool runs) {
  page* pg = grab_cache_page_write_begin(mapping, static_cast<u32>(pos >> PAGE_SHIFT), flags);
  if (!pg) return -ENOMEM;
  int status = write_begin_buffers(pg, pos, len, get_block, runs);
  if (status) {
    unlock_page(pg);
    page_cache_release(pg);
    pg = nullptr;
  }
  *pagep = pg;
  return status;
}

}  // namespace

int __block_write_begin(page* pg, s64 pos, u32 len, get_block_t get_block) {
  return write_begin_buffers(pg, pos, len, get_block, false);
}

int block_write_begin(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, get_block_t get_block) {
  return write_begin_page(mapping, pos, len, flags, pagep, get_block, false);
}

int block_write_begin_runs(address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep,
                           get_block_t get_block) {
  return write_begin_page(mapping, pos, len, flags, pagep, get_block, true);
}

void page_zero_new_buffers(page* pg, u32 from, u32 to) {
  BUG_ON(!PageLocked(pg));
  if (!page_has_buffers(pg)) return;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 block_start = 0;
  do {
    u32 block_end = block_start + bh->b_size;
    if (buffer_new(bh) && block_end > from && block_start < to) {
      if (!PageUptodate(pg)) {
        u32 start = block_start > from ? block_start : from;
        u32 end = block_end < to ? block_end : to;
        zero_page_segment(pg, start, end);
        set_buffer_uptodate(bh);
      }
      clear_buffer_new(bh);
      mark_buffer_dirty(bh);
    }
    block_start = block_end;
    bh = bh->b_next_in_page;
  } while (bh != head);
}

namespace {

void commit_range(page* pg, u32 from, u32 to) {
  bool partial = false;
  buffer_head* head = page_buffers(pg);
  buffer_head* bh = head;
  u32 block_start = 0;
  do {
    u32 block_end = block_start + bh->b_size;
    if (block_end <= from || block_start >= to) {
      if (!buffer_uptodate(bh)) partial = true;
    } else {
      set_buffer_uptodate(bh);
      mark_buffer_dirty(bh);
    }
    clear_buffer_new(bh);
    block_start = block_end;
    bh = bh->b_next_in_page;
  } while (bh != head);
  if (!partial) SetPageUptodate(pg);
}

}  // namespace

int block_commit_write(page* pg, u32 from, u32 to) {
  commit_range(pg, from, to);
  return 0;
}

int block_write_end(file*, address_space*, s64 pos, u32 len, u32 copied, page* pg, void*) {
  u32 start = static_cast<u32>(pos & (PAGE_SIZE - 1));
  if (copied < len) {
    // A partly written buffer that is not uptodate could be overwritten
    // by a later read: nothing of a short copy is committed then.
    if (!PageUptodate(pg)) copied = 0;
    page_zero_new_buffers(pg, start + copied, start + len);
  }
  flush_dcache_page(pg);
  commit_range(pg, start, start + copied);
  return static_cast<int>(copied);
}

int generic_write_end(file* f, address_space* mapping, s64 pos, u32 len, u32 copied, page* pg, void* fsdata) {
  inode* inode = mapping->host;
  copied = static_cast<u32>(block_write_end(f, mapping, pos, len, copied, pg, fsdata));
  bool grown = false;
  // The size grows under the page lock, so write-back cannot zero the new
  // data as lying beyond the end of the file.
  if (pos + copied > inode->i_size) {
    i_size_write(inode, pos + copied);
    grown = true;
  }
  unlock_page(pg);
  page_cache_release(pg);
  if (grown) __mark_inode_dirty(inode, static_cast<int>(I_DIRTY));
  return static_cast<int>(copied);
}

int block_truncate_page(address_space* mapping, s64 from, get_block_t get_block) {
  inode* inode = mapping->host;
  u32 bs = 1u << inode->i_blkbits;
  u32 offset = static_cast<u32>(from & (PAGE_SIZE - 1));
  u32 length = offset & (bs - 1);
  if (!length) return 0;
  u32 index = static_cast<u32>(from >> PAGE_SHIFT);
  page* pg = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
  if (!pg) return -ENOMEM;
  int err = 0;
  if (!page_has_buffers(pg)) create_empty_buffers(pg, bs, 0);
  buffer_head* bh = page_buffers(pg);
  u64 iblock = static_cast<u64>(index) << (PAGE_SHIFT - inode->i_blkbits);
  u32 pos = bs;
  while (offset >= pos) {
    bh = bh->b_next_in_page;
    iblock++;
    pos += bs;
  }
  if (!buffer_mapped(bh)) {
    WARN_ON(bh->b_size != bs);
    err = get_block(inode, iblock, bh, 0);
    if (err || !buffer_mapped(bh)) goto unlock;
  }
  if (PageUptodate(pg)) set_buffer_uptodate(bh);
  if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
    ll_rw_block(READ, 1, &bh);
    wait_on_buffer(bh);
    if (!buffer_uptodate(bh)) {
      err = -EIO;
      goto unlock;
    }
  }
  zero_page_segment(pg, offset, offset + bs - length);
  mark_buffer_dirty(bh);
unlock:
  unlock_page(pg);
  page_cache_release(pg);
  return err;
}


// ---- Extending a file without holes ----

namespace {

// Rounds the initialised size up to a block boundary once the block that
// holds it is about to be written: the zeroing below covers the rest of
// that block, and the nested write_begin must not zero it once more.
void round_up_to_block(s64* bytes, u32 bs) {
  if (*bytes & (bs - 1)) *bytes = (*bytes | (bs - 1)) + 1;
}

// Writes len zeros at pos through the file system's own write_begin and
// write_end, which allocate the blocks and advance the initialised size.
int write_zeros(file* f, address_space* mapping, s64 pos, u32 len) {
  page* pg = nullptr;
  void* fsdata = nullptr;
  int err = pagecache_write_begin(f, mapping, pos, len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
  if (err) return err;
  u32 from = static_cast<u32>(pos & (PAGE_SIZE - 1));
  zero_page_segment(pg, from, from + len);
  err = pagecache_write_end(f, mapping, pos, len, len, pg, fsdata);
  return err < 0 ? err : 0;
}

// Zero-fills from the initialised size up to pos: the rest of each page
// before pos's page, then the part of pos's page before pos.
int cont_expand_zero(file* f, address_space* mapping, s64 pos, s64* bytes) {
  u32 bs = 1u << mapping->host->i_blkbits;
  u32 index = static_cast<u32>(pos >> PAGE_SHIFT);
  u32 curidx;
  while (index > (curidx = static_cast<u32>(*bytes >> PAGE_SHIFT))) {
    u32 zerofrom = static_cast<u32>(*bytes & (PAGE_SIZE - 1));
    round_up_to_block(bytes, bs);
    s64 curpos = (static_cast<s64>(curidx) << PAGE_SHIFT) + zerofrom;
    int err = write_zeros(f, mapping, curpos, PAGE_SIZE - zerofrom);
    if (err) return err;
    balance_dirty_pages_ratelimited(mapping);
  }
  if (index != curidx) return 0;
  u32 zerofrom = static_cast<u32>(*bytes & (PAGE_SIZE - 1));
  u32 offset = static_cast<u32>(pos & (PAGE_SIZE - 1));
  if (offset <= zerofrom) return 0;
  round_up_to_block(bytes, bs);
  return write_zeros(f, mapping, (static_cast<s64>(curidx) << PAGE_SHIFT) + zerofrom, offset - zerofrom);
}

}  // namespace

int cont_write_begin(file* f, address_space* mapping, s64 pos, u32 len, u32 flags, page** pagep, void**,
                     get_block_t get_block, s64* bytes) {
  int err = cont_expand_zero(f, mapping, pos, bytes);
  if (err) return err;
  if (pos + len > *bytes) round_up_to_block(bytes, 1u << mapping->host->i_blkbits);
  return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(inode* inode, s64 size) {
  address_space* mapping = inode->i_mapping;
  int err = inode_newsize_ok(inode, size);
  if (err) return err;
  page* pg = nullptr;
  void* fsdata = nullptr;
  err = pagecache_write_begin(nullptr, mapping, size, 0, AOP_FLAG_UNINTERRUPTIBLE | AOP_FLAG_CONT_EXPAND, &pg,
                              &fsdata);
  if (err) return err;
  err = pagecache_write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
  BUG_ON(err > 0);
  return err;
}

// ---- Writes through a shared mapping ----

int __block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t get_block) {
  page* pg = vmf->page;
  inode* inode = file_inode(vma->vm_file);
  lock_page(pg);
  s64 size = i_size_read(inode);
  s64 start = static_cast<s64>(pg->index) << PAGE_SHIFT;
  // Truncated meanwhile: the fault is retried against the new size.
  if (page_mapping_cache(pg) != inode->i_mapping || start > size) {
    unlock_page(pg);
    return -EFAULT;
  }
  u32 end = start + static_cast<s64>(PAGE_SIZE) > size ? static_cast<u32>(size & (PAGE_SIZE - 1)) : PAGE_SIZE;
  int ret = __block_write_begin(pg, start, end, get_block);
  if (!ret) ret = block_commit_write(pg, 0, end);
  if (ret < 0) {
    unlock_page(pg);
    return ret;
  }
  set_page_dirty(pg);
  wait_for_stable_page(pg);
  return 0;
}

int block_page_mkwrite(vm_area_struct* vma, vm_fault* vmf, get_block_t get_block) {
  super_block* sb = file_inode(vma->vm_file)->i_sb;
  // A freeze waits for the fault, and the fault for a thaw.
  __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true);
  file_update_time(vma->vm_file);
  int ret = __block_page_mkwrite(vma, vmf, get_block);
  __sb_end_write(sb, SB_FREEZE_PAGEFAULT);
  switch (ret) {
    case 0: return static_cast<int>(VM_FAULT_LOCKED);
    case -EFAULT: return static_cast<int>(VM_FAULT_NOPAGE);
    case -ENOMEM: return static_cast<int>(VM_FAULT_OOM);
    case -EAGAIN: return static_cast<int>(VM_FAULT_RETRY);
    default: return static_cast<int>(VM_FAULT_SIGBUS);  // no space, quota, I/O
  }
}

}  // namespace zelvo
