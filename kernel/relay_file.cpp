// The files of relay buffers: read, poll, mmap and splice of one CPU's
// buffer, with the read-side bookkeeping of consumed sub-buffers.
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/mutex.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/splice.h>

#include "relay_internal.h"

namespace zelvo {

namespace {

// Bytes of the buffer that sub-buffers cover (alloc_size may be larger,
// rounded up to whole pages).
size_t data_size(const rchan* chan) { return chan->subbuf_size * chan->n_subbufs; }

bool stopped(const rchan_buf* buf) { return buf->offset == buf->chan->subbuf_size + 1; }

// Releases read bytes of the current read sub-buffer, and the sub-buffer
// itself once everything but its padding is read.
void relay_file_read_consume(rchan_buf* buf, size_t read_pos, size_t bytes_consumed) {
  rchan* chan = buf->chan;
  size_t subbuf_size = chan->subbuf_size;
  if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed) return;
  if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
    relay_subbufs_consumed(chan, buf->cpu, 1);
    buf->bytes_consumed = 0;
  }
  buf->bytes_consumed += bytes_consumed;
  size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % chan->n_subbufs;
  if (buf->bytes_consumed + buf->padding[read_subbuf] >= subbuf_size) {
    // The writer's sub-buffer, filled to the end and not yet switched, is
    // released by the switch that completes it.
    if (read_subbuf == buf->subbufs_produced % chan->n_subbufs && buf->offset == subbuf_size) return;
    relay_subbufs_consumed(chan, buf->cpu, 1);
    buf->bytes_consumed = 0;
  }
}

bool relay_file_read_avail(rchan_buf* buf, size_t read_pos) {
  rchan* chan = buf->chan;
  size_t subbuf_size = chan->subbuf_size;
  size_t n_subbufs = chan->n_subbufs;
  size_t produced = buf->subbufs_produced;
  relay_file_read_consume(buf, read_pos, 0);
  size_t consumed = buf->subbufs_consumed;
  if (stopped(buf)) return produced != consumed;
  if (produced - consumed >= n_subbufs) {
    // The writer lapped the reader: skip to the oldest intact sub-buffer.
    consumed = produced - n_subbufs + 1;
    buf->subbufs_consumed = consumed;
    buf->bytes_consumed = 0;
  }
  size_t write_pos = (produced % n_subbufs) * subbuf_size + buf->offset;
  size_t read_from = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
  if (read_from > write_pos) write_pos += n_subbufs * subbuf_size;
  if (read_from == write_pos) return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
  return true;
}

