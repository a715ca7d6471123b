// Writing a file through the page cache: the iterator over the user
// iovec, the checks that clamp a write, the buffered loop through the file
// system's write_begin and write_end, the O_DIRECT hand-over, and the
// write operation itself.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/bug.h>
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/pagefault.h>
#include <zelvo/pagemap.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/signal.h>
#include <zelvo/signal_struct.h>
#include <zelvo/swap.h>
#include <zelvo/writeback.h>

#include "filemap_internal.h"

namespace zelvo {

// ---- The iterator ----

size_t iov_iter_single_seg_count(const iov_iter* i) {
  if (i->nr_segs == 1) return i->count;
  size_t left = i->iov->iov_len - i->iov_offset;
  return left < i->count ? left : i->count;
}

int iov_iter_fault_in_readable(iov_iter* i, size_t bytes) {
  size_t seg = i->iov->iov_len - i->iov_offset;
  if (bytes > seg) bytes = seg;
  if (!bytes) return 0;
  u32 first = i->iov->iov_base + static_cast<u32>(i->iov_offset);
  u32 last = first + static_cast<u32>(bytes) - 1;
  u8 c;
  if (get_user(c, first)) return -EFAULT;
  if (get_user(c, last)) return -EFAULT;
  return 0;
}

size_t __iovec_copy_from_user_inatomic(char* vaddr, const iovec* iov, size_t base, size_t bytes) {
  size_t copied = 0;
  while (bytes) {
    size_t seg = iov->iov_len - base;
    size_t copy = seg < bytes ? seg : bytes;
    u32 left = __copy_from_user_inatomic(vaddr, iov->iov_base + static_cast<u32>(base), static_cast<u32>(copy));
    copied += copy - left;
    bytes -= copy - left;
    vaddr += copy - left;
    iov++;
    base = 0;
    if (left) break;
  }
  return copied;
}

size_t iov_iter_copy_from_user_atomic(page* pg, iov_iter* i, unsigned long offset, size_t bytes) {
  BUG_ON(!pagefault_disabled());
  char* kaddr = static_cast<char*>(page_address(pg)) + offset;
  if (i->nr_segs == 1) {
    u32 left = __copy_from_user_inatomic(kaddr, i->iov->iov_base + static_cast<u32>(i->iov_offset),
                                         static_cast<u32>(bytes));
    return bytes - left;
  }
  return __iovec_copy_from_user_inatomic(kaddr, i->iov, i->iov_offset, bytes);
}

size_t iov_iter_copy_from_user(page* pg, iov_iter* i, unsigned long offset, size_t bytes) {
  char* kaddr = static_cast<char*>(page_address(pg)) + offset;
  size_t copied = 0;
  const iovec* iov = i->iov;
  size_t base = i->iov_offset;
  while (bytes) {
    size_t seg = iov->iov_len - base;
    size_t copy = seg < bytes ? seg : bytes;
    u32 left = copy_from_user(kaddr, iov->iov_base + static_cast<u32>(base), static_cast<u32>(copy));
    copied += copy - left;
    bytes -= copy - left;
    kaddr += copy - left;
    iov++;
    base = 0;
    if (left) break;
  }
  return copied;
}

void iov_iter_advance(iov_iter* i, size_t bytes) {
  BUG_ON(i->count < bytes);
  if (i->nr_segs == 1) {
    i->iov_offset += bytes;
    i->count -= bytes;
    return;
  }
  const iovec* iov = i->iov;
  size_t base = i->iov_offset;
  unsigned long nr_segs = i->nr_segs;
  // Zero-length segments are skipped even when bytes is 0.
  while (bytes || (i->count && !(iov->iov_len - base))) {
    size_t seg = iov->iov_len - base;
    size_t copy = seg < bytes ? seg : bytes;
    bytes -= copy;
    base += copy;
    i->count -= copy;
    if (iov->iov_len == base) {
      iov++;
      nr_segs--;
      base = 0;
    }
  }
  i->iov = iov;
  i->iov_offset = base;
  i->nr_segs = nr_segs;
}

// ---- Checks ----

int file_remove_suid(file* f) {
  dentry* d = f->f_path.dentry;
  int kill = should_remove_suid(d);
  // A write removes the file's capability attribute too.
  int killpriv = cap_inode_need_killpriv(d);
  if (killpriv < 0) return killpriv;
  if (killpriv) {
    int error = cap_inode_killpriv(d);
    if (error) return error;
  }
  if (!kill) return 0;
  iattr attr = {};
  attr.ia_valid = static_cast<u32>(kill) | ATTR_FORCE;
  return notify_change(d, &attr);
}

int generic_write_checks(file* f, s64* pos, size_t* count, int isblk) {
  inode* inode = f->f_mapping->host;
  if (*pos < 0) return -EINVAL;
  if (!isblk) {
    if (f->f_flags & O_APPEND) *pos = i_size_read(inode);
    u32 limit = rlimit(RLIMIT_FSIZE);
    if (limit != RLIM_INFINITY) {
      if (*pos >= limit) {
        send_sig(SIGXFSZ, get_current(), 0);
        return -EFBIG;
      }
      if (*count > static_cast<u64>(limit - *pos)) *count = static_cast<size_t>(limit - *pos);
    }
  }
  if (*pos + static_cast<s64>(*count) > MAX_NON_LFS && !(f->f_flags & O_LARGEFILE)) {
    if (*pos >= MAX_NON_LFS) return -EFBIG;
    if (*count > static_cast<u64>(MAX_NON_LFS - *pos)) *count = static_cast<size_t>(MAX_NON_LFS - *pos);
  }
  if (!isblk) {
    s64 maxbytes = inode->i_sb->s_maxbytes;
    if (*pos >= maxbytes) {
      if (*count || *pos > maxbytes) return -EFBIG;
      // A zero-length write exactly at the limit is allowed.
    }
    if (*count > static_cast<u64>(maxbytes - *pos)) *count = static_cast<size_t>(maxbytes - *pos);
  } else {
    if (IS_RDONLY(inode)) return -EPERM;
    // A device ends at its size; a zero-length write exactly there is allowed.
    s64 isize = i_size_read(inode);
    if (*pos >= isize) {
      if (*count || *pos > isize) return -ENOSPC;
    }
    if (*count > static_cast<u64>(isize - *pos)) *count = static_cast<size_t>(isize - *pos);
  }
  return 0;
}

// ---- The buffered loop ----

namespace {

ssize_t generic_perform_write(file* f, iov_iter* i, s64 pos) {
  address_space* mapping = f->f_mapping;
  const address_space_operations* a_ops = mapping->a_ops;
  ssize_t written = 0;
  u32 flags = get_fs() == KERNEL_DS ? AOP_FLAG_UNINTERRUPTIBLE : 0;
  int status = 0;
  do {
    u32 offset = static_cast<u32>(pos & (PAGE_SIZE - 1));
    size_t bytes = PAGE_SIZE - offset < i->count ? PAGE_SIZE - offset : i->count;
  again:
    // Fault the source in first: the copy below runs with page faults
    // disabled because the destination page is locked, and the source may
    // be that very page.
    if (iov_iter_fault_in_readable(i, bytes)) {
      status = -EFAULT;
      break;
    }
    page* pg;
    void* fsdata = nullptr;
    status = a_ops->write_begin(f, mapping, pos, static_cast<u32>(bytes), flags, &pg, &fsdata);
    if (status) break;
    if (mapping_writably_mapped(mapping)) flush_dcache_page(pg);
    pagefault_disable();
    size_t copied = iov_iter_copy_from_user_atomic(pg, i, offset, bytes);
    pagefault_enable();
    flush_dcache_page(pg);
    mark_page_accessed(pg);
    status = a_ops->write_end(f, mapping, pos, static_cast<u32>(bytes), static_cast<u32>(copied), pg, fsdata);
    if (status < 0) break;
    copied = static_cast<size_t>(status);
    cond_resched();
    iov_iter_advance(i, copied);
    if (!copied) {
      // The source was not mapped after all: fault in exactly what the
      // next copy will take.
      size_t seg = iov_iter_single_seg_count(i);
      bytes = PAGE_SIZE - offset < seg ? PAGE_SIZE - offset : seg;
      goto again;
    }
    pos += static_cast<s64>(copied);
    written += static_cast<ssize_t>(copied);
    balance_dirty_pages_ratelimited(mapping);
    if (fatal_signal_pending(get_current())) {
      status = -EINTR;
      break;
    }
  } while (i->count);
  return written ? written : status;
}

}  // namespace

ssize_t generic_file_buffered_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos, s64* ppos,
                                    size_t count, ssize_t written) {
  iov_iter i;
  iov_iter_init(&i, iov, nr_segs, count, static_cast<size_t>(written));
  ssize_t status = generic_perform_write(iocb->ki_filp, &i, pos);
  if (status >= 0) {
    written += status;
    *ppos = pos + status;
  }
  return written ? written : status;
}

