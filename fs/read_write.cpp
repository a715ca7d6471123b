// Reading, writing and seeking: the checks every transfer passes, the
// vectored transfers, the generic seeks and the descriptor calls.
//
// A vector goes to a file's asynchronous operation in one call when it has
// one (sockets have nothing else); otherwise it is read or written a
// segment at a time.
#include <asm/uaccess.h>
#include <zelvo/fsnotify.h>
#include <zelvo/errno.h>
#include <zelvo/filelock.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

bool count_is_negative(size_t count) { return static_cast<ssize_t>(static_cast<s32>(count)) < 0; }

s64 file_pos_read(file* f) { return f->f_pos; }
void file_pos_write(file* f, s64 pos) { f->f_pos = pos; }

s64 pos_from_words(u32 low, u32 high) { return static_cast<s64>((u64{high} << 32) | low); }

bool valid_offset(const file* f, s64 offset, s64 maxsize) {
  if (offset < 0 && !(f->f_mode & FM_UNSIGNED_OFFSET)) return false;
  return offset <= maxsize;
}

s64 set_pos(file* f, s64 offset) {
  if (offset != f->f_pos) {
    f->f_pos = offset;
    f->f_version = 0;
  }
  return offset;
}

// Reads or writes each segment in turn until one falls short or fails.
ssize_t do_loop_readv_writev(file* f, const iovec* iov, u32 nr_segs, s64* ppos,
                             ssize_t (*fn)(file*, u32, size_t, s64*)) {
  ssize_t ret = 0;
  for (u32 i = 0; i < nr_segs; i++) {
    ssize_t nr = fn(f, iov[i].iov_base, iov[i].iov_len, ppos);
    if (nr < 0) {
      if (!ret) ret = nr;
      break;
    }
    ret += nr;
    if (static_cast<size_t>(nr) != iov[i].iov_len) break;
  }
  return ret;
}

ssize_t transfer_vector(int type, file* f, const iovec* iov, u32 nr_segs, size_t len, s64* ppos) {
  bool has_aio = type == READ ? f->f_op->aio_read : f->f_op->aio_write;
  if (has_aio) return do_sync_readv_writev(type, f, iov, nr_segs, len, ppos);
  auto fn = type == READ ? f->f_op->read : f->f_op->write;
  return fn ? do_loop_readv_writev(f, iov, nr_segs, ppos, fn) : -EINVAL;
}

// A read that reached the file counts as an access even when it found
// nothing (end of file); a write counts only when it changed something.
void notify_vector_transfer(int type, file* f, ssize_t ret) {
  if (type == READ && ret >= 0) fsnotify_access(f);
  if (type == WRITE && ret > 0) fsnotify_modify(f);
}

ssize_t do_readv_writev(int type, file* f, u32 uvector, u32 nr_segs, s64* pos) {
  if (!f->f_op) return -EINVAL;
  iovec iovstack[UIO_FASTIOV];
  iovec* iov = iovstack;
  ssize_t ret = rw_copy_check_uvector(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
  if (ret > 0) {
    int r = rw_verify_area(type, f, pos, static_cast<size_t>(ret));
    if (r < 0) {
      ret = r;
    } else {
      ret = transfer_vector(type, f, iov, nr_segs, static_cast<size_t>(ret), pos);
      notify_vector_transfer(type, f, ret);
    }
  }
  if (iov != iovstack) kfree(iov);
  return ret;
}

// The transfer of the descriptor calls on the file's own position.
template <typename Fn> s32 at_file_pos(u32 fd, Fn fn) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  s64 pos = file_pos_read(f);
  ssize_t ret = fn(f, &pos);
  file_pos_write(f, pos);
  fput_light(f, fput_needed);
  return static_cast<s32>(ret);
}

// The transfer of the positioned calls; the file's position stays.
template <typename Fn> s32 at_given_pos(u32 fd, s64 pos, u32 needed_mode, Fn fn) {
  if (pos < 0) return -EINVAL;
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  ssize_t ret = (f->f_mode & needed_mode) ? fn(f, &pos) : -ESPIPE;
  fput_light(f, fput_needed);
  return static_cast<s32>(ret);
}

}  // namespace

int rw_verify_area(int read_write, file* f, const s64* ppos, size_t count) {
  if (count_is_negative(count)) return -EINVAL;
  s64 pos = *ppos;
  bool unsigned_offsets = f->f_mode & FM_UNSIGNED_OFFSET;
  if (pos < 0) {
    if (!unsigned_offsets) return -EINVAL;
    if (count >= static_cast<u64>(-pos)) return -EOVERFLOW;
  } else if (static_cast<s64>(static_cast<u64>(pos) + count) < 0) {
    if (!unsigned_offsets) return -EINVAL;
  }
  int error = locks_verify_area(read_write == WRITE ? FLOCK_VERIFY_WRITE : FLOCK_VERIFY_READ, file_inode(f), f, pos,
                                count);
  if (error) return error;
  return static_cast<int>(count > MAX_RW_COUNT ? MAX_RW_COUNT : count);
}

