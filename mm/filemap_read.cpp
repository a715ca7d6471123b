// Reading a file through the page cache: the checks of a user iovec, the
// page loop that finds, reads and copies each page, and the read operation
// with its O_DIRECT hand-over.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/swap.h>
#include <zelvo/uio.h>

#include "filemap_internal.h"

namespace zelvo {

namespace {


// Ends a read of one page that did not become valid.
void shrink_readahead_size_eio(file_ra_state* ra) { ra->ra_pages /= 4; }

// The page loop of one segment: finds (or reads) each page from *ppos on
// and hands it to the actor until the segment is filled or the file ends.
void do_generic_file_read(file* filp, s64* ppos, read_descriptor* desc, read_actor_t actor) {
  address_space* mapping = filp->f_mapping;
  inode* inode = mapping->host;
  file_ra_state* ra = &filp->f_ra;
  u32 index = static_cast<u32>(*ppos >> PAGE_SHIFT);
  u32 prev_index = static_cast<u32>(ra->prev_pos >> PAGE_SHIFT);
  u32 prev_offset = static_cast<u32>(ra->prev_pos & (PAGE_SIZE - 1));
  u32 last_index = static_cast<u32>((*ppos + static_cast<s64>(desc->count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
  u32 offset = static_cast<u32>(*ppos & (PAGE_SIZE - 1));
  int error = 0;

  for (;;) {
    cond_resched();
  find_page:
    page* pg = find_get_page(mapping, index);
    if (!pg) {
      page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
      pg = find_get_page(mapping, index);
      if (!pg) goto no_cached_page;
    }
    if (PageReadahead(pg)) page_cache_async_readahead(mapping, ra, filp, pg, index, last_index - index);
    if (!PageUptodate(pg)) {
      if (inode->i_blkbits != PAGE_SHIFT && mapping->a_ops->is_partially_uptodate) {
        if (trylock_page(pg)) {
          bool ok = pg->mapping && mapping->a_ops->is_partially_uptodate(pg, desc, offset);
          unlock_page(pg);
          if (ok) goto page_ok;
        }
      }
      if (lock_page_killable(pg)) {
        put_page(pg);
        error = -EINTR;
        goto out;
      }
      if (!pg->mapping) {
        unlock_page(pg);
        put_page(pg);
        goto find_page;
      }
      if (PageUptodate(pg)) {
        unlock_page(pg);
        goto page_ok;
      }
      goto readpage;
    }

  page_ok : {
    // The size is read after the page was found valid, so that a
    // truncation that ran meanwhile is seen.
    s64 isize = i_size_read(inode);
    u32 end_index = static_cast<u32>((isize - 1) >> PAGE_SHIFT);
    if (isize == 0 || index > end_index) {
      put_page(pg);
      goto out;
    }
    u32 nr = PAGE_SIZE;
    if (index == end_index) {
      nr = static_cast<u32>(((isize - 1) & (PAGE_SIZE - 1)) + 1);
      if (nr <= offset) {
        put_page(pg);
        goto out;
      }
    }
    nr -= offset;
    if (mapping_writably_mapped(mapping)) flush_dcache_page(pg);
    // A sequential reader marks each page once, not on every small read.
    if (prev_index != index || offset != prev_offset) mark_page_accessed(pg);
    prev_index = index;
    u32 ret = static_cast<u32>(actor(desc, pg, offset, nr));
    offset += ret;
    index += offset >> PAGE_SHIFT;
    offset &= PAGE_SIZE - 1;
    prev_offset = offset;
    put_page(pg);
    if (ret == nr && desc->count) continue;
    goto out;
  }

  readpage : {
    ClearPageError(pg);
    error = mapping->a_ops->readpage(filp, pg);
    if (error) {
      put_page(pg);
      if (error == AOP_TRUNCATED_PAGE) {
        error = 0;
        goto find_page;
      }
      goto out;
    }
    if (!PageUptodate(pg)) {
      if (lock_page_killable(pg)) {
        put_page(pg);
        error = -EINTR;
        goto out;
      }
      if (!PageUptodate(pg)) {
        if (!pg->mapping) {
          unlock_page(pg);
          put_page(pg);
          goto find_page;
        }
        unlock_page(pg);
        shrink_readahead_size_eio(ra);
        put_page(pg);
        error = -EIO;
        goto out;
      }
      unlock_page(pg);
    }
    goto page_ok;
  }

  no_cached_page : {
    pg = alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD);
    if (!pg) {
      error = -ENOMEM;
      goto out;
    }
    error = add_to_page_cache_lru(pg, mapping, index, GFP_KERNEL);
    if (error) {
      put_page(pg);
      if (error == -EEXIST) {
        error = 0;
        goto find_page;
      }
      goto out;
    }
    goto readpage;
  }
  }

out:
  if (error && !desc->error) desc->error = error;
  ra->prev_pos = (static_cast<s64>(prev_index) << PAGE_SHIFT) | prev_offset;
  *ppos = (static_cast<s64>(index) << PAGE_SHIFT) + offset;
  file_accessed(filp);
}

}  // namespace

void file_accessed(file* f) {
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
}

int generic_segment_checks(const iovec* iov, unsigned long* nr_segs, size_t* count, int access_flags) {
  size_t cnt = 0;
  for (unsigned long seg = 0; seg < *nr_segs; seg++) {
    const iovec* iv = &iov[seg];
    // Lengths and their running total must stay positive as signed values.
    cnt += iv->iov_len;
    if (static_cast<s32>(iv->iov_len) < 0 || static_cast<s32>(static_cast<u32>(cnt)) < 0 || cnt > 0x7FFFFFFF)
      return -EINVAL;
    (void)access_flags;  // both directions need the same user-range check
    if (access_ok(iv->iov_base, iv->iov_len)) continue;
    if (seg == 0) return -EFAULT;
    *nr_segs = seg;
    cnt -= iv->iov_len;  // this segment and the rest are left out
    break;
  }
  *count = cnt;
  return 0;
}

int file_read_actor(read_descriptor* desc, page* pg, unsigned long offset, unsigned long size) {
  if (size > desc->count) size = desc->count;
  u32 n = static_cast<u32>(size);
  const char* from = static_cast<const char*>(page_address(pg)) + offset;
  u32 left = copy_to_user(desc->buf, from, n);
  if (left) {
    n -= left;
    desc->error = -EFAULT;
  }
  desc->count -= n;
  desc->written += n;
  desc->buf += n;
  return static_cast<int>(n);
}

ssize_t generic_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  file* filp = iocb->ki_filp;
  size_t count;
  int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
  if (err) return err;
  s64* ppos = &iocb->ki_pos;
  ssize_t retval = 0;
  size_t skip = 0;  // bytes of the iovec already filled directly

  if (filp->f_flags & O_DIRECT) {
    if (!count) return 0;  // the access time stays
    address_space* mapping = filp->f_mapping;
    inode* inode = mapping->host;
    s64 size = i_size_read(inode);
    if (pos < size) {
      retval = filemap_write_and_wait_range(mapping, pos, pos + static_cast<s64>(iov_length(iov, nr_segs)) - 1);
      if (!retval) {
        retval = mapping->a_ops->direct_IO ? mapping->a_ops->direct_IO(READ, iocb, iov, pos, nr_segs)
                                           : -EINVAL;
      }
      if (retval > 0) {
        *ppos = pos + retval;
        count -= static_cast<size_t>(retval);
        skip = static_cast<size_t>(retval);
      }
      if (retval < 0 || !count || *ppos >= size) {
        file_accessed(filp);
        return retval;
      }
    }
  }

  // The buffered loop, over the segments (and the rest of a segment that a
  // direct read filled partly).
  return read_segments(filp, iov, nr_segs, ppos, skip, retval,
                       [](file* f, s64* pos, read_descriptor* desc) { do_generic_file_read(f, pos, desc, file_read_actor); });
}

ssize_t read_segments(file* filp, const iovec* iov, unsigned long nr_segs, s64* ppos, size_t skip, ssize_t retval,
                      segment_reader read) {
  for (unsigned long seg = 0; seg < nr_segs; seg++) {
    size_t len = iov[seg].iov_len;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    read_descriptor desc = {0, len - skip, iov[seg].iov_base + static_cast<u32>(skip), 0};
    skip = 0;
    if (!desc.count) continue;
    read(filp, ppos, &desc);
    retval += static_cast<ssize_t>(desc.written);
    if (desc.error) {
      if (!retval) retval = desc.error;
      break;
    }
    if (desc.count > 0) break;
  }
  return retval;
}

}  // namespace zelvo
