// Splice: filling pipes with page references (from the page cache, from
// freshly read pages, from user pages) and draining them into files and
// sockets through actors; and the file-to-file path through the task's
// private splice pipe that sendfile uses.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/pagemap.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>

namespace zelvo {

namespace {

// ---- Buffer operations ---------------------------------------------------------------

void page_cache_pipe_buf_release(pipe_info*, pipe_buf* buf) {
  put_page(buf->page);
  buf->flags &= ~PIPE_BUF_FLAG_LRU;
}

int page_cache_pipe_buf_confirm(pipe_info*, pipe_buf* buf) {
  page* pg = buf->page;
  if (PageUptodate(pg)) return 0;
  lock_page(pg);
  int err = 0;
  if (!pg->mapping) {
    err = -ENODATA;  // truncated
  } else if (!PageUptodate(pg)) {
    err = -EIO;
  }
  unlock_page(pg);
  return err;
}

int page_cache_pipe_buf_steal(pipe_info*, pipe_buf* buf) {
  page* pg = buf->page;
  lock_page(pg);
  address_space* mapping = page_mapping_cache(pg);
  if (mapping) {
    WARN_ON(!PageUptodate(pg));
    wait_on_page_writeback(pg);
    if (page_has_private(pg) && !try_to_release_page(pg, GFP_KERNEL)) {
      unlock_page(pg);
      return 1;
    }
    if (remove_mapping(mapping, pg)) {
      buf->flags |= PIPE_BUF_FLAG_LRU;
      return 0;
    }
  }
  unlock_page(pg);
  return 1;
}

int user_page_pipe_buf_steal(pipe_info* pipe, pipe_buf* buf) {
  if (!(buf->flags & PIPE_BUF_FLAG_GIFT)) return 1;
  buf->flags |= PIPE_BUF_FLAG_LRU;
  return generic_pipe_buf_steal(pipe, buf);
}

const pipe_buf_ops page_cache_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_ops default_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// The 16 descriptor entries a caller keeps on its stack.
struct spd_arrays {
  page* pages[PIPE_DEF_BUFFERS];
  partial_page partial[PIPE_DEF_BUFFERS];
};

void file_accessed(file* f) {
  if (!(f->f_flags & O_NOATIME)) touch_atime(&f->f_path);
}

// Reads the segments in turn through the file's read until one falls
// short or fails.
ssize_t read_segments(file* f, const iovec* vec, u32 n, s64* pos) {
  auto read = f->f_op && f->f_op->read ? f->f_op->read : nullptr;
  if (!read) return -EINVAL;
  ssize_t total = 0;
  for (u32 i = 0; i < n; ++i) {
    ssize_t nr = read(f, vec[i].iov_base, vec[i].iov_len, pos);
    if (nr < 0) return total ? total : nr;
    total += nr;
    if (static_cast<u32>(nr) != vec[i].iov_len) break;
  }
  return total;
}

}  // namespace

const pipe_buf_ops user_page_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// ---- Filling a pipe -------------------------------------------------------------------

void spd_release_page(splice_pipe_desc* spd, u32 i) { put_page(spd->pages[i]); }

int splice_grow_spd(const pipe_info* pipe, splice_pipe_desc* spd) {
  if (pipe->buffers <= PIPE_DEF_BUFFERS) return 0;
  spd->pages = static_cast<page**>(kmalloc(pipe->buffers * sizeof(page*), GFP_KERNEL));
  spd->partial = static_cast<partial_page*>(kmalloc(pipe->buffers * sizeof(partial_page), GFP_KERNEL));
  if (spd->pages && spd->partial) return 0;
  kfree(spd->pages);
  kfree(spd->partial);
  return -ENOMEM;
}

void splice_shrink_spd(splice_pipe_desc* spd) {
  if (spd->nr_pages_max <= PIPE_DEF_BUFFERS) return;
  kfree(spd->pages);
  kfree(spd->partial);
}

void wakeup_pipe_readers(pipe_info* pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLIN | POLLRDNORM);
  kill_fasync(&pipe->fasync_readers, SIGIO, __SI_POLL | POLL_IN);
}

void wakeup_pipe_writers(pipe_info* pipe) {
  wake_up_interruptible_sync_poll(&pipe->wait, POLLOUT | POLLWRNORM);
  kill_fasync(&pipe->fasync_writers, SIGIO, __SI_POLL | POLL_OUT);
}