ssize_t vfs_read(file* f, u32 buf, size_t count, s64* pos) {
  if (!(f->f_mode & FM_READ)) return -EBADF;
  if (!f->f_op || (!f->f_op->read && !f->f_op->aio_read)) return -EINVAL;
  if (!access_ok(buf, static_cast<u32>(count))) return -EFAULT;
  int ret = rw_verify_area(READ, f, pos, count);
  if (ret < 0) return ret;
  // A file with only the asynchronous operation (a socket) is read
  // through the synchronous wrapper over it.
  ssize_t n = f->f_op->read ? f->f_op->read(f, buf, static_cast<size_t>(ret), pos)
                            : do_sync_read(f, buf, static_cast<size_t>(ret), pos);
  if (n > 0) fsnotify_access(f);
  return n;
}

ssize_t vfs_write(file* f, u32 buf, size_t count, s64* pos) {
  if (!(f->f_mode & FM_WRITE)) return -EBADF;
  if (!f->f_op || (!f->f_op->write && !f->f_op->aio_write)) return -EINVAL;
  if (!access_ok(buf, static_cast<u32>(count))) return -EFAULT;
  int ret = rw_verify_area(WRITE, f, pos, count);
  if (ret < 0) return ret;
  ssize_t n = f->f_op->write ? f->f_op->write(f, buf, static_cast<size_t>(ret), pos)
                             : do_sync_write(f, buf, static_cast<size_t>(ret), pos);
  if (n > 0) fsnotify_modify(f);
  return n;
}

ssize_t __kernel_write(file* f, const char* buf, size_t count, s64* pos) {
  if (!f->f_op || (!f->f_op->write && !f->f_op->aio_write)) return -EINVAL;
  if (count > MAX_RW_COUNT) count = MAX_RW_COUNT;
  u32 old_fs = get_fs();
  set_fs(KERNEL_DS);
  u32 kbuf = __user_copy_kaddr(buf);
  ssize_t ret = f->f_op->write ? f->f_op->write(f, kbuf, count, pos) : do_sync_write(f, kbuf, count, pos);
  set_fs(old_fs);
  return ret;
}

ssize_t rw_copy_check_uvector(int type, u32 uvector, u32 nr_segs, u32 fast_segs, iovec* fast_pointer,
                              iovec** ret_pointer) {
  iovec* iov = fast_pointer;
  ssize_t ret = 0;
  if (nr_segs == 0) goto out;
  if (nr_segs > UIO_MAXIOV) {
    ret = -EINVAL;
    goto out;
  }
  if (nr_segs > fast_segs) {
    iov = static_cast<iovec*>(kmalloc(nr_segs * sizeof(iovec), GFP_KERNEL));
    if (!iov) {
      ret = -ENOMEM;
      goto out;
    }
  }
  if (copy_from_user(iov, uvector, static_cast<u32>(nr_segs * sizeof(iovec)))) {
    ret = -EFAULT;
    goto out;
  }
  for (u32 seg = 0; seg < nr_segs; seg++) {
    u32 len = iov[seg].iov_len;
    if (static_cast<s32>(len) < 0) {
      ret = -EINVAL;
      goto out;
    }
    if (type >= 0 && !access_ok(iov[seg].iov_base, len)) {
      ret = -EFAULT;
      goto out;
    }
    if (len > MAX_RW_COUNT - static_cast<size_t>(ret)) {
      len = static_cast<u32>(MAX_RW_COUNT - static_cast<size_t>(ret));
      iov[seg].iov_len = len;
    }
    ret += len;
  }
out:
  *ret_pointer = iov;
  return ret;
}

u32 iov_shorten(iovec* iov, u32 nr_segs, size_t to) {
  u32 seg = 0;
  size_t len = 0;
  while (seg < nr_segs) {
    seg++;
    if (len + iov->iov_len >= to) {
      iov->iov_len = static_cast<u32>(to - len);
      break;
    }
    len += iov->iov_len;
    iov++;
  }
  return seg;
}

ssize_t vfs_readv(file* f, u32 vec, u32 vlen, s64* pos) {
  if (!(f->f_mode & FM_READ)) return -EBADF;
  if (!f->f_op || (!f->f_op->aio_read && !f->f_op->read)) return -EINVAL;
  return do_readv_writev(READ, f, vec, vlen, pos);
}

ssize_t vfs_writev(file* f, u32 vec, u32 vlen, s64* pos) {
  if (!(f->f_mode & FM_WRITE)) return -EBADF;
  if (!f->f_op || (!f->f_op->aio_write && !f->f_op->write)) return -EINVAL;
  return do_readv_writev(WRITE, f, vec, vlen, pos);
}

// ---- Seeking ----

s64 no_llseek(file*, s64, int) { return -ESPIPE; }
s64 noop_llseek(file* f, s64, int) { return f->f_pos; }

