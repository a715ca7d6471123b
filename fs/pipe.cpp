// The pipe buffer ring: reading and writing it under the owning inode's
// mutex, the page operations of the buffers pipe_write fills, readiness,
// FIONREAD, the open, release and fasync operations of pipe and FIFO files, and
// the pipe-size commands.
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/pipe.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/sysctl.h>

namespace zelvo {

u32 pipe_max_size = 1048576;
u32 pipe_min_size = 4096;

// ---- Locking and sleeping -----------------------------------------------------------------

void pipe_lock(pipe_info* pipe) {
  if (pipe->inode) mutex_lock(&pipe->inode->i_mutex);
}

void pipe_unlock(pipe_info* pipe) {
  if (pipe->inode) mutex_unlock(&pipe->inode->i_mutex);
}

void pipe_double_lock(pipe_info* a, pipe_info* b) {
  BUG_ON(a == b);
  if (a < b) {
    pipe_lock(a);
    pipe_lock(b);
  } else {
    pipe_lock(b);
    pipe_lock(a);
  }
}

void pipe_wait(pipe_info* pipe) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  // Queued before the lock is dropped, so no wake-up in between is missed.
  prepare_to_wait(&pipe->wait, &wait, TASK_INTERRUPTIBLE);
  pipe_unlock(pipe);
  schedule();
  finish_wait(&pipe->wait, &wait);
  pipe_lock(pipe);
}

// ---- Buffer operations --------------------------------------------------------------------

// Every page is mapped in the kernel here, so mapping never sleeps.
void* generic_pipe_buf_map(pipe_info*, pipe_buf* buf, int atomic) {
  if (atomic) buf->flags |= PIPE_BUF_FLAG_ATOMIC;
  return page_address(buf->page);
}

void generic_pipe_buf_unmap(pipe_info*, pipe_buf* buf, void*) { buf->flags &= ~PIPE_BUF_FLAG_ATOMIC; }

int generic_pipe_buf_confirm(pipe_info*, pipe_buf*) { return 0; }

int generic_pipe_buf_steal(pipe_info*, pipe_buf* buf) {
  if (page_count(buf->page) != 1) return 1;
  lock_page(buf->page);
  return 0;
}

void generic_pipe_buf_get(pipe_info*, pipe_buf* buf) { get_page(buf->page); }

void generic_pipe_buf_release(pipe_info*, pipe_buf* buf) { put_page(buf->page); }

namespace {

// Keeps a page nobody else holds as the spare for the next write.
void anon_pipe_buf_release(pipe_info* pipe, pipe_buf* buf) {
  page* pg = buf->page;
  if (page_count(pg) == 1 && !pipe->tmp_page) {
    pipe->tmp_page = pg;
  } else {
    put_page(pg);
  }
}

const pipe_buf_ops anon_pipe_buf_ops = {
    .can_merge = 1,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Writes in packet mode: each write is its own buffer, read whole.
const pipe_buf_ops packet_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

pipe_info* file_pipe(file* f) { return file_inode(f)->i_pipe; }

// Wakes the other side and signals its owners that asked for O_ASYNC.
void wake_readers(pipe_info* pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
  kill_fasync(&pipe->fasync_readers, SIGIO, __SI_POLL | POLL_IN);
}
void wake_writers(pipe_info* pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
  kill_fasync(&pipe->fasync_writers, SIGIO, __SI_POLL | POLL_OUT);
}

void file_accessed(file* f) {
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
}

// Copies count bytes of user memory behind the data of buf.
int copy_into_buf(pipe_info* pipe, pipe_buf* buf, u32 from, u32 count) {
  int error = buf->ops->confirm(pipe, buf);
  if (error) return error;
  char* addr = static_cast<char*>(buf->ops->map(pipe, buf, 0));
  u32 left = copy_from_user(addr + buf->offset + buf->len, from, count);
  buf->ops->unmap(pipe, buf, addr);
  return left ? -EFAULT : 0;
}

}  // namespace

// ---- Reading and writing ----------------------------------------------------------------

ssize_t pipe_read(file* filp, u32 ubuf, size_t total_len, s64*) {
  if (!total_len) return 0;
  pipe_info* pipe = file_pipe(filp);
  bool do_wakeup = false;
  ssize_t ret = 0;
  pipe_lock(pipe);
  for (;;) {
    u32 bufs = pipe->nrbufs;
    if (bufs) {
      u32 curbuf = pipe->curbuf;
      pipe_buf* buf = pipe->bufs + curbuf;
      const pipe_buf_ops* ops = buf->ops;
      size_t chars = buf->len < total_len ? buf->len : total_len;
      int error = ops->confirm(pipe, buf);
      if (error) {
        if (!ret) ret = error;
        break;
      }
      char* addr = static_cast<char*>(ops->map(pipe, buf, 0));
      u32 left = copy_to_user(ubuf, addr + buf->offset, static_cast<u32>(chars));
      ops->unmap(pipe, buf, addr);
      // A fault consumes nothing of the buffer.
      if (left) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += chars;
      ubuf += static_cast<u32>(chars);
      buf->offset += static_cast<u32>(chars);
      buf->len -= static_cast<u32>(chars);
      // A packet is read whole or its rest is dropped.
      if (buf->flags & PIPE_BUF_FLAG_PACKET) {
        total_len = chars;
        buf->len = 0;
      }
      if (!buf->len) {
        buf->ops = nullptr;
        ops->release(pipe, buf);
        pipe->curbuf = (curbuf + 1) & (pipe->buffers - 1);
        pipe->nrbufs = --bufs;
        do_wakeup = true;
      }
      total_len -= chars;
      if (!total_len) break;
    }
    if (bufs) continue;
    if (!pipe->writers) break;
    // A writer asleep in the kernel is about to add more: wait for it even
    // with some data read already.
    if (!pipe->waiting_writers) {
      if (ret) break;
      if (filp->f_flags & O_NONBLOCK) {
        ret = -EAGAIN;
        break;
      }
    }
    if (signal_pending(get_current())) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      wake_writers(pipe);
      do_wakeup = false;
    }
    pipe_wait(pipe);
  }
  pipe_unlock(pipe);
  if (do_wakeup) wake_writers(pipe);
  if (ret > 0) file_accessed(filp);
  return ret;
}

