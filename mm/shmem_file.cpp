// Reading, splicing, seeking and preallocating tmpfs files: all through
// shmem_getpage_gfp, since a file's tree may hold swap entries that the
// generic page-cache paths do not know.
#include <zelvo/aio.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/open_calls.h>
#include <zelvo/pagemap.h>
#include <zelvo/pipe.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/signal.h>
#include <zelvo/splice.h>
#include <zelvo/swap.h>
#include <zelvo/timekeeping.h>
#include <zelvo/writeback.h>

#include "filemap_internal.h"
#include "shmem_internal.h"

namespace zelvo {

namespace {

inode* shmem_inode_of(file* f) { return f->f_path.dentry->d_inode; }

// Bytes of the page at index that lie inside the file, 0 beyond it.
u32 bytes_in_page(inode* ino, u32 index) {
  s64 isize = i_size_read(ino);
  s64 start = static_cast<s64>(index) << PAGE_SHIFT;
  if (isize <= start) return 0;
  return isize - start >= PAGE_SIZE ? PAGE_SIZE : static_cast<u32>(isize - start);
}

// One segment of a read: page by page from *ppos to the end of the file;
// holes are copied from the zero page without allocating.
void shmem_read_segment(file* filp, s64* ppos, read_descriptor* desc) {
  inode* ino = shmem_inode_of(filp);
  address_space* mapping = ino->i_mapping;
  u32 index = static_cast<u32>(*ppos >> PAGE_SHIFT);
  u32 offset = static_cast<u32>(*ppos & (PAGE_SIZE - 1));
  while (bytes_in_page(ino, index) > offset) {
    page* pg = nullptr;
    int error = shmem_getpage_gfp(ino, index, &pg, SGP_READ, mapping_gfp_mask(mapping), nullptr);
    if (error) {
      if (error != -EINVAL) desc->error = error;  // beyond the end: just the end
      break;
    }
    if (pg) unlock_page(pg);
    // The size may have changed while we slept.
    u32 nr = bytes_in_page(ino, index);
    if (nr <= offset) {
      if (pg) put_page(pg);
      break;
    }
    nr -= offset;
    if (pg) {
      if (mapping_writably_mapped(mapping)) flush_dcache_page(pg);
      if (!offset) mark_page_accessed(pg);
    }
    int ret = file_read_actor(desc, pg ? pg : pfn_to_page(zero_pfn), offset, nr);
    if (pg) put_page(pg);
    offset += static_cast<u32>(ret);
    index += offset >> PAGE_SHIFT;
    offset &= PAGE_SIZE - 1;
    if (static_cast<u32>(ret) != nr || !desc->count) break;
    cond_resched();
  }
  *ppos = (static_cast<s64>(index) << PAGE_SHIFT) + offset;
  file_accessed(filp);
}

// The first index from index to end that is data (or a hole, for
// SEEK_HOLE); end when there is none. A swap entry is data; a page
// preallocated and never written is a hole.
u32 shmem_seek_hole_data(address_space* mapping, u32 index, u32 end, int whence) {
  page* pages[PAGEVEC_SIZE];
  bool want_data = whence == SEEK_DATA;
  for (;;) {
    if (index >= end) return end;
    void* entry = find_get_entry(mapping, index);
    bool data = entry && (radix_tree_exceptional_entry(entry) || PageUptodate(static_cast<page*>(entry)));
    if (entry && !radix_tree_exceptional_entry(entry)) put_page(static_cast<page*>(entry));
    if (data == want_data) return index;
    if (!entry && want_data) {
      // Skip the hole in one step to the next page, if any.
      u32 n = find_get_pages(mapping, index, 1, pages);
      u32 next = ~0u;
      if (n) {
        next = pages[0]->index;
        put_page(pages[0]);
      }
      // A swap entry is no page to that lookup: step, not jump, past it.
      rcu_read_lock();
      for (u32 i = index + 1; i < next && i < end; ++i)
        if (radix_tree_lookup(&mapping->page_tree, i)) {
          next = i;
          break;
        }
      rcu_read_unlock();
      index = next;
      continue;
    }
    index++;
  }
}

void shmem_pipe_buf_release(pipe_info*, pipe_buf* buf) { put_page(buf->page); }
// tmpfs pages hold the only copy of their data: never given away.
int shmem_pipe_buf_steal(pipe_info*, pipe_buf*) { return 1; }

const pipe_buf_ops shmem_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = shmem_pipe_buf_release,
    .steal = shmem_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

}  // namespace

ssize_t shmem_file_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64) {
  size_t count;
  int err = generic_segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
  if (err) return err;
  return read_segments(iocb->ki_filp, iov, nr_segs, &iocb->ki_pos, 0, 0, shmem_read_segment);
}