ssize_t generic_file_direct_write(kiocb* iocb, const iovec* iov, unsigned long* nr_segs, s64 pos, s64* ppos,
                                  size_t count, size_t ocount) {
  file* f = iocb->ki_filp;
  address_space* mapping = f->f_mapping;
  inode* inode = mapping->host;
  iovec* shortened = const_cast<iovec*>(iov);
  if (count != ocount) *nr_segs = iov_shorten(shortened, static_cast<u32>(*nr_segs), count);
  size_t write_len = iov_length(iov, *nr_segs);
  u32 end = static_cast<u32>((pos + static_cast<s64>(write_len) - 1) >> PAGE_SHIFT);
  ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + static_cast<s64>(write_len) - 1);
  if (written) return written;
  if (mapping->nrpages) {
    written = invalidate_inode_pages2_range(mapping, static_cast<u32>(pos >> PAGE_SHIFT), end);
    // A page that stays in the cache: let the caller write through it.
    if (written) return written == -EBUSY ? 0 : written;
  }
  written = mapping->a_ops->direct_IO ? mapping->a_ops->direct_IO(WRITE, iocb, iov, pos, *nr_segs) : -EINVAL;
  // Pages read or faulted in while the write ran are stale now.
  if (mapping->nrpages) invalidate_inode_pages2_range(mapping, static_cast<u32>(pos >> PAGE_SHIFT), end);
  if (written > 0) {
    pos += written;
    if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
      i_size_write(inode, pos);
      mark_inode_dirty(inode);
    }
    *ppos = pos;
  }
  return written;
}