// Where a read from read_pos starts: past the padding of its sub-buffer.
size_t relay_file_read_start_pos(size_t read_pos, const rchan_buf* buf) {
  const rchan* chan = buf->chan;
  size_t subbuf_size = chan->subbuf_size;
  size_t n_subbufs = chan->n_subbufs;
  if (!read_pos) read_pos = (buf->subbufs_consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
  size_t read_subbuf = read_pos / subbuf_size;
  size_t padding_end = (read_subbuf + 1) * subbuf_size;
  size_t padding_start = padding_end - buf->padding[read_subbuf];
  if (read_pos >= padding_start && read_pos < padding_end) {
    read_subbuf = (read_subbuf + 1) % n_subbufs;
    read_pos = read_subbuf * subbuf_size;
  }
  return read_pos;
}

// Bytes readable from read_pos up to the padding or the write position.
size_t relay_file_read_subbuf_avail(size_t read_pos, const rchan_buf* buf) {
  size_t subbuf_size = buf->chan->subbuf_size;
  size_t read_subbuf = read_pos / subbuf_size;
  size_t read_offset = read_pos % subbuf_size;
  size_t padding = buf->padding[read_subbuf];
  size_t write_subbuf = static_cast<size_t>(static_cast<char*>(buf->data) - static_cast<char*>(buf->start)) /
                        subbuf_size;
  if (read_subbuf == write_subbuf) {
    size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
    return read_offset + padding < write_offset ? write_offset - (read_offset + padding) : 0;
  }
  return subbuf_size - padding - read_offset;
}

// The file position after reading count bytes from read_pos: a read that
// reached the padding continues at the next sub-buffer.
size_t relay_file_read_end_pos(const rchan_buf* buf, size_t read_pos, size_t count) {
  size_t subbuf_size = buf->chan->subbuf_size;
  size_t read_subbuf = read_pos / subbuf_size;
  size_t end_pos = read_pos + count;
  if (read_pos % subbuf_size + count + buf->padding[read_subbuf] == subbuf_size)
    end_pos = (read_subbuf + 1) * subbuf_size;
  return end_pos >= data_size(buf->chan) ? 0 : end_pos;
}

// Copies buffer bytes to the user through the pages' direct addresses,
// page by page, rather than through the buffer's mapped range: user
// copies then never depend on mapped kernel addresses. Non-zero on fault.
u32 copy_buf_to_user(const rchan_buf* buf, u32 ubuf, size_t from, size_t count) {
  while (count) {
    size_t in_page = from & (PAGE_SIZE - 1);
    size_t chunk = PAGE_SIZE - in_page < count ? PAGE_SIZE - in_page : count;
    const char* src = static_cast<const char*>(page_address(buf->page_array[from >> PAGE_SHIFT])) + in_page;
    if (copy_to_user(ubuf, src, static_cast<u32>(chunk))) return 1;
    ubuf += static_cast<u32>(chunk);
    from += chunk;
    count -= chunk;
  }
  return 0;
}

int relay_file_open(inode* inode, file* filp) {
  auto* buf = static_cast<rchan_buf*>(inode->i_private);
  kref_get(&buf->kref);
  filp->private_data = buf;
  return nonseekable_open(inode, filp);
}

int relay_file_release(inode*, file* filp) {
  relay_buf_put(static_cast<rchan_buf*>(filp->private_data));
  return 0;
}

ssize_t relay_file_read(file* filp, u32 ubuf, size_t count, s64* ppos) {
  if (!count) return 0;
  auto* buf = static_cast<rchan_buf*>(filp->private_data);
  inode* ino = file_inode(filp);
  size_t copied = 0;
  ssize_t err = 0;
  mutex_lock(&ino->i_mutex);
  do {
    // The position is only ever set here, but keep a stray one inside the
    // buffer's sub-buffers.
    size_t pos = static_cast<size_t>(static_cast<u64>(*ppos) % data_size(buf->chan));
    if (!relay_file_read_avail(buf, pos)) break;
    size_t read_start = relay_file_read_start_pos(pos, buf);
    size_t avail = relay_file_read_subbuf_avail(read_start, buf);
    if (!avail) break;
    if (avail > count) avail = count;
    if (copy_buf_to_user(buf, ubuf, read_start, avail)) {
      err = -EFAULT;
      break;
    }
    copied += avail;
    ubuf += static_cast<u32>(avail);
    count -= avail;
    relay_file_read_consume(buf, read_start, avail);
    *ppos = static_cast<s64>(relay_file_read_end_pos(buf, read_start, avail));
  } while (count);
  mutex_unlock(&ino->i_mutex);
  return copied ? static_cast<ssize_t>(copied) : err;
}

u32 relay_file_poll(file* filp, poll_table* wait) {
  auto* buf = static_cast<rchan_buf*>(filp->private_data);
  if (buf->finalized) return POLLERR;
  u32 mask = 0;
  if (filp->f_mode & FM_READ) {
    poll_wait(filp, &buf->read_wait, wait);
    if (buf->subbufs_produced != buf->subbufs_consumed) mask |= POLLIN | POLLRDNORM;
  }
  return mask;
}

// Mapped buffers: the pages behind the buffer, found on fault.
int relay_buf_fault(vm_area_struct* vma, vm_fault* vmf) {
  auto* buf = static_cast<rchan_buf*>(vma->vm_private_data);
  if (!buf) return VM_FAULT_OOM;
  page* pg = vmf->pgoff < buf->page_count ? buf->page_array[vmf->pgoff] : nullptr;
  if (!pg) return VM_FAULT_SIGBUS;
  get_page(pg);
  vmf->page = pg;
  return 0;
}

void relay_file_mmap_close(vm_area_struct* vma) {
  auto* buf = static_cast<rchan_buf*>(vma->vm_private_data);
  buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

const vm_operations_struct relay_file_mmap_ops = {
    .open = nullptr,
    .close = relay_file_mmap_close,
    .fault = relay_buf_fault,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .remap_pages = nullptr,
};

int relay_file_mmap(file* filp, vm_area_struct* vma) {
  auto* buf = static_cast<rchan_buf*>(filp->private_data);
  if (!buf) return -EBADF;
  if (vma->vm_end - vma->vm_start != buf->chan->alloc_size) return -EINVAL;
  vma->vm_ops = &relay_file_mmap_ops;
  vma->vm_flags |= VM_DONTEXPAND;
  vma->vm_private_data = buf;
  buf->chan->cb->buf_mapped(buf, filp);
  return 0;
}

// A pipe let go of a spliced piece: its bytes (with padding) are read. A
// page whose buffer is gone meanwhile has no owner left to account to.
void relay_pipe_buf_release(pipe_info* pipe, pipe_buf* pbuf) {
  auto* buf = reinterpret_cast<rchan_buf*>(static_cast<unsigned long>(page_private(pbuf->page)));
  if (buf) relay_consume_bytes(buf, pbuf->private_);
  generic_pipe_buf_release(pipe, pbuf);
}

const pipe_buf_ops relay_pipe_buf_ops = {
    .can_merge = 0,
    .map = generic_pipe_buf_map,
    .unmap = generic_pipe_buf_unmap,
    .confirm = generic_pipe_buf_confirm,
    .release = relay_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

// Hands the pages of at most one sub-buffer from position ppos to the pipe;
// the bytes spliced, plus the padding when the sub-buffer's data ended
// there; *nonpad_ret gets the bytes without padding.
ssize_t subbuf_splice_actor(file* in, const s64* ppos, pipe_info* pipe, size_t len, u32 flags, ssize_t* nonpad_ret) {
  auto* rbuf = static_cast<rchan_buf*>(in->private_data);
  rchan* chan = rbuf->chan;
  size_t subbuf_size = chan->subbuf_size;
  if (rbuf->subbufs_produced == rbuf->subbufs_consumed) return 0;
  page* pages[PIPE_DEF_BUFFERS];
  partial_page partial[PIPE_DEF_BUFFERS];
  splice_pipe_desc spd = {pages, partial, 0, PIPE_DEF_BUFFERS, flags, &relay_pipe_buf_ops, spd_release_page};
  if (splice_grow_spd(pipe, &spd)) return -ENOMEM;

  // Positions past the sub-buffers (alloc_size is page-rounded) wrap, so
  // that no padding entry beyond the last sub-buffer is looked at.
  size_t read_start = static_cast<size_t>(static_cast<u64>(*ppos) % data_size(chan));
  size_t read_subbuf = read_start / subbuf_size;
  size_t padding = rbuf->padding[read_subbuf];
  size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
  u32 subbuf_pages = rbuf->page_count;
  u32 pidx = static_cast<u32>(read_start / PAGE_SIZE) % subbuf_pages;
  u32 poff = static_cast<u32>(read_start & (PAGE_SIZE - 1));
  u32 nr_pages = subbuf_pages < spd.nr_pages_max ? subbuf_pages : spd.nr_pages_max;
  size_t rest = subbuf_size - read_start % subbuf_size;
  if (len > rest) len = rest;

  size_t total_len = 0;
  while (static_cast<u32>(spd.nr_pages) < nr_pages && len) {
    size_t cur_pos = read_start + total_len;
    size_t this_len = len < PAGE_SIZE - poff ? len : PAGE_SIZE - poff;
    size_t private_len = this_len;
    size_t this_end = cur_pos + this_len;
    bool at_padding = this_end >= nonpad_end;
    if (at_padding) {
      this_len = nonpad_end - cur_pos;
      private_len = this_len + padding;
    }
    get_page(rbuf->page_array[pidx]);
    spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
    spd.partial[spd.nr_pages] = {poff, static_cast<u32>(this_len), private_len};
    spd.nr_pages++;
    len -= this_len;
    total_len += this_len;
    poff = 0;
    pidx = (pidx + 1) % subbuf_pages;
    if (at_padding) break;
  }
  ssize_t ret = 0;
  if (spd.nr_pages) {
    ret = *nonpad_ret = splice_to_pipe(pipe, &spd);
    if (ret >= 0 && static_cast<size_t>(ret) >= total_len && read_start + static_cast<size_t>(ret) == nonpad_end)
      ret += static_cast<ssize_t>(padding);
  }
  splice_shrink_spd(&spd);
  return ret;
}

ssize_t relay_file_splice_read(file* in, s64* ppos, pipe_info* pipe, size_t len, u32 flags) {
  ssize_t ret = 0;
  ssize_t spliced = 0;
  ssize_t nonpad_ret = 0;
  while (len && !spliced) {
    ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
    if (ret < 0) break;
    if (!ret) {
      if (flags & SPLICE_F_NONBLOCK) ret = -EAGAIN;
      break;
    }
    *ppos += ret;
    len = static_cast<size_t>(ret) > len ? 0 : len - static_cast<size_t>(ret);
    spliced += nonpad_ret;
    nonpad_ret = 0;
  }
  return spliced ? spliced : ret;
}

}  // namespace

void relay_consume_bytes(rchan_buf* buf, size_t bytes_consumed) {
  size_t subbuf_size = buf->chan->subbuf_size;
  buf->bytes_consumed += bytes_consumed;
  if (buf->bytes_consumed >= subbuf_size) {
    relay_subbufs_consumed(buf->chan, buf->cpu, 1);
    buf->bytes_consumed %= subbuf_size;
  }
}

const file_operations relay_file_operations = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = relay_file_read,
    .write = nullptr,
    .aio_read = nullptr,
    .aio_write = nullptr,
    .readdir = nullptr,
    .poll = relay_file_poll,
    .unlocked_ioctl = nullptr,
    .compat_ioctl = nullptr,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .flush = nullptr,
    .release = relay_file_release,
    .fsync = nullptr,
    .aio_fsync = nullptr,
    .fasync = nullptr,
    .lock = nullptr,
    .sendpage = nullptr,
    .get_unmapped_area = nullptr,
    .check_flags = nullptr,
    .flock = nullptr,
    .splice_write = nullptr,
    .splice_read = relay_file_splice_read,
    .setlease = nullptr,
    .fallocate = nullptr,
    .show_fdinfo = nullptr,
};

}  // namespace zelvo