s64 generic_file_llseek_size(file* f, s64 offset, int whence, s64 maxsize, s64 eof) {
  switch (whence) {
    case SEEK_END:
      offset += eof;
      break;
    case SEEK_CUR: {
      if (offset == 0) return f->f_pos;
      spin_lock(&f->f_lock);
      offset += f->f_pos;
      if (!valid_offset(f, offset, maxsize)) {
        spin_unlock(&f->f_lock);
        return -EINVAL;
      }
      f->f_pos = offset;
      f->f_version = 0;
      spin_unlock(&f->f_lock);
      return offset;
    }
    case SEEK_DATA:
      if (offset >= eof) return -ENXIO;
      break;
    case SEEK_HOLE:
      if (offset >= eof) return -ENXIO;
      offset = eof;
      break;
  }
  if (!valid_offset(f, offset, maxsize)) return -EINVAL;
  return set_pos(f, offset);
}

s64 generic_file_llseek(file* f, s64 offset, int whence) {
  inode* inode = f->f_mapping->host;
  return generic_file_llseek_size(f, offset, whence, inode->i_sb->s_maxbytes, inode->i_size);
}

s64 default_llseek(file* f, s64 offset, int whence) {
  inode* inode = file_inode(f);
  mutex_lock(&inode->i_mutex);
  s64 retval;
  switch (whence) {
    case SEEK_END:
      offset += inode->i_size;
      break;
    case SEEK_CUR:
      if (offset == 0) {
        retval = f->f_pos;
        goto out;
      }
      offset += f->f_pos;
      break;
    case SEEK_DATA:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      break;
    case SEEK_HOLE:
      if (offset >= inode->i_size) {
        retval = -ENXIO;
        goto out;
      }
      offset = inode->i_size;
      break;
  }
  retval = -EINVAL;
  if (offset >= 0 || (f->f_mode & FM_UNSIGNED_OFFSET)) retval = set_pos(f, offset);
out:
  mutex_unlock(&inode->i_mutex);
  return retval;
}

s64 vfs_llseek(file* f, s64 offset, int whence) {
  if ((f->f_mode & FM_LSEEK) && f->f_op && f->f_op->llseek) return f->f_op->llseek(f, offset, whence);
  return no_llseek(f, offset, whence);
}

// ---- The calls ----

s32 sys_read(u32 fd, u32 buf, u32 count) {
  return at_file_pos(fd, [&](file* f, s64* pos) { return vfs_read(f, buf, count, pos); });
}

s32 sys_write(u32 fd, u32 buf, u32 count) {
  return at_file_pos(fd, [&](file* f, s64* pos) { return vfs_write(f, buf, count, pos); });
}

s32 sys_readv(u32 fd, u32 vec, u32 vlen) {
  return at_file_pos(fd, [&](file* f, s64* pos) { return vfs_readv(f, vec, vlen, pos); });
}

s32 sys_writev(u32 fd, u32 vec, u32 vlen) {
  return at_file_pos(fd, [&](file* f, s64* pos) { return vfs_writev(f, vec, vlen, pos); });
}

s32 sys_pread64(u32 fd, u32 buf, u32 count, u32, u32 pos_low, u32 pos_high) {
  return at_given_pos(fd, pos_from_words(pos_low, pos_high), FM_PREAD,
                      [&](file* f, s64* pos) { return vfs_read(f, buf, count, pos); });
}

s32 sys_pwrite64(u32 fd, u32 buf, u32 count, u32, u32 pos_low, u32 pos_high) {
  return at_given_pos(fd, pos_from_words(pos_low, pos_high), FM_PWRITE,
                      [&](file* f, s64* pos) { return vfs_write(f, buf, count, pos); });
}

s32 sys_preadv(u32 fd, u32 vec, u32 vlen, u32 pos_low, u32 pos_high) {
  return at_given_pos(fd, pos_from_words(pos_low, pos_high), FM_PREAD,
                      [&](file* f, s64* pos) { return vfs_readv(f, vec, vlen, pos); });
}

s32 sys_pwritev(u32 fd, u32 vec, u32 vlen, u32 pos_low, u32 pos_high) {
  return at_given_pos(fd, pos_from_words(pos_low, pos_high), FM_PWRITE,
                      [&](file* f, s64* pos) { return vfs_writev(f, vec, vlen, pos); });
}

s32 sys_lseek(u32 fd, s32 offset, u32 whence) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  s64 retval = -EINVAL;
  if (whence <= static_cast<u32>(SEEK_MAX)) {
    retval = vfs_llseek(f, offset, static_cast<int>(whence));
    if (retval != static_cast<s32>(retval)) retval = -EOVERFLOW;
  }
  fput_light(f, fput_needed);
  return static_cast<s32>(retval);
}

s32 sys_llseek(u32 fd, u32 offset_high, u32 offset_low, u32 result, u32 whence) {
  int fput_needed;
  file* f = fget_light(fd, &fput_needed);
  if (!f) return -EBADF;
  s32 retval = -EINVAL;
  if (whence <= static_cast<u32>(SEEK_MAX)) {
    s64 offset = vfs_llseek(f, pos_from_words(offset_low, offset_high), static_cast<int>(whence));
    retval = static_cast<s32>(offset);
    if (offset >= 0) retval = copy_to_user(result, &offset, sizeof(offset)) ? -EFAULT : 0;
  }
  fput_light(f, fput_needed);
  return retval;
}

}  // namespace zelvo