ssize_t splice_to_pipe(pipe_info* pipe, splice_pipe_desc* spd) {
  u32 spd_pages = static_cast<u32>(spd->nr_pages);
  ssize_t ret = 0;
  bool do_wakeup = false;
  u32 page_nr = 0;
  pipe_lock(pipe);
  for (;;) {
    if (!pipe->readers) {
      send_sig(SIGPIPE, get_current(), 0);
      if (!ret) ret = -EPIPE;
      break;
    }
    if (pipe->nrbufs < pipe->buffers) {
      u32 newbuf = (pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1);
      pipe_buf* buf = pipe->bufs + newbuf;
      buf->page = spd->pages[page_nr];
      buf->offset = spd->partial[page_nr].offset;
      buf->len = spd->partial[page_nr].len;
      buf->private_ = spd->partial[page_nr].private_;
      buf->ops = spd->ops;
      buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
      pipe->nrbufs++;
      page_nr++;
      ret += buf->len;
      if (pipe->inode) do_wakeup = true;
      if (!--spd->nr_pages) break;
      if (pipe->nrbufs < pipe->buffers) continue;
      break;
    }
    if (spd->flags & SPLICE_F_NONBLOCK) {
      if (!ret) ret = -EAGAIN;
      break;
    }
    if (signal_pending(get_current())) {
      if (!ret) ret = -ERESTARTSYS;
      break;
    }
    if (do_wakeup) {
      wakeup_pipe_readers(pipe);
      do_wakeup = false;
    }
    pipe->waiting_writers++;
    pipe_wait(pipe);
    pipe->waiting_writers--;
  }
  pipe_unlock(pipe);
  if (do_wakeup) wakeup_pipe_readers(pipe);
  while (page_nr < spd_pages) spd->spd_release(spd, page_nr++);
  return ret;
}

// ---- Reading files into a pipe ---------------------------------------------------------