ssize_t __generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64* ppos) {
  file* f = iocb->ki_filp;
  address_space* mapping = f->f_mapping;
  inode* inode = mapping->host;
  size_t ocount = 0;
  int err = generic_segment_checks(iov, &nr_segs, &ocount, VERIFY_READ);
  if (err) return err;
  size_t count = ocount;
  s64 pos = *ppos;
  ssize_t written = 0;
  err = generic_write_checks(f, &pos, &count, S_ISBLK(inode->i_mode));
  if (err) return err;
  if (!count) return 0;
  err = file_remove_suid(f);
  if (err) return err;
  err = file_update_time(f);
  if (err) return err;

  if (!(f->f_flags & O_DIRECT)) return generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, 0);

  written = generic_file_direct_write(iocb, iov, &nr_segs, pos, ppos, count, ocount);
  if (written < 0 || static_cast<size_t>(written) == count) return written;
  // The rest goes through the cache, then to the device, and leaves the
  // cache again so that later direct reads see the device.
  pos += written;
  count -= static_cast<size_t>(written);
  ssize_t total = generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, written);
  if (total < 0) return written ? written : total;
  s64 endbyte = pos + (total - written) - 1;
  err = filemap_write_and_wait_range(mapping, pos, endbyte);
  if (err) return written;
  invalidate_mapping_pages(mapping, static_cast<u32>(pos >> PAGE_SHIFT), static_cast<u32>(endbyte >> PAGE_SHIFT));
  return total;
}

ssize_t generic_file_aio_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64 pos) {
  file* f = iocb->ki_filp;
  inode* inode = f->f_mapping->host;
  BUG_ON(iocb->ki_pos != pos);
  sb_start_write(inode->i_sb);
  mutex_lock(&inode->i_mutex);
  ssize_t ret = __generic_file_aio_write(iocb, iov, nr_segs, &iocb->ki_pos);
  mutex_unlock(&inode->i_mutex);
  if (ret > 0 || ret == -EIOCBQUEUED) {
    int err = generic_write_sync(f, pos, ret);
    if (err < 0 && ret > 0) ret = err;
  }
  sb_end_write(inode->i_sb);
  return ret;
}

}  // namespace zelvo
