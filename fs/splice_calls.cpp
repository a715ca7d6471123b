// The splice calls: splice between a pipe and a file or two pipes, tee
// (duplicating a pipe's buffers into another), vmsplice (user pages into a
// pipe, or a pipe into user memory), and sendfile, file to file through
// the task's splice pipe.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs.h>
#include <zelvo/fsnotify.h>
#include <zelvo/mm.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/splice.h>
#include <zelvo/uio.h>

namespace zelvo {

namespace {


// A descriptor's file for the call, released when the object goes.
struct fd_ref {
  file* f;
  int needed = 0;
  explicit fd_ref(u32 fd) : f(fget_light(fd, &needed)) {}
  ~fd_ref() {
    if (f) fput_light(f, needed);
  }
};

pipe_info* pipe_of(file* f) { return get_pipe_info(f); }

// Waits under the input's lock until it has data or no writers.
int ipipe_prep(pipe_info* pipe, u32 flags) {
  if (pipe->nrbufs) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (!pipe->nrbufs) {
    if (signal_pending(get_current())) {
      ret = -ERESTARTSYS;
      break;
    }
    if (!pipe->writers) break;
    if (!pipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) {
      ret = -EAGAIN;
      break;
    }
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);
  return ret;
}

// Waits under the output's lock until it has room.
int opipe_prep(pipe_info* pipe, u32 flags) {
  if (pipe->nrbufs < pipe->buffers) return 0;
  int ret = 0;
  pipe_lock(pipe);
  while (pipe->nrbufs >= pipe->buffers) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, get_current(), 0);
      ret = -EPIPE;
      break;
    }
    if (flags & SPLICE_F_NONBLOCK) {
      ret = -EAGAIN;
      break;
    }
    if (signal_pending(get_current())) {
      ret = -ERESTARTSYS;
      break;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
  pipe_unlock(pipe);
  return ret;
}

long splice_pipe_to_pipe(pipe_info* ipipe, pipe_info* opipe, size_t len, u32 flags) {
  long ret = 0;
  bool input_wakeup = false;
  for (;;) {
    ret = ipipe_prep(ipipe, flags);
    if (ret) return ret;
    ret = opipe_prep(opipe, flags);
    if (ret) return ret;
    pipe_double_lock(ipipe, opipe);
    ret = 0;
    bool retry = false;
    do {
      if (!opipe->readers) {
        send_sig(SIGPIPE, get_current(), 0);
        if (!ret) ret = -EPIPE;
        break;
      }
      if (!ipipe->nrbufs && !ipipe->writers) break;
      if (!ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) {
        if (ret) break;
        if (flags & SPLICE_F_NONBLOCK) {
          ret = -EAGAIN;
          break;
        }
        retry = true;
        break;
      }
      pipe_buf* ibuf = ipipe->bufs + ipipe->curbuf;
      u32 nbuf = (opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1);
      pipe_buf* obuf = opipe->bufs + nbuf;
      if (len >= ibuf->len) {
        // The whole buffer record moves.
        *obuf = *ibuf;
        ibuf->ops = nullptr;
        opipe->nrbufs++;
        ipipe->curbuf = (ipipe->curbuf + 1) & (ipipe->buffers - 1);
        ipipe->nrbufs--;
        input_wakeup = true;
      } else {
        ibuf->ops->get(ipipe, ibuf);
        *obuf = *ibuf;
        obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
        obuf->len = static_cast<u32>(len);
        opipe->nrbufs++;
        ibuf->offset += obuf->len;
        ibuf->len -= obuf->len;
      }
      ret += obuf->len;
      len -= obuf->len;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (!retry) break;
  }
  if (ret > 0) wakeup_pipe_readers(opipe);
  if (input_wakeup) wakeup_pipe_writers(ipipe);
  return ret;
}

long link_pipe(pipe_info* ipipe, pipe_info* opipe, size_t len, u32 flags) {
  long ret = 0;
  pipe_double_lock(ipipe, opipe);
  for (u32 i = 0;; ++i) {
    if (!opipe->readers) {
      send_sig(SIGPIPE, get_current(), 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    if (i >= ipipe->nrbufs || opipe->nrbufs >= opipe->buffers) break;
    pipe_buf* ibuf = ipipe->bufs + ((ipipe->curbuf + i) & (ipipe->buffers - 1));
    ibuf->ops->get(ipipe, ibuf);
    u32 nbuf = (opipe->curbuf + opipe->nrbufs) & (opipe->buffers - 1);
    pipe_buf* obuf = opipe->bufs + nbuf;
    *obuf = *ibuf;
    obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
    if (obuf->len > len) obuf->len = static_cast<u32>(len);
    opipe->nrbufs++;
    ret += obuf->len;
    len -= obuf->len;
    if (!len) break;
  }
  if (!ret && ipipe->waiting_writers && (flags & SPLICE_F_NONBLOCK)) ret = -EAGAIN;
  pipe_unlock(ipipe);
  pipe_unlock(opipe);
  if (ret > 0) wakeup_pipe_readers(opipe);
  return ret;
}

long do_splice(file* in, u32 off_in, file* out, u32 off_out, size_t len, u32 flags) {
  pipe_info* ipipe = pipe_of(in);
  pipe_info* opipe = pipe_of(out);
  if (ipipe && opipe) {
    if (off_in || off_out) return -ESPIPE;
    if (!(in->f_mode & FM_READ)) return -EBADF;
    if (!(out->f_mode & FM_WRITE)) return -EBADF;
    if (ipipe == opipe) return -EINVAL;
    return splice_pipe_to_pipe(ipipe, opipe, len, flags);
  }
  if (ipipe) {
    if (off_in) return -ESPIPE;
    s64 offset;
    s64* ppos = &out->f_pos;
    if (off_out) {
      if (!(out->f_mode & FM_PWRITE)) return -EINVAL;
      if (copy_from_user(&offset, off_out, sizeof offset)) return -EFAULT;
      ppos = &offset;
    }
    long ret = do_splice_from(ipipe, out, ppos, len, flags);
    if (off_out && copy_to_user(off_out, &offset, sizeof offset)) ret = -EFAULT;
    return ret;
  }
  if (opipe) {
    if (off_out) return -ESPIPE;
    s64 offset;
    s64* ppos = &in->f_pos;
    if (off_in) {
      if (!(in->f_mode & FM_PREAD)) return -EINVAL;
      if (copy_from_user(&offset, off_in, sizeof offset)) return -EFAULT;
      ppos = &offset;
    }
    long ret = do_splice_to(in, ppos, opipe, len, flags);
    if (off_in && copy_to_user(off_in, &offset, sizeof offset)) ret = -EFAULT;
    return ret;
  }
  return -EINVAL;
}

// ---- vmsplice ---------------------------------------------------------------------------

int pipe_to_user(pipe_info* pipe, pipe_buf* buf, splice_desc* sd) {
  int ret = buf->ops->confirm(pipe, buf);
  if (ret) return ret;
  char* src = static_cast<char*>(buf->ops->map(pipe, buf, 0));
  u32 left = copy_to_user(sd->u.userptr, src + buf->offset, sd->len);
  buf->ops->unmap(pipe, buf, src);
  if (left) return -EFAULT;
  sd->u.userptr += sd->len;
  return static_cast<int>(sd->len);
}

// Pins the pages of the user segments into the descriptor.
int get_iovec_page_array(u32 uiov, u32 nr_vecs, page** pages, partial_page* partial, u32 max_pages) {
  u32 buffers = 0;
  int error = 0;
  while (nr_vecs) {
    iovec entry;
    if (copy_from_user(&entry, uiov, sizeof entry)) {
      error = -EFAULT;
      break;
    }
    u32 base = entry.iov_base;
    u32 len = entry.iov_len;
    if (!len) break;
    if (!access_ok(base, len)) {
      error = -EFAULT;
      break;
    }
    u32 off = base & (PAGE_SIZE - 1);
    u32 npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (npages > max_pages - buffers) npages = max_pages - buffers;
    int got = get_user_pages_fast(base, static_cast<int>(npages), 0, &pages[buffers]);
    if (got <= 0) {
      error = got;
      break;
    }
    for (int i = 0; i < got; ++i) {
      u32 plen = len < PAGE_SIZE - off ? len : PAGE_SIZE - off;
      partial[buffers].offset = off;
      partial[buffers].len = plen;
      partial[buffers].private_ = 0;
      off = 0;
      ++buffers;
      len -= plen;
    }
    if (len) break;  // the segment was not pinned whole
    if (static_cast<u32>(got) < npages || buffers == max_pages) break;
    --nr_vecs;
    uiov += sizeof(iovec);
  }
  return buffers ? static_cast<int>(buffers) : error;
}

long vmsplice_to_user(file* f, u32 uiov, u32 nr_segs, u32 flags) {
  pipe_info* pipe = pipe_of(f);
  if (!pipe) return -EBADF;
  splice_desc sd = {};
  long ret = 0;
  long error = 0;
  pipe_lock(pipe);
  while (nr_segs) {
    iovec entry;
    if (copy_from_user(&entry, uiov, sizeof entry)) {
      error = -EFAULT;
      break;
    }
    if (!entry.iov_len) break;
    if (!entry.iov_base || !access_ok(entry.iov_base, entry.iov_len)) {
      error = -EFAULT;
      break;
    }
    sd.len = 0;
    sd.total_len = entry.iov_len;
    sd.flags = flags;
    sd.u.userptr = entry.iov_base;
    sd.pos = 0;
    ssize_t n = __splice_from_pipe(pipe, &sd, pipe_to_user);
    if (n < 0) {
      error = n;
      break;
    }
    ret += n;
    if (static_cast<u32>(n) < entry.iov_len) break;
    --nr_segs;
    uiov += sizeof(iovec);
  }
  pipe_unlock(pipe);
  return ret ? ret : error;
}

long vmsplice_to_pipe(file* f, u32 uiov, u32 nr_segs, u32 flags) {
  pipe_info* pipe = pipe_of(f);
  if (!pipe) return -EBADF;
  page* pages_stack[PIPE_DEF_BUFFERS];
  partial_page partial_stack[PIPE_DEF_BUFFERS];
  splice_pipe_desc spd = {pages_stack, partial_stack, 0, pipe->buffers, flags, &user_page_pipe_buf_ops,
                          spd_release_page};
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;
  int n = get_iovec_page_array(uiov, nr_segs, spd.pages, spd.partial, spd.nr_pages_max);
  long ret;
  if (n <= 0) {
    ret = n;
  } else {
    spd.nr_pages = n;
    ret = splice_to_pipe(pipe, &spd);
  }
  splice_shrink_spd(&spd);
  return ret;
}

}  // namespace

s32 sys_splice(u32 fd_in, u32 off_in, u32 fd_out, u32 off_out, u32 len, u32 flags) {
  if (!len) return 0;
  fd_ref in(fd_in);
  if (!in.f || !(in.f->f_mode & FM_READ)) return -EBADF;
  fd_ref out(fd_out);
  if (!out.f || !(out.f->f_mode & FM_WRITE)) return -EBADF;
  return static_cast<s32>(do_splice(in.f, off_in, out.f, off_out, len, flags));
}

s32 sys_tee(u32 fdin, u32 fdout, u32 len, u32 flags) {
  if (!len) return 0;
  fd_ref in(fdin);
  if (!in.f || !(in.f->f_mode & FM_READ)) return -EBADF;
  fd_ref out(fdout);
  if (!out.f || !(out.f->f_mode & FM_WRITE)) return -EBADF;
  pipe_info* ipipe = pipe_of(in.f);
  pipe_info* opipe = pipe_of(out.f);
  if (!ipipe || !opipe || ipipe == opipe) return -EINVAL;
  long ret = ipipe_prep(ipipe, flags);
  if (!ret) {
    ret = opipe_prep(opipe, flags);
    if (!ret) ret = link_pipe(ipipe, opipe, len, flags);
  }
  return static_cast<s32>(ret);
}

s32 sys_vmsplice(u32 fd, u32 iov, u32 nr_segs, u32 flags) {
  if (nr_segs > UIO_MAXIOV) return -EINVAL;
  if (!nr_segs) return 0;
  fd_ref f(fd);
  if (!f.f) return -EBADF;
  if (f.f->f_mode & FM_WRITE) return static_cast<s32>(vmsplice_to_pipe(f.f, iov, nr_segs, flags));
  if (f.f->f_mode & FM_READ) return static_cast<s32>(vmsplice_to_user(f.f, iov, nr_segs, flags));
  return -EBADF;
}

// ---- sendfile -------------------------------------------------------------------------------

namespace {

ssize_t do_sendfile(u32 out_fd, u32 in_fd, s64* ppos, size_t count, s64 max) {
  fd_ref in(in_fd);
  if (!in.f || !(in.f->f_mode & FM_READ)) return -EBADF;
  s64 pos;
  if (!ppos) {
    ppos = &in.f->f_pos;
  } else if (!(in.f->f_mode & FM_PREAD)) {
    return -ESPIPE;
  }
  int retval = rw_verify_area(READ, in.f, ppos, count);
  if (retval < 0) return retval;
  count = static_cast<size_t>(retval);
  fd_ref out(out_fd);
  if (!out.f || !(out.f->f_mode & FM_WRITE)) return -EBADF;
  inode* out_inode = file_inode(out.f);
  retval = rw_verify_area(WRITE, out.f, &out.f->f_pos, count);
  if (retval < 0) return retval;
  count = static_cast<size_t>(retval);
  if (!max) {
    s64 a = file_inode(in.f)->i_sb->s_maxbytes;
    s64 b = out_inode->i_sb->s_maxbytes;
    max = a < b ? a : b;
  }
  pos = *ppos;
  if (pos + static_cast<s64>(count) > max) {
    if (pos >= max) return -EOVERFLOW;
    count = static_cast<size_t>(max - pos);
  }
  ssize_t ret = do_splice_direct(in.f, ppos, out.f, count, 0);
  if (ret > 0) {
    fsnotify_access(in.f);
    fsnotify_modify(out.f);
  }
  if (*ppos > max) return -EOVERFLOW;
  return ret;
}

}  // namespace

s32 sys_sendfile(u32 out_fd, u32 in_fd, u32 offset, u32 count) {
  if (offset) {
    s32 off;
    if (copy_from_user(&off, offset, sizeof off)) return -EFAULT;
    s64 pos = off;
    ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0x7FFFFFFF);
    s32 back = static_cast<s32>(pos);
    if (copy_to_user(offset, &back, sizeof back)) return -EFAULT;
    return static_cast<s32>(ret);
  }
  return static_cast<s32>(do_sendfile(out_fd, in_fd, nullptr, count, 0));
}

s32 sys_sendfile64(u32 out_fd, u32 in_fd, u32 offset, u32 count) {
  if (offset) {
    s64 pos;
    if (copy_from_user(&pos, offset, sizeof pos)) return -EFAULT;
    ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
    if (copy_to_user(offset, &pos, sizeof pos)) return -EFAULT;
    return static_cast<s32>(ret);
  }
  return static_cast<s32>(do_sendfile(out_fd, in_fd, nullptr, count, 0));
}

}  // namespace zelvo