namespace {

ssize_t __generic_file_splice_read(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags) {
  address_space* mapping = in->f_mapping;
  u32 loff = static_cast<u32>(*ppos) & (PAGE_SIZE - 1);
  u32 index = static_cast<u32>(*ppos >> PAGE_SHIFT);
  spd_arrays arrays;
  splice_pipe_desc spd = {arrays.pages, arrays.partial, 0, pipe->buffers, flags, &page_cache_pipe_buf_ops,
                          spd_release_page};
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;
  u32 nr_pages = static_cast<u32>((len + loff + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (nr_pages > spd.nr_pages_max) nr_pages = spd.nr_pages_max;
  int error = 0;
  u32 filled = 0;
  // The pages, read where they are not up to date.
  for (; filled < nr_pages; ++filled) {
    page* pg = find_get_page(mapping, index + filled);
    if (!pg || !PageUptodate(pg)) {
      if (pg) put_page(pg);
      pg = read_mapping_page(mapping, index + filled, in);
      if (IS_ERR(pg)) {
        error = static_cast<int>(PTR_ERR(pg));
        break;
      }
    }
    spd.pages[filled] = pg;
  }
  u32 used = 0;
  for (; used < filled && len; ++used) {
    u32 this_len = static_cast<u32>(len < PAGE_SIZE - loff ? len : PAGE_SIZE - loff);
    s64 isize = i_size_read(mapping->host);
    u32 end_index = static_cast<u32>((isize - 1) >> PAGE_SHIFT);
    if (!isize || index + used > end_index) break;
    bool last = false;
    if (index + used == end_index) {
      u32 plen = static_cast<u32>(((isize - 1) & (PAGE_SIZE - 1)) + 1);
      if (plen <= loff) break;
      if (this_len > plen - loff) this_len = plen - loff;
      last = true;
    }
    spd.partial[used].offset = loff;
    spd.partial[used].len = this_len;
    spd.partial[used].private_ = 0;
    len -= this_len;
    loff = 0;
    if (last) {
      ++used;
      break;
    }
  }
  for (u32 i = used; i < filled; ++i) put_page(spd.pages[i]);
  in->f_ra.prev_pos = static_cast<s64>(index + used) << PAGE_SHIFT;
  spd.nr_pages = static_cast<int>(used);
  ssize_t ret = used ? splice_to_pipe(pipe, &spd) : error;
  splice_shrink_spd(&spd);
  return ret;
}

}  // namespace

ssize_t generic_file_splice_read(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags) {
  s64 isize = i_size_read(in->f_mapping->host);
  if (*ppos >= isize) return 0;
  if (static_cast<s64>(len) > isize - *ppos) len = static_cast<size_t>(isize - *ppos);
  ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
  if (ret > 0) {
    *ppos += ret;
    file_accessed(in);
  }
  return ret;
}

ssize_t default_file_splice_read(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags) {
  spd_arrays arrays;
  splice_pipe_desc spd = {arrays.pages, arrays.partial, 0, pipe->buffers, flags, &default_pipe_buf_ops,
                          spd_release_page};
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;
  iovec iov_stack[PIPE_DEF_BUFFERS];
  iovec* vec = iov_stack;
  if (spd.nr_pages_max > PIPE_DEF_BUFFERS) {
    vec = static_cast<iovec*>(kmalloc(spd.nr_pages_max * sizeof(iovec), GFP_KERNEL));
    if (!vec) {
      splice_shrink_spd(&spd);
      return -ENOMEM;
    }
  }
  u32 offset = static_cast<u32>(*ppos) & (PAGE_SIZE - 1);
  u32 nr_pages = static_cast<u32>((len + offset + PAGE_SIZE - 1) >> PAGE_SHIFT);
  if (nr_pages > spd.nr_pages_max) nr_pages = spd.nr_pages_max;
  ssize_t res = 0;
  u32 i = 0;
  for (; i < nr_pages && i < spd.nr_pages_max && len; ++i) {
    page* pg = alloc_page(GFP_USER);
    if (!pg) {
      res = -ENOMEM;
      break;
    }
    u32 this_len = static_cast<u32>(len < PAGE_SIZE - offset ? len : PAGE_SIZE - offset);
    vec[i].iov_base = __user_copy_kaddr(page_address(pg));
    vec[i].iov_len = this_len;
    spd.pages[i] = pg;
    len -= this_len;
    offset = 0;
  }
  spd.nr_pages = static_cast<int>(i);
  if (!res) {
    u32 old_fs = get_fs();
    set_fs(KERNEL_DS);
    s64 pos = *ppos;
    res = read_segments(in, vec, i, &pos);
    set_fs(old_fs);
  }
  ssize_t ret = res;
  if (res > 0) {
    u32 left = static_cast<u32>(res);
    u32 kept = 0;
    for (u32 j = 0; j < i; ++j) {
      u32 this_len = vec[j].iov_len < left ? vec[j].iov_len : left;
      if (!this_len) {
        put_page(spd.pages[j]);
        continue;
      }
      spd.pages[kept] = spd.pages[j];
      spd.partial[kept].offset = 0;
      spd.partial[kept].len = this_len;
      spd.partial[kept].private_ = 0;
      left -= this_len;
      ++kept;
    }
    spd.nr_pages = static_cast<int>(kept);
    ret = splice_to_pipe(pipe, &spd);
    if (ret > 0) *ppos += ret;
  } else {
    for (u32 j = 0; j < i; ++j) put_page(spd.pages[j]);
  }
  if (vec != iov_stack) kfree(vec);
  splice_shrink_spd(&spd);
  return ret;
}

// ---- Draining a pipe ---------------------------------------------------------------------

void splice_from_pipe_begin(splice_desc* sd) {
  sd->num_spliced = 0;
  sd->need_wakeup = false;
}

int splice_from_pipe_next(pipe_info* pipe, splice_desc* sd) {
  while (!pipe->nrbufs) {
    if (!pipe->writers) return 0;
    if (!pipe->waiting_writers && sd->num_spliced) return 0;
    if (sd->flags & SPLICE_F_NONBLOCK) return -EAGAIN;
    if (signal_pending(get_current())) return -ERESTARTSYS;
    if (sd->need_wakeup) {
      wakeup_pipe_writers(pipe);
      sd->need_wakeup = false;
    }
    pipe_wait(pipe);
  }
  return 1;
}

int splice_from_pipe_feed(pipe_info* pipe, splice_desc* sd, splice_actor actor) {
  while (pipe->nrbufs) {
    pipe_buf* buf = pipe->bufs + pipe->curbuf;
    const pipe_buf_ops* ops = buf->ops;
    sd->len = buf->len < sd->total_len ? buf->len : sd->total_len;
    int ret = ops->confirm(pipe, buf);
    if (ret) return ret == -ENODATA ? 0 : ret;
    ret = actor(pipe, buf, sd);
    if (ret <= 0) return ret;
    buf->offset += static_cast<u32>(ret);
    buf->len -= static_cast<u32>(ret);
    sd->num_spliced += static_cast<u32>(ret);
    sd->len -= static_cast<u32>(ret);
    sd->pos += ret;
    sd->total_len -= static_cast<u32>(ret);
    if (!buf->len) {
      buf->ops = nullptr;
      ops->release(pipe, buf);
      pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
      pipe->nrbufs--;
      if (pipe->inode) sd->need_wakeup = true;
    }
    if (!sd->total_len) return 0;
  }
  return 1;
}

void splice_from_pipe_end(pipe_info* pipe, splice_desc* sd) {
  if (sd->need_wakeup) wakeup_pipe_writers(pipe);
}

ssize_t __splice_from_pipe(pipe_info* pipe, splice_desc* sd, splice_actor actor) {
  splice_from_pipe_begin(sd);
  int ret;
  do {
    ret = splice_from_pipe_next(pipe, sd);
    if (ret > 0) ret = splice_from_pipe_feed(pipe, sd, actor);
  } while (ret > 0);
  splice_from_pipe_end(pipe, sd);
  return sd->num_spliced ? static_cast<ssize_t>(sd->num_spliced) : ret;
}

ssize_t splice_from_pipe(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags, splice_actor actor) {
  splice_desc sd = {};
  sd.total_len = static_cast<u32>(len);
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  pipe_lock(pipe);
  ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
  pipe_unlock(pipe);
  return ret;
}

// ---- Actors ----------------------------------------------------------------------------

int pipe_to_file(pipe_info* pipe, pipe_buf* buf, splice_desc* sd) {
  file* out = sd->u.file;
  address_space* mapping = out->f_mapping;
  u32 offset = static_cast<u32>(sd->pos) & (PAGE_SIZE - 1);
  u32 this_len = sd->len < PAGE_SIZE - offset ? sd->len : PAGE_SIZE - offset;
  page* pg;
  void* fsdata;
  int ret = pagecache_write_begin(out, mapping, sd->pos, this_len, AOP_FLAG_UNINTERRUPTIBLE, &pg, &fsdata);
  if (ret) return ret;
  if (buf->page != pg) {
    char* src = static_cast<char*>(buf->ops->map(pipe, buf, 1));
    memcpy(static_cast<char*>(page_address(pg)) + offset, src + buf->offset, this_len);
    flush_dcache_page(pg);
    buf->ops->unmap(pipe, buf, src);
  }
  return pagecache_write_end(out, mapping, sd->pos, this_len, this_len, pg, fsdata);
}

int pipe_to_sendpage(pipe_info* pipe, pipe_buf* buf, splice_desc* sd) {
  file* out = sd->u.file;
  if (!out->f_op || !out->f_op->sendpage) return -EINVAL;
  int more = (sd->flags & SPLICE_F_MORE) ? 0x8000 : 0;
  if (sd->len < sd->total_len && pipe->nrbufs > 1) more |= 0x20000;
  s64 pos = sd->pos;
  return static_cast<int>(out->f_op->sendpage(out, buf->page, static_cast<int>(buf->offset), sd->len, &pos, more));
}

namespace {

int write_pipe_buf(pipe_info* pipe, pipe_buf* buf, splice_desc* sd) {
  char* data = static_cast<char*>(buf->ops->map(pipe, buf, 0));
  s64 tmp = sd->pos;
  ssize_t ret = __kernel_write(sd->u.file, data + buf->offset, sd->len, &tmp);
  buf->ops->unmap(pipe, buf, data);
  return static_cast<int>(ret);
}

}  // namespace

// ---- Writing a pipe into files -----------------------------------------------------------

ssize_t generic_file_splice_write(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags) {
  address_space* mapping = out->f_mapping;
  inode* inode = mapping->host;
  splice_desc sd = {};
  sd.total_len = static_cast<u32>(len);
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.file = out;
  sb_start_write(inode->i_sb);
  pipe_lock(pipe);
  splice_from_pipe_begin(&sd);
  ssize_t ret;
  do {
    ret = splice_from_pipe_next(pipe, &sd);
    if (ret <= 0) break;
    mutex_lock(&inode->i_mutex);
    ret = file_remove_suid(out);
    if (!ret) {
      ret = file_update_time(out);
      if (!ret) ret = splice_from_pipe_feed(pipe, &sd, pipe_to_file);
    }
    mutex_unlock(&inode->i_mutex);
  } while (ret > 0);
  splice_from_pipe_end(pipe, &sd);
  pipe_unlock(pipe);
  if (sd.num_spliced) ret = sd.num_spliced;
  if (ret > 0) {
    int err = generic_write_sync(out, *ppos, ret);
    if (err) {
      ret = err;
    } else {
      *ppos += ret;
    }
    balance_dirty_pages_ratelimited(mapping);
  }
  sb_end_write(inode->i_sb);
  return ret;
}

ssize_t generic_splice_sendpage(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags) {
  return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

ssize_t default_file_splice_write(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags) {
  ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
  if (ret > 0) *ppos += ret;
  return ret;
}

long do_splice_from(pipe_info* pipe, file* out, s64* ppos, size_t len, u32 flags) {
  if (!(out->f_mode & FM_WRITE)) return -EBADF;
  if (out->f_flags & O_APPEND) return -EINVAL;
  int ret = rw_verify_area(WRITE, out, ppos, len);
  if (ret < 0) return ret;
  auto splice_write = out->f_op && out->f_op->splice_write ? out->f_op->splice_write : default_file_splice_write;
  return splice_write(pipe, out, ppos, static_cast<size_t>(ret), flags);
}

long do_splice_to(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags) {
  if (!(in->f_mode & FM_READ)) return -EBADF;
  int ret = rw_verify_area(READ, in, ppos, len);
  if (ret < 0) return ret;
  auto splice_read = in->f_op && in->f_op->splice_read ? in->f_op->splice_read : default_file_splice_read;
  return splice_read(in, ppos, pipe, static_cast<size_t>(ret), flags);
}

// ---- File to file ----------------------------------------------------------------------

ssize_t splice_direct_to_actor(file* in, splice_desc* sd, splice_direct_actor actor) {
  inode* i = file_inode(in);
  if (!S_ISREG(i->i_mode) && !S_ISBLK(i->i_mode)) return -EINVAL;
  task_struct* tsk = get_current();
  pipe_info* pipe = tsk->splice_pipe;
  if (!pipe) {
    pipe = alloc_pipe_info(nullptr);
    if (!pipe) return -ENOMEM;
    // A private pipe: one reader, and no inode, so no locking.
    pipe->readers = 1;
    tsk->splice_pipe = pipe;
  }
  ssize_t ret = 0;
  size_t bytes = 0;
  size_t len = sd->total_len;
  u32 flags = sd->flags;
  sd->flags &= ~SPLICE_F_NONBLOCK;
  bool early = false;
  while (len) {
    s64 pos = sd->pos;
    s64 prev_pos = pos;
    ret = do_splice_to(in, &pos, pipe, len, flags);
    if (ret <= 0) {
      early = true;
      break;
    }
    size_t read_len = static_cast<size_t>(ret);
    sd->total_len = static_cast<u32>(read_len);
    ret = actor(pipe, sd);
    if (ret <= 0) {
      sd->pos = prev_pos;
      early = true;
      break;
    }
    bytes += static_cast<size_t>(ret);
    len -= static_cast<size_t>(ret);
    sd->pos = pos;
    if (static_cast<size_t>(ret) < read_len) {
      sd->pos = prev_pos + ret;
      early = true;
      break;
    }
  }
  if (early) {
    // What is left in the pipe is let go.
    for (u32 i = 0; i < pipe->buffers; ++i) {
      pipe_buf* buf = pipe->bufs + i;
      if (buf->ops) {
        const pipe_buf_ops* ops = buf->ops;
        buf->ops = nullptr;
        ops->release(pipe, buf);
      }
    }
  }
  pipe->nrbufs = pipe->curbuf = 0;
  file_accessed(in);
  return bytes ? static_cast<ssize_t>(bytes) : ret;
}

namespace {

int direct_splice_actor(pipe_info* pipe, splice_desc* sd) {
  file* out = static_cast<file*>(sd->u.data);
  return static_cast<int>(do_splice_from(pipe, out, &out->f_pos, sd->total_len, sd->flags));
}

}  // namespace

long do_splice_direct(file* in, s64* ppos, file* out, size_t len, u32 flags) {
  splice_desc sd = {};
  sd.len = 0;
  sd.total_len = static_cast<u32>(len);
  sd.flags = flags;
  sd.pos = *ppos;
  sd.u.data = out;
  ssize_t ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
  if (ret > 0) *ppos = sd.pos;
  return ret;
}

ssize_t kernel_write(file* f, const char* buf, size_t count, s64 pos) {
  u32 old_fs = get_fs();
  set_fs(KERNEL_DS);
  ssize_t res = vfs_write(f, __user_copy_kaddr(buf), count, &pos);
  set_fs(old_fs);
  return res;
}

}  // namespace zelvo