ssize_t pipe_write(file* filp, u32 ubuf, size_t total_len, s64*) {
  if (!total_len) return 0;
  pipe_info* pipe = file_pipe(filp);
  ssize_t ret = 0;
  bool do_wakeup = false;
  pipe_lock(pipe);
  if (!pipe->readers) {
    send_sig(SIGPIPE, get_current(), 0);
    ret = -EPIPE;
    goto out;
  }

  // Appends a short tail to the last buffer when it fits, so that small
  // writes share a page.
  if (u32 chars = static_cast<u32>(total_len & (PIPE_BUF - 1)); chars && pipe->nrbufs) {
    u32 lastbuf = (pipe->curbuf + pipe->nrbufs - 1) & (pipe->buffers - 1);
    pipe_buf* buf = pipe->bufs + lastbuf;
    if (buf->ops->can_merge && buf->offset + buf->len + chars <= PIPE_BUF) {
      int error = copy_into_buf(pipe, buf, ubuf, chars);
      if (error) {
        ret = error;
        goto out;
      }
      do_wakeup = true;
      buf->len += chars;
      ret = chars;
      total_len -= chars;
      ubuf += chars;
      if (!total_len) goto out;
    }
  }

  for (;;) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, get_current(), 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    u32 bufs = pipe->nrbufs;
    if (bufs < pipe->buffers) {
      u32 newbuf = (pipe->curbuf + bufs) & (pipe->buffers - 1);
      page* pg = pipe->tmp_page;
      if (!pg) {
        pg = alloc_page(GFP_KERNEL);
        if (!pg) {
          if (!ret) ret = -ENOMEM;
          break;
        }
        pipe->tmp_page = pg;
      }
      u32 chars = total_len < PIPE_BUF ? static_cast<u32>(total_len) : PIPE_BUF;
      if (copy_from_user(page_address(pg), ubuf, chars)) {
        if (!ret) ret = -EFAULT;
        break;
      }
      ret += chars;
      ubuf += chars;
      pipe_buf* buf = pipe->bufs + newbuf;
      buf->page = pg;
      buf->offset = 0;
      buf->len = chars;
      buf->flags = 0;
      buf->private_ = 0;
      if (filp->f_flags & O_DIRECT) {
        buf->ops = &packet_pipe_buf_ops;
        buf->flags = PIPE_BUF_FLAG_PACKET;
      } else {
        buf->ops = &anon_pipe_buf_ops;
      }
      pipe->nrbufs = ++bufs;
      pipe->tmp_page = nullptr;
      do_wakeup = true;
      total_len -= chars;
      if (!total_len) break;
    }
    if (bufs < pipe->buffers) continue;
    if (filp->f_flags & O_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (signal_pending(get_current())) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      wake_readers(pipe);
      do_wakeup = false;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
out:
  pipe_unlock(pipe);
  if (do_wakeup) wake_readers(pipe);
  if (ret > 0) {
    int err = file_update_time(filp);
    if (err) ret = err;
  }
  return ret;
}

namespace {

ssize_t bad_pipe_r(file*, u32, size_t, s64*) { return -EBADF; }
ssize_t bad_pipe_w(file*, u32, size_t, s64*) { return -EBADF; }

}  // namespace

u32 pipe_poll(file* filp, poll_table* wait) {
  pipe_info* pipe = file_pipe(filp);
  poll_wait(filp, &pipe->wait, wait);
  u32 nrbufs = pipe->nrbufs;
  u32 mask = 0;
  if (filp->f_mode & FM_READ) {
    mask = nrbufs ? POLLIN | POLLRDNORM : 0;
    // A FIFO reader that came before any writer sees no hang-up until a
    // writer has come and gone.
    if (!pipe->writers && filp->f_version != pipe->w_counter) mask |= POLLHUP;
  }
  if (filp->f_mode & FM_WRITE) {
    mask |= nrbufs < pipe->buffers ? POLLOUT | POLLWRNORM : 0;
    if (!pipe->readers) mask |= POLLERR;
  }
  return mask;
}

s32 pipe_ioctl(file* filp, u32 cmd, u32 arg) {
  constexpr u32 FIONREAD = 0x467F;
  if (cmd != FIONREAD) return -ENOIOCTLCMD;
  pipe_info* pipe = file_pipe(filp);
  pipe_lock(pipe);
  u32 count = 0;
  for (u32 i = 0, buf = pipe->curbuf; i < pipe->nrbufs; i++, buf = (buf + 1) & (pipe->buffers - 1))
    count += pipe->bufs[buf].len;
  pipe_unlock(pipe);
  return put_user(static_cast<s32>(count), arg);
}

// ---- Open and release -------------------------------------------------------------------

namespace {

// Joins or leaves the notification list of each side the file is open for.
int pipe_fasync_lists(int fd, file* filp, int on, bool reader, bool writer) {
  inode* inode = file_inode(filp);
  mutex_lock(&inode->i_mutex);
  pipe_info* pipe = inode->i_pipe;
  int ret = 0;
  if (reader) ret = fasync_helper(fd, filp, on, &pipe->fasync_readers);
  if (ret >= 0 && writer) {
    ret = fasync_helper(fd, filp, on, &pipe->fasync_writers);
    // A reader entry without its writer half would leave O_ASYNC half set.
    if (ret < 0 && reader) fasync_helper(-1, filp, 0, &pipe->fasync_readers);
  }
  mutex_unlock(&inode->i_mutex);
  return ret < 0 ? ret : 0;
}

int pipe_read_fasync(int fd, file* filp, int on) { return pipe_fasync_lists(fd, filp, on, true, false); }
int pipe_write_fasync(int fd, file* filp, int on) { return pipe_fasync_lists(fd, filp, on, false, true); }
int pipe_rdwr_fasync(int fd, file* filp, int on) {
  return pipe_fasync_lists(fd, filp, on, filp->f_mode & FM_READ, filp->f_mode & FM_WRITE);
}

int pipe_release(inode* inode, u32 decr, u32 decw) {
  mutex_lock(&inode->i_mutex);
  pipe_info* pipe = inode->i_pipe;
  pipe->readers -= decr;
  pipe->writers -= decw;
  if (!pipe->readers && !pipe->writers) {
    free_pipe_info(inode);
  } else {
    wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLOUT | POLLRDNORM | POLLERR | POLLHUP);
  }
  mutex_unlock(&inode->i_mutex);
  return 0;
}

int pipe_read_release(inode* inode, file*) { return pipe_release(inode, 1, 0); }
int pipe_write_release(inode* inode, file*) { return pipe_release(inode, 0, 1); }
int pipe_rdwr_release(inode* inode, file* filp) {
  return pipe_release(inode, (filp->f_mode & FM_READ) ? 1 : 0, (filp->f_mode & FM_WRITE) ? 1 : 0);
}

// Adds the file's reader and writer to a pipe that is still there.
int pipe_add_opener(inode* inode, u32 addr, u32 addw) {
  int ret = -ENOENT;
  mutex_lock(&inode->i_mutex);
  if (inode->i_pipe) {
    inode->i_pipe->readers += addr;
    inode->i_pipe->writers += addw;
    ret = 0;
  }
  mutex_unlock(&inode->i_mutex);
  return ret;
}

int pipe_read_open(inode* inode, file*) { return pipe_add_opener(inode, 1, 0); }
int pipe_write_open(inode* inode, file*) { return pipe_add_opener(inode, 0, 1); }
int pipe_rdwr_open(inode* inode, file* filp) {
  if (!(filp->f_mode & (FM_READ | FM_WRITE))) return -EINVAL;
  return pipe_add_opener(inode, (filp->f_mode & FM_READ) ? 1 : 0, (filp->f_mode & FM_WRITE) ? 1 : 0);
}

}  // namespace