ssize_t shmem_file_splice_read(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags) {
  inode* ino = shmem_inode_of(in);
  address_space* mapping = ino->i_mapping;
  s64 isize = i_size_read(ino);
  if (*ppos >= isize) return 0;
  if (static_cast<s64>(len) > isize - *ppos) len = static_cast<size_t>(isize - *ppos);
  page* pages[PIPE_DEF_BUFFERS];
  partial_page partial[PIPE_DEF_BUFFERS];
  splice_pipe_desc spd = {pages, partial, 0, pipe->buffers, flags, &shmem_pipe_buf_ops, spd_release_page};
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;
  u32 index = static_cast<u32>(*ppos >> PAGE_SHIFT);
  u32 loff = static_cast<u32>(*ppos & (PAGE_SIZE - 1));
  u32 nr_pages = static_cast<u32>((len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (nr_pages > spd.nr_pages_max) nr_pages = spd.nr_pages_max;
  int error = 0;
  u32 used = 0;
  for (; used < nr_pages && len; ++used, ++index) {
    page* pg = nullptr;
    error = shmem_getpage_gfp(ino, index, &pg, SGP_CACHE, mapping_gfp_mask(mapping), nullptr);
    if (error) break;
    unlock_page(pg);
    u32 in_file = bytes_in_page(ino, index);
    if (in_file <= loff) {
      put_page(pg);
      break;
    }
    u32 this_len = in_file - loff;
    if (this_len > len) this_len = static_cast<u32>(len);
    spd.pages[used] = pg;
    spd.partial[used] = {loff, this_len, 0};
    len -= this_len;
    loff = 0;
  }
  spd.nr_pages = static_cast<int>(used);
  ssize_t ret = used ? splice_to_pipe(pipe, &spd) : (error == -EINVAL ? 0 : error);
  splice_shrink_spd(&spd);
  if (ret > 0) {
    *ppos += ret;
    file_accessed(in);
  }
  return ret;
}

s64 shmem_file_llseek(file* f, s64 offset, int whence) {
  if (whence != SEEK_DATA && whence != SEEK_HOLE) return generic_file_llseek_size(f, offset, whence, MAX_LFS_FILESIZE, i_size_read(shmem_inode_of(f)));
  inode* ino = shmem_inode_of(f);
  mutex_lock(&ino->i_mutex);
  s64 isize = i_size_read(ino);
  if (offset < 0) {
    offset = -EINVAL;
  } else if (offset >= isize) {
    offset = -ENXIO;
  } else {
    u32 start = static_cast<u32>(offset >> PAGE_SHIFT);
    u32 end = static_cast<u32>((isize + PAGE_SIZE - 1) >> PAGE_SHIFT);
    s64 found = static_cast<s64>(shmem_seek_hole_data(ino->i_mapping, start, end, whence)) << PAGE_SHIFT;
    if (found > offset) {
      if (found < isize) offset = found;
      else if (whence == SEEK_DATA) offset = -ENXIO;
      else offset = isize;
    }
  }
  if (offset >= 0 && offset != f->f_pos) {
    f->f_pos = offset;
    f->f_version = 0;
  }
  mutex_unlock(&ino->i_mutex);
  return offset;
}

s32 shmem_fallocate(file* f, int mode, s64 offset, s64 len) {
  inode* ino = shmem_inode_of(f);
  shmem_sb_info* sbinfo = SHMEM_SB(ino->i_sb);
  int error = 0;
  mutex_lock(&ino->i_mutex);
  if (mode & FALLOC_FL_PUNCH_HOLE) {
    s64 unmap_start = (offset + PAGE_SIZE - 1) & ~static_cast<s64>(PAGE_SIZE - 1);
    s64 unmap_end = (offset + len) & ~static_cast<s64>(PAGE_SIZE - 1);
    if (unmap_end > unmap_start) unmap_mapping_range(ino->i_mapping, unmap_start, unmap_end - unmap_start, false);
    shmem_truncate_range(ino, offset, offset + len - 1);
    mutex_unlock(&ino->i_mutex);
    return 0;
  }
  error = inode_newsize_ok(ino, offset + len);
  if (error) {
    mutex_unlock(&ino->i_mutex);
    return error;
  }
  u32 start = static_cast<u32>(offset >> PAGE_SHIFT);
  u32 end = static_cast<u32>((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
    mutex_unlock(&ino->i_mutex);
    return -ENOSPC;
  }
  shmem_falloc_range falloc = {start, start, 0, 0};
  spin_lock(&ino->i_lock);
  ino->i_private = &falloc;
  spin_unlock(&ino->i_lock);
  for (u32 index = start; index < end; ++index) {
    page* pg = nullptr;
    if (signal_pending(get_current())) error = -EINTR;
    else if (falloc.nr_unswapped > falloc.nr_falloced) error = -ENOMEM;
    else error = shmem_getpage_gfp(ino, index, &pg, SGP_FALLOC, mapping_gfp_mask(ino->i_mapping), nullptr);
    if (error) {
      // Only the pages this call made and nobody wrote go again.
      if (index > start)
        shmem_undo_range(ino, static_cast<s64>(start) << PAGE_SHIFT, (static_cast<s64>(index) << PAGE_SHIFT) - 1,
                         true);
      break;
    }
    spin_lock(&ino->i_lock);
    falloc.next++;
    spin_unlock(&ino->i_lock);
    if (!PageUptodate(pg)) falloc.nr_falloced++;
    // Dirty, so that reclaim swaps it rather than dropping it.
    set_page_dirty(pg);
    unlock_page(pg);
    put_page(pg);
    cond_resched();
  }
  if (!error) {
    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > ino->i_size) i_size_write(ino, offset + len);
    ino->i_ctime = current_kernel_time();
  }
  spin_lock(&ino->i_lock);
  ino->i_private = nullptr;
  spin_unlock(&ino->i_lock);
  mutex_unlock(&ino->i_mutex);
  return error;
}

}  // namespace zelvo