// The read and write slots carry the transfers themselves: vectored calls
// reach them one segment at a time.
const file_operations read_pipefifo_fops = {
    .llseek = no_llseek,
    .read = pipe_read,
    .write = bad_pipe_w,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = pipe_read_open,
    .release = pipe_read_release,
    .fasync = pipe_read_fasync,
};

const file_operations write_pipefifo_fops = {
    .llseek = no_llseek,
    .read = bad_pipe_r,
    .write = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = pipe_write_open,
    .release = pipe_write_release,
    .fasync = pipe_write_fasync,
};

const file_operations rdwr_pipefifo_fops = {
    .llseek = no_llseek,
    .read = pipe_read,
    .write = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = pipe_rdwr_open,
    .release = pipe_rdwr_release,
    .fasync = pipe_rdwr_fasync,
};

// ---- The record ---------------------------------------------------------------------------

pipe_info* alloc_pipe_info(inode* inode) {
  auto* pipe = static_cast<pipe_info*>(kzalloc(sizeof(pipe_info), GFP_KERNEL));
  if (!pipe) return nullptr;
  pipe->bufs = static_cast<pipe_buf*>(kzalloc(sizeof(pipe_buf) * PIPE_DEF_BUFFERS, GFP_KERNEL));
  if (!pipe->bufs) {
    kfree(pipe);
    return nullptr;
  }
  init_waitqueue_head(&pipe->wait);
  pipe->r_counter = pipe->w_counter = 1;
  pipe->buffers = PIPE_DEF_BUFFERS;
  pipe->inode = inode;
  return pipe;
}

void __free_pipe_info(pipe_info* pipe) {
  for (u32 i = 0; i < pipe->buffers; i++) {
    pipe_buf* buf = pipe->bufs + i;
    if (buf->ops) buf->ops->release(pipe, buf);
  }
  if (pipe->tmp_page) __free_page(pipe->tmp_page);
  kfree(pipe->bufs);
  kfree(pipe);
}

void free_pipe_info(inode* inode) {
  __free_pipe_info(inode->i_pipe);
  inode->i_pipe = nullptr;
}

pipe_info* get_pipe_info(file* f) {
  inode* i = file_inode(f);
  return S_ISFIFO(i->i_mode) ? i->i_pipe : nullptr;
}

// ---- Pipe size ----------------------------------------------------------------------------

namespace {

// Whole pages, then a power of two of them; a count that comes out 0 (from
// 0, or a size whose rounding wraps) is one page.
u64 round_pipe_pages(u32 size) {
  u32 pages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
  if (!pages) return 1;
  u64 n = 1;
  while (n < pages) n <<= 1;
  return n;
}

long pipe_set_size(pipe_info* pipe, u32 nr_pages) {
  // The buffers in use must fit in the new ring.
  if (nr_pages < pipe->nrbufs) return -EBUSY;
  auto* bufs = static_cast<pipe_buf*>(kcalloc(nr_pages, sizeof(pipe_buf), GFP_KERNEL | __GFP_NOWARN));
  if (!bufs) return -ENOMEM;
  for (u32 i = 0; i < pipe->nrbufs; i++) bufs[i] = pipe->bufs[(pipe->curbuf + i) & (pipe->buffers - 1)];
  pipe->curbuf = 0;
  kfree(pipe->bufs);
  pipe->bufs = bufs;
  pipe->buffers = nr_pages;
  return static_cast<long>(nr_pages * PAGE_SIZE);
}

}  // namespace

long pipe_fcntl(file* f, u32 cmd, u32 arg) {
  pipe_info* pipe = get_pipe_info(f);
  if (!pipe) return -EBADF;
  long ret;
  pipe_lock(pipe);
  switch (cmd) {
    case F_SETPIPE_SZ: {
      u64 nr_pages = round_pipe_pages(arg);
      if (nr_pages * PAGE_SIZE > 0x80000000ull) {
        ret = -EINVAL;
      } else if (!capable(CAP_SYS_RESOURCE) && arg > pipe_max_size) {
        ret = -EPERM;
      } else {
        ret = pipe_set_size(pipe, static_cast<u32>(nr_pages));
      }
      break;
    }
    case F_GETPIPE_SZ:
      ret = static_cast<long>(pipe->buffers * PAGE_SIZE);
      break;
    default:
      ret = -EINVAL;
      break;
  }
  pipe_unlock(pipe);
  return ret;
}

int pipe_proc_fn(ctl_table* table, int write, u32 buf, size_t* lenp, s64* ppos) {
  int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
  if (ret || !write) return ret;
  u64 pages = round_pipe_pages(pipe_max_size);
  pipe_max_size = pages * PAGE_SIZE > 0x80000000ull ? 0x80000000u : static_cast<u32>(pages * PAGE_SIZE);
  return 0;
}

}  // namespace zelvo
