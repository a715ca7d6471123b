// The FUSE device: requests queue on the connection, the daemon reads them
// from /dev/fuse and writes its replies back; the callers wait for them.
#include <asm/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/miscdevice.h>
#include <zelvo/mm.h>
#include <zelvo/poll.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/signal_types.h>
#include <zelvo/splice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "fuse_i.h"

namespace zelvo {

namespace {

kmem_cache* fuse_req_cachep;

inline constexpr u32 FUSE_INT_REQ_SIZE = sizeof(fuse_in_header) + sizeof(fuse_interrupt_in);
inline constexpr u32 FUSE_FORGET_REQ_SIZE = sizeof(fuse_in_header) + sizeof(fuse_forget_in);
inline constexpr u32 FUSE_BATCH_FORGET_SIZE = sizeof(fuse_in_header) + sizeof(fuse_batch_forget_in);

void fuse_request_init(fuse_req* req, page** pages, fuse_page_desc* page_descs, u32 npages) {
  memset(req, 0, sizeof *req);
  memset(pages, 0, sizeof *pages * npages);
  memset(page_descs, 0, sizeof *page_descs * npages);
  req->pages = pages;
  req->page_descs = page_descs;
  req->max_pages = npages;
  INIT_LIST_HEAD(&req->list);
  INIT_LIST_HEAD(&req->intr_entry);
  INIT_LIST_HEAD(&req->writepages_entry);
  init_waitqueue_head(&req->waitq);
  atomic_set(&req->count, 1);
  req->state = FUSE_REQ_INIT;
}

void __fuse_get_request(fuse_req* req) { atomic_inc(&req->count); }

// Drops a reference that cannot be the last.
void __fuse_put_request(fuse_req* req) { atomic_dec_return(&req->count); }

u64 fuse_get_unique(fuse_conn* fc) {
  fc->reqctr++;
  if (fc->reqctr == 0) fc->reqctr = 1;  // 0 marks a notification
  return fc->reqctr;
}

bool forget_pending(fuse_conn* fc) { return fc->forget_list_head.next != nullptr; }

bool request_pending(fuse_conn* fc) {
  return !list_empty(&fc->pending) || !list_empty(&fc->interrupts) || forget_pending(fc);
}

void wake_readers(fuse_conn* fc) {
  wake_up(&fc->waitq);
  kill_fasync(&fc->fasync, SIGIO, __SI_POLL | POLL_IN);
}

u32 len_args(u32 numargs, const fuse_arg* args) {
  u32 n = 0;
  for (u32 i = 0; i < numargs; ++i) n += args[i].size;
  return n;
}

// Caller holds fc->lock.
void queue_request(fuse_conn* fc, fuse_req* req) {
  req->in.h.len = static_cast<u32>(sizeof(fuse_in_header)) + len_args(req->in.numargs, req->in.args);
  list_add_tail(&req->list, &fc->pending);
  req->state = FUSE_REQ_PENDING;
  if (!req->waiting) {
    req->waiting = true;
    atomic_inc(&fc->num_waiting);
  }
  wake_readers(fc);
}

void queue_interrupt(fuse_conn* fc, fuse_req* req) {
  list_add_tail(&req->intr_entry, &fc->interrupts);
  wake_readers(fc);
}

void flush_bg_queue(fuse_conn* fc) {
  while (fc->active_background < fc->max_background && !list_empty(&fc->bg_queue)) {
    auto* req = list_entry(fc->bg_queue.next, fuse_req, list);
    list_del(&req->list);
    fc->active_background++;
    req->in.h.unique = fuse_get_unique(fc);
    queue_request(fc, req);
  }
}

// Ends a request: entered with fc->lock held, leaves it released.
void request_end(fuse_conn* fc, fuse_req* req) {
  void (*end)(fuse_conn*, fuse_req*) = req->end;
  req->end = nullptr;
  list_del_init(&req->list);
  list_del_init(&req->intr_entry);
  req->state = FUSE_REQ_FINISHED;
  if (req->background) {
    if (fc->num_background == fc->max_background) {
      fc->blocked = 0;
      wake_up_all(&fc->blocked_waitq);
    }
    if (fc->num_background == fc->congestion_threshold && fc->connected && fc->bdi_initialized) {
      clear_bdi_congested(&fc->bdi, BLK_RW_SYNC);
      clear_bdi_congested(&fc->bdi, BLK_RW_ASYNC);
    }
    fc->num_background--;
    fc->active_background--;
    flush_bg_queue(fc);
  }
  spin_unlock(&fc->lock);
  wake_up(&req->waitq);
  if (end) end(fc, req);
  fuse_put_request(fc, req);
}

// Sleeps on q (dropping fc->lock) until cond holds or, in the given state,
// a signal is pending; returns with the lock held again.
template <typename Cond> void wait_locked(fuse_conn* fc, waitqueue_head* q, long state, Cond cond) {
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  add_wait_queue(q, &wait);
  for (;;) {
    set_current_state(state);
    if (cond() || signal_pending_state(state, get_current())) break;
    spin_unlock(&fc->lock);
    schedule();
    spin_lock(&fc->lock);
  }
  __set_current_state(TASK_RUNNING);
  remove_wait_queue(q, &wait);
}

void wait_answer_interruptible(fuse_conn* fc, fuse_req* req, long state) {
  wait_locked(fc, &req->waitq, state, [req] { return req->state == FUSE_REQ_FINISHED; });
}

// Caller holds fc->lock; so does the return.
void request_wait_answer(fuse_conn* fc, fuse_req* req) {
  if (!fc->no_interrupt) {
    wait_answer_interruptible(fc, req, TASK_INTERRUPTIBLE);
    if (req->state == FUSE_REQ_FINISHED) goto finished;
    // Tell the daemon the caller gave up, once it has the request.
    req->interrupted = true;
    if (req->state == FUSE_REQ_SENT) queue_interrupt(fc, req);
  }
  if (!req->force) {
    // Only a fatal signal ends this wait.
    wait_answer_interruptible(fc, req, TASK_KILLABLE);
    if (req->state == FUSE_REQ_FINISHED) goto finished;
    if (req->state == FUSE_REQ_PENDING) {
      // The daemon never saw it: take it back.
      list_del_init(&req->list);
      __fuse_put_request(req);
      req->out.h.error = -EINTR;
      return;
    }
  }
  wait_answer_interruptible(fc, req, TASK_UNINTERRUPTIBLE);
finished:
  if (!req->aborted) return;
  // Someone may still be copying into the buffers of an aborted request.
  wait_locked(fc, &req->waitq, TASK_UNINTERRUPTIBLE, [req] { return !req->locked; });
}

// Copies a message to the reader: header then arguments.
int copy_in_args(fuse_copy_state* cs, fuse_req* req) {
  fuse_in* in = &req->in;
  int err = fuse_copy_one(cs, &in->h, sizeof in->h);
  for (u32 i = 0; !err && i < in->numargs; ++i) {
    if (req->in_pages && i == in->numargs - 1) return fuse_copy_pages(cs, req, in->args[i].size);
    err = fuse_copy_one(cs, in->args[i].value, in->args[i].size);
  }
  return err;
}

// The INTERRUPT message for the first queued interrupt (releases the lock).
ssize_t fuse_read_interrupt(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes, fuse_req* req) {
  list_del_init(&req->intr_entry);
  req->intr_unique = fuse_get_unique(fc);
  struct {
    fuse_in_header h;
    fuse_interrupt_in arg;
  } msg = {};
  msg.h.len = FUSE_INT_REQ_SIZE;
  msg.h.opcode = FUSE_INTERRUPT;
  msg.h.unique = req->intr_unique;
  msg.arg.unique = req->in.h.unique;
  spin_unlock(&fc->lock);
  if (nbytes < FUSE_INT_REQ_SIZE) return -EINVAL;
  int err = fuse_copy_one(cs, &msg, sizeof msg);
  return err ? err : FUSE_INT_REQ_SIZE;
}

fuse_forget_link* dequeue_forget(fuse_conn* fc, u32 max, u32* countp) {
  fuse_forget_link* head = fc->forget_list_head.next;
  fuse_forget_link** newhead = &head;
  u32 count = 0;
  for (; *newhead && count < max; ++count) newhead = &(*newhead)->next;
  fc->forget_list_head.next = *newhead;
  *newhead = nullptr;
  if (!fc->forget_list_head.next) fc->forget_list_tail = &fc->forget_list_head;
  if (countp) *countp = count;
  return head;
}

ssize_t fuse_read_single_forget(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes) {
  fuse_forget_link* forget = dequeue_forget(fc, 1, nullptr);
  struct {
    fuse_in_header h;
    fuse_forget_in arg;
  } msg = {};
  msg.h.len = FUSE_FORGET_REQ_SIZE;
  msg.h.opcode = FUSE_FORGET;
  msg.h.unique = fuse_get_unique(fc);
  msg.h.nodeid = forget->forget_one.nodeid;
  msg.arg.nlookup = forget->forget_one.nlookup;
  spin_unlock(&fc->lock);
  kfree(forget);
  if (nbytes < FUSE_FORGET_REQ_SIZE) return -EINVAL;
  int err = fuse_copy_one(cs, &msg, sizeof msg);
  return err ? err : FUSE_FORGET_REQ_SIZE;
}

ssize_t fuse_read_batch_forget(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes) {
  if (nbytes < FUSE_BATCH_FORGET_SIZE) {
    spin_unlock(&fc->lock);
    return -EINVAL;
  }
  u32 max = static_cast<u32>((nbytes - FUSE_BATCH_FORGET_SIZE) / sizeof(fuse_forget_one));
  u32 count = 0;
  fuse_forget_link* head = dequeue_forget(fc, max, &count);
  fuse_in_header h = {};
  h.len = FUSE_BATCH_FORGET_SIZE + count * static_cast<u32>(sizeof(fuse_forget_one));
  h.opcode = FUSE_BATCH_FORGET;
  h.unique = fuse_get_unique(fc);
  spin_unlock(&fc->lock);
  fuse_batch_forget_in arg = {count, 0};
  int err = fuse_copy_one(cs, &h, sizeof h);
  if (!err) err = fuse_copy_one(cs, &arg, sizeof arg);
  while (head) {
    fuse_forget_link* next = head->next;
    if (!err) err = fuse_copy_one(cs, &head->forget_one, sizeof head->forget_one);
    kfree(head);
    head = next;
  }
  return err ? err : h.len;
}

// Caller holds the lock; released on return.
ssize_t fuse_read_forget(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes) {
  if (fc->minor < 16) return fuse_read_single_forget(fc, cs, nbytes);
  return fuse_read_batch_forget(fc, cs, nbytes);
}

// Ends everything still queued (abort and release of the device). Caller
// holds the lock; so does the return.
void end_requests(fuse_conn* fc, list_head* head) {
  while (!list_empty(head)) {
    auto* req = list_entry(head->next, fuse_req, list);
    req->out.h.error = -ECONNABORTED;
    request_end(fc, req);
    spin_lock(&fc->lock);
  }
}

void end_queued_requests(fuse_conn* fc) {
  fc->max_background = 0xffffffffu;
  flush_bg_queue(fc);
  end_requests(fc, &fc->pending);
  end_requests(fc, &fc->processing);
  while (forget_pending(fc)) kfree(dequeue_forget(fc, 0xffffffffu, nullptr));
}

void end_io_requests(fuse_conn* fc) {
  while (!list_empty(&fc->io)) {
    auto* req = list_entry(fc->io.next, fuse_req, list);
    void (*end)(fuse_conn*, fuse_req*) = req->end;
    req->aborted = true;
    req->out.h.error = -ECONNABORTED;
    req->state = FUSE_REQ_FINISHED;
    list_del_init(&req->list);
    wake_up(&req->waitq);
    if (end) {
      req->end = nullptr;
      __fuse_get_request(req);
      wait_locked(fc, &req->waitq, TASK_UNINTERRUPTIBLE, [req] { return !req->locked; });
      spin_unlock(&fc->lock);
      end(fc, req);
      fuse_put_request(fc, req);
      spin_lock(&fc->lock);
    }
  }
}

fuse_conn* fuse_dev_conn(file* f) { return static_cast<fuse_conn*>(f->private_data); }

ssize_t fuse_dev_do_read(fuse_conn* fc, file* f, fuse_copy_state* cs, size_t nbytes) {
restart:
  spin_lock(&fc->lock);
  if ((f->f_flags & O_NONBLOCK) && fc->connected && !request_pending(fc)) {
    spin_unlock(&fc->lock);
    return -EAGAIN;
  }
  {
    // Readers wait exclusively: one request wakes one reader.
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    add_wait_queue_exclusive(&fc->waitq, &wait);
    while (fc->connected && !request_pending(fc)) {
      set_current_state(TASK_INTERRUPTIBLE);
      if (signal_pending(get_current())) break;
      spin_unlock(&fc->lock);
      schedule();
      spin_lock(&fc->lock);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&fc->waitq, &wait);
  }
  if (!fc->connected) {
    spin_unlock(&fc->lock);
    return -ENODEV;
  }
  if (!request_pending(fc)) {
    spin_unlock(&fc->lock);
    return -ERESTARTSYS;
  }
  if (!list_empty(&fc->interrupts))
    return fuse_read_interrupt(fc, cs, nbytes, list_entry(fc->interrupts.next, fuse_req, intr_entry));
  if (forget_pending(fc)) {
    if (list_empty(&fc->pending) || fc->forget_batch-- > 0) return fuse_read_forget(fc, cs, nbytes);
    if (fc->forget_batch <= -8) fc->forget_batch = 16;
  }
  auto* req = list_entry(fc->pending.next, fuse_req, list);
  req->state = FUSE_REQ_READING;
  list_move(&req->list, &fc->io);
  u32 reqsize = req->in.h.len;
  if (reqsize > nbytes) {
    // It can never be read: fail it for its sender, serve the next one.
    req->out.h.error = req->in.h.opcode == FUSE_SETXATTR ? -E2BIG : -EIO;
    request_end(fc, req);
    goto restart;
  }
  req->locked = true;
  spin_unlock(&fc->lock);
  int err = copy_in_args(cs, req);
  spin_lock(&fc->lock);
  req->locked = false;
  if (req->aborted) {
    request_end(fc, req);
    return -ENODEV;
  }
  if (err) {
    req->out.h.error = -EIO;
    request_end(fc, req);
    return err;
  }
  if (!req->isreply) {
    request_end(fc, req);
  } else {
    req->state = FUSE_REQ_SENT;
    list_move_tail(&req->list, &fc->processing);
    if (req->interrupted) queue_interrupt(fc, req);
    spin_unlock(&fc->lock);
  }
  return reqsize;
}

fuse_req* request_find(fuse_conn* fc, u64 unique) {
  fuse_req* req;
  list_for_each_entry(req, &fc->processing, list) {
    if (req->in.h.unique == unique || req->intr_unique == unique) return req;
  }
  return nullptr;
}

int copy_out_args(fuse_req* req, fuse_copy_state* cs, u32 nbytes) {
  fuse_out* out = &req->out;
  if (out->h.error) return nbytes != sizeof(fuse_out_header) ? -EINVAL : 0;
  int err = fuse_check_reply_len(out, nbytes);
  for (u32 i = 0; !err && i < out->numargs; ++i) {
    if (req->out_pages && i == out->numargs - 1) return fuse_copy_pages(cs, req, out->args[i].size);
    err = fuse_copy_one(cs, out->args[i].value, out->args[i].size);
  }
  return err;
}

ssize_t fuse_dev_do_write(fuse_conn* fc, fuse_copy_state* cs, size_t nbytes) {
  if (nbytes < sizeof(fuse_out_header)) return -EINVAL;
  fuse_out_header oh;
  int copied = fuse_copy_one(cs, &oh, sizeof oh);
  if (copied) return copied;
  int kind = fuse_check_out_header(&oh, static_cast<u32>(nbytes));
  if (kind < 0) return kind;
  if (kind == FUSE_OUT_NOTIFY) {
    int err = fuse_notify(fc, oh.error, static_cast<u32>(nbytes - sizeof oh), cs);
    return err ? err : static_cast<ssize_t>(nbytes);
  }
  spin_lock(&fc->lock);
  if (!fc->connected) {
    spin_unlock(&fc->lock);
    return -ENOENT;
  }
  fuse_req* req = request_find(fc, oh.unique);
  if (!req) {
    spin_unlock(&fc->lock);
    return -ENOENT;
  }
  if (req->aborted) {
    request_end(fc, req);
    return -ENOENT;
  }
  if (req->intr_unique == oh.unique) {
    // The answer to an INTERRUPT.
    if (nbytes != sizeof(fuse_out_header)) {
      spin_unlock(&fc->lock);
      return -EINVAL;
    }
    if (oh.error == -ENOSYS) fc->no_interrupt = true;
    else if (oh.error == -EAGAIN) queue_interrupt(fc, req);
    spin_unlock(&fc->lock);
    return static_cast<ssize_t>(nbytes);
  }
  req->state = FUSE_REQ_WRITING;
  list_move(&req->list, &fc->io);
  req->out.h = oh;
  req->locked = true;
  if (!req->page_replace) cs->move_pages = false;
  cs->fc = fc;
  spin_unlock(&fc->lock);
  int err = copy_out_args(req, cs, static_cast<u32>(nbytes));
  spin_lock(&fc->lock);
  req->locked = false;
  if (!err && req->aborted) err = -ENOENT;
  else if (err && !req->aborted) req->out.h.error = -EIO;
  request_end(fc, req);
  return err ? err : static_cast<ssize_t>(nbytes);
}

ssize_t fuse_dev_read(file* f, u32 buf, size_t count, s64*) {
  fuse_conn* fc = fuse_get_conn(f);
  if (!fc) return -EPERM;
  fuse_copy_state cs;
  fuse_copy_init_user(&cs, true, buf);
  return fuse_dev_do_read(fc, f, &cs, count);
}

ssize_t fuse_dev_write(file* f, u32 buf, size_t count, s64*) {
  fuse_conn* fc = fuse_get_conn(f);
  if (!fc) return -EPERM;
  fuse_copy_state cs;
  fuse_copy_init_user(&cs, false, buf);
  return fuse_dev_do_write(fc, &cs, count);
}

// Splice read: the next message goes into fresh pages handed to the pipe
// whole, or not at all.
ssize_t fuse_dev_splice_read(file* in, s64*, pipe_info* pipe, size_t len, u32) {
  fuse_conn* fc = fuse_get_conn(in);
  if (!fc) return -EPERM;
  auto* bufs = static_cast<pipe_buf*>(kmalloc(pipe->buffers * sizeof(pipe_buf), GFP_KERNEL));
  if (!bufs) return -ENOMEM;
  fuse_copy_state cs;
  fuse_copy_init_pipe(&cs, true, pipe, bufs, 0);
  ssize_t ret = fuse_dev_do_read(fc, in, &cs, len);
  u32 handed = 0;
  if (ret >= 0) {
    pipe_lock(pipe);
    if (!pipe->readers) {
      send_sig(SIGPIPE, get_current(), 0);
      ret = -EPIPE;
    } else if (pipe->nrbufs + cs.nr_segs > pipe->buffers) {
      ret = -EIO;
    } else {
      ret = 0;
      for (; handed < cs.nr_segs; ++handed) {
        pipe->bufs[(pipe->curbuf + pipe->nrbufs) & (pipe->buffers - 1)] = bufs[handed];
        pipe->nrbufs++;
        ret += bufs[handed].len;
      }
    }
    pipe_unlock(pipe);
    if (handed) wakeup_pipe_readers(pipe);
  }
  for (u32 k = handed; k < cs.nr_segs; ++k) bufs[k].ops->release(pipe, &bufs[k]);
  kfree(bufs);
  return ret;
}

// Splice write: len bytes are taken out of the pipe (the last buffer split
// when only part of it is needed) and written as one message.
ssize_t fuse_dev_splice_write(pipe_info* pipe, file* out, s64*, size_t len, u32 flags) {
  fuse_conn* fc = fuse_get_conn(out);
  if (!fc) return -EPERM;
  auto* bufs = static_cast<pipe_buf*>(kmalloc(pipe->buffers * sizeof(pipe_buf), GFP_KERNEL));
  if (!bufs) return -ENOMEM;
  pipe_lock(pipe);
  size_t avail = 0;
  for (u32 k = 0; k < pipe->nrbufs && avail < len; ++k) avail += pipe->bufs[(pipe->curbuf + k) & (pipe->buffers - 1)].len;
  if (avail < len) {
    pipe_unlock(pipe);
    kfree(bufs);
    return -EINVAL;
  }
  u32 nbuf = 0;
  for (size_t rem = len; rem; ++nbuf) {
    pipe_buf* ibuf = &pipe->bufs[pipe->curbuf];
    pipe_buf* obuf = &bufs[nbuf];
    if (rem >= ibuf->len) {
      *obuf = *ibuf;
      ibuf->ops = nullptr;
      pipe->curbuf = (pipe->curbuf + 1) & (pipe->buffers - 1);
      pipe->nrbufs--;
    } else {
      ibuf->ops->get(pipe, ibuf);
      *obuf = *ibuf;
      obuf->flags &= ~PIPE_BUF_FLAG_GIFT;
      obuf->len = static_cast<u32>(rem);
      ibuf->offset += obuf->len;
      ibuf->len -= obuf->len;
    }
    rem -= obuf->len;
  }
  pipe_unlock(pipe);
  wakeup_pipe_writers(pipe);
  fuse_copy_state cs;
  fuse_copy_init_pipe(&cs, false, pipe, bufs, nbuf);
  cs.move_pages = flags & SPLICE_F_MOVE;
  ssize_t ret = fuse_dev_do_write(fc, &cs, len);
  for (u32 k = 0; k < nbuf; ++k) bufs[k].ops->release(pipe, &bufs[k]);
  kfree(bufs);
  return ret;
}

u32 fuse_dev_poll(file* f, poll_table* wait) {
  fuse_conn* fc = fuse_get_conn(f);
  if (!fc) return POLLERR;
  poll_wait(f, &fc->waitq, wait);
  spin_lock(&fc->lock);
  u32 mask = POLLOUT | POLLWRNORM;
  if (!fc->connected) mask = POLLERR;
  else if (request_pending(fc)) mask |= POLLIN | POLLRDNORM;
  spin_unlock(&fc->lock);
  return mask;
}

int fuse_dev_release(inode*, file* f) {
  fuse_conn* fc = fuse_get_conn(f);
  if (!fc) return 0;
  spin_lock(&fc->lock);
  fc->connected = 0;
  fc->blocked = 0;
  end_queued_requests(fc);
  fuse_wake_all_pollers(fc);
  spin_unlock(&fc->lock);
  wake_up_all(&fc->blocked_waitq);
  wake_up_all(&fc->waitq);
  fuse_conn_put(fc);
  return 0;
}

int fuse_dev_fasync(int fd, file* f, int on) {
  fuse_conn* fc = fuse_get_conn(f);
  if (!fc) return -EPERM;
  return fasync_helper(fd, f, on, &fc->fasync);
}

int fuse_dev_open(inode*, file* f) {
  // Bound to a connection by the mount that names it.
  f->private_data = nullptr;
  return 0;
}

miscdevice fuse_miscdevice = {
    .minor = 229,
    .name = "fuse",
    .fops = &fuse_dev_operations,
    .list = {},
    .parent = nullptr,
    .dev = nullptr,
    .nodename = nullptr,
    .mode = 0,
};

}  // namespace

const file_operations fuse_dev_operations = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = fuse_dev_read,
    .write = fuse_dev_write,
    .poll = fuse_dev_poll,
    .open = fuse_dev_open,
    .release = fuse_dev_release,
    .fasync = fuse_dev_fasync,
    .splice_write = fuse_dev_splice_write,
    .splice_read = fuse_dev_splice_read,
};

fuse_conn* fuse_get_conn(file* f) {
  // Only a descriptor of this device is ever bound.
  return f->f_op == &fuse_dev_operations ? fuse_dev_conn(f) : nullptr;
}

int fuse_check_out_header(const fuse_out_header* oh, u32 nbytes) {
  if (oh->len != nbytes) return -EINVAL;
  if (!oh->unique) return FUSE_OUT_NOTIFY;
  if (oh->error <= -1000 || oh->error > 0) return -EINVAL;
  return FUSE_OUT_REPLY;
}

int fuse_check_reply_len(fuse_out* out, u32 nbytes) {
  u32 reqsize = static_cast<u32>(sizeof(fuse_out_header)) + len_args(out->numargs, out->args);
  if (nbytes > reqsize) return -EINVAL;
  if (nbytes < reqsize) {
    if (!out->argvar || !out->numargs) return -EINVAL;
    u32 diff = reqsize - nbytes;
    fuse_arg* last = &out->args[out->numargs - 1];
    if (diff > last->size) return -EINVAL;
    last->size -= diff;
  }
  return 0;
}

namespace {

// A request for one page or none keeps it in the record's inline slot;
// more pages get a page vector and a descriptor vector of their own.
fuse_req* request_alloc(u32 npages, gfp_t flags) {
  auto* req = static_cast<fuse_req*>(kmem_cache_alloc(fuse_req_cachep, flags));
  if (!req) return nullptr;
  page** pages = req->inline_pages;
  fuse_page_desc* descs = req->inline_page_descs;
  if (npages > 1) {
    pages = static_cast<page**>(kmalloc(sizeof *pages * npages, flags));
    descs = static_cast<fuse_page_desc*>(kmalloc(sizeof *descs * npages, flags));
    if (!pages || !descs) {
      kfree(pages);
      kfree(descs);
      kmem_cache_free(fuse_req_cachep, req);
      return nullptr;
    }
  }
  fuse_request_init(req, pages, descs, npages);
  return req;
}

}  // namespace

fuse_req* fuse_request_alloc(u32 npages) { return request_alloc(npages, GFP_KERNEL); }

// Page writeback may run from reclaim: it must not recurse into file-system
// reclaim to get its request.
fuse_req* fuse_request_alloc_nofs(u32 npages) { return request_alloc(npages, GFP_NOFS); }

void fuse_request_free(fuse_req* req) {
  if (req->pages != req->inline_pages) {
    kfree(req->pages);
    kfree(req->page_descs);
  }
  kmem_cache_free(fuse_req_cachep, req);
}

void fuse_req_init_context(fuse_req* req) {
  const cred* c = current_cred();
  req->in.h.uid = c->fsuid.val;
  req->in.h.gid = c->fsgid.val;
  req->in.h.pid = static_cast<u32>(get_current()->pid);
}

fuse_req* fuse_get_req(fuse_conn* fc, u32 npages) {
  atomic_inc(&fc->num_waiting);
  int err = 0;
  spin_lock(&fc->lock);
  wait_locked(fc, &fc->blocked_waitq, TASK_KILLABLE, [fc] { return !fc->blocked; });
  if (fc->blocked) err = -EINTR;
  else if (!fc->connected) err = -ENOTCONN;
  spin_unlock(&fc->lock);
  fuse_req* req = err ? nullptr : fuse_request_alloc(npages);
  if (!err && !req) err = -ENOMEM;
  if (err) {
    atomic_dec_return(&fc->num_waiting);
    return static_cast<fuse_req*>(ERR_PTR(err));
  }
  fuse_req_init_context(req);
  req->waiting = true;
  return req;
}

fuse_req* fuse_get_req_nofail_nopages(fuse_conn* fc, file* f) {
  atomic_inc(&fc->num_waiting);
  spin_lock(&fc->lock);
  wait_locked(fc, &fc->blocked_waitq, TASK_UNINTERRUPTIBLE, [fc] { return !fc->blocked; });
  spin_unlock(&fc->lock);
  fuse_req* req = fuse_request_alloc(0);
  while (!req) {
    // Take the open file's reserved request, waiting for it to come back.
    auto* ff = static_cast<fuse_file*>(f->private_data);
    spin_lock(&fc->lock);
    wait_locked(fc, &fc->reserved_req_waitq, TASK_UNINTERRUPTIBLE, [ff] { return ff->reserved_req != nullptr; });
    req = ff->reserved_req;
    ff->reserved_req = nullptr;
    spin_unlock(&fc->lock);
    if (req) {
      req->stolen_file = ff;
      fuse_file_get(ff);
    }
  }
  fuse_req_init_context(req);
  req->waiting = true;
  return req;
}

void fuse_put_request(fuse_conn* fc, fuse_req* req) {
  if (atomic_dec_return(&req->count)) return;
  if (req->waiting) atomic_dec_return(&fc->num_waiting);
  if (fuse_file* ff = req->stolen_file) {
    spin_lock(&fc->lock);
    fuse_request_init(req, req->pages, req->page_descs, req->max_pages);
    ff->reserved_req = req;
    spin_unlock(&fc->lock);
    wake_up_all(&fc->reserved_req_waitq);
    if (!atomic_dec_return(&ff->count)) fuse_file_free(ff);
    return;
  }
  fuse_request_free(req);
}

namespace {

// Queues a request and waits until it is finished: answered or, when it
// expects no reply, read by the daemon.
void request_send_wait(fuse_conn* fc, fuse_req* req) {
  spin_lock(&fc->lock);
  if (!fc->connected) {
    req->out.h.error = -ENOTCONN;
  } else if (fc->conn_error) {
    req->out.h.error = -ECONNREFUSED;
  } else {
    req->in.h.unique = fuse_get_unique(fc);
    queue_request(fc, req);
    __fuse_get_request(req);  // the queue's reference, dropped by request_end
    request_wait_answer(fc, req);
  }
  spin_unlock(&fc->lock);
}

}  // namespace

void fuse_request_send(fuse_conn* fc, fuse_req* req) {
  req->isreply = true;
  request_send_wait(fc, req);
}

void fuse_req_one(fuse_req* req, u32 opcode, u64 nodeid, u32 in_size, const void* in, u32 out_size, void* out) {
  req->in.h.opcode = opcode;
  req->in.h.nodeid = nodeid;
  req->in.numargs = in_size ? 1 : 0;
  req->in.args[0].size = in_size;
  req->in.args[0].value = const_cast<void*>(in);
  req->out.numargs = out_size ? 1 : 0;
  req->out.args[0].size = out_size;
  req->out.args[0].value = out;
}

int fuse_send_put(fuse_conn* fc, fuse_req* req) {
  fuse_request_send(fc, req);
  int err = req->out.h.error;
  fuse_put_request(fc, req);
  return err;
}

void fuse_request_send_background(fuse_conn* fc, fuse_req* req) {
  spin_lock(&fc->lock);
  if (!fc->connected) {
    req->isreply = true;
    req->out.h.error = -ENOTCONN;
    request_end(fc, req);
    return;
  }
  fuse_request_send_background_locked(fc, req);
  spin_unlock(&fc->lock);
}

void fuse_request_send_background_locked(fuse_conn* fc, fuse_req* req) {
  req->isreply = true;
  req->background = true;
  fc->num_background++;
  if (fc->num_background == fc->max_background) fc->blocked = 1;
  // Read-ahead and write-back back off while the daemon is this far behind.
  if (fc->num_background == fc->congestion_threshold && fc->bdi_initialized) {
    set_bdi_congested(&fc->bdi, BLK_RW_SYNC);
    set_bdi_congested(&fc->bdi, BLK_RW_ASYNC);
  }
  list_add_tail(&req->list, &fc->bg_queue);
  flush_bg_queue(fc);
}

int fuse_queue_notify_reply(fuse_conn* fc, fuse_req* req) {
  req->isreply = false;
  spin_lock(&fc->lock);
  if (!fc->connected) {
    spin_unlock(&fc->lock);
    if (req->end) req->end(fc, req);
    fuse_put_request(fc, req);
    return -ENODEV;
  }
  queue_request(fc, req);
  spin_unlock(&fc->lock);
  return 0;
}

fuse_forget_link* fuse_alloc_forget() {
  return static_cast<fuse_forget_link*>(kzalloc(sizeof(fuse_forget_link), GFP_KERNEL));
}

void fuse_queue_forget(fuse_conn* fc, fuse_forget_link* forget, u64 nodeid, u64 nlookup) {
  forget->forget_one.nodeid = nodeid;
  forget->forget_one.nlookup = nlookup;
  forget->next = nullptr;
  spin_lock(&fc->lock);
  if (fc->connected) {
    fc->forget_list_tail->next = forget;
    fc->forget_list_tail = forget;
    wake_readers(fc);
    forget = nullptr;
  }
  spin_unlock(&fc->lock);
  kfree(forget);
}

// The request cannot fail to come (the open file's reserved one stands in
// when memory is short), so the lookup is always given back; the caller
// waits until the daemon has read it, and every error is ignored.
void fuse_force_forget(file* f, u64 nodeid) {
  fuse_conn* fc = get_fuse_conn(f->f_path.dentry->d_inode);
  fuse_req* req = fuse_get_req_nofail_nopages(fc, f);
  req->misc.forget_in.nlookup = 1;
  fuse_req_one(req, FUSE_FORGET, nodeid, sizeof req->misc.forget_in, &req->misc.forget_in, 0, nullptr);
  req->isreply = false;
  request_send_wait(fc, req);
  fuse_put_request(fc, req);
}

void fuse_abort_conn(fuse_conn* fc) {
  spin_lock(&fc->lock);
  if (fc->connected) {
    fc->connected = 0;
    fc->blocked = 0;
    end_io_requests(fc);
    end_queued_requests(fc);
    fuse_wake_all_pollers(fc);
    wake_up_all(&fc->waitq);
    wake_up_all(&fc->blocked_waitq);
    kill_fasync(&fc->fasync, SIGIO, __SI_POLL | POLL_IN);
  }
  spin_unlock(&fc->lock);
}

int fuse_dev_init() {
  if (fuse_req_cachep) return 0;
  fuse_req_cachep = kmem_cache_create("fuse_request", sizeof(fuse_req), 0, 0, nullptr);
  if (!fuse_req_cachep) return -ENOMEM;
  INIT_LIST_HEAD(&fuse_miscdevice.list);
  int err = misc_register(&fuse_miscdevice);
  if (err) {
    kmem_cache_destroy(fuse_req_cachep);
    fuse_req_cachep = nullptr;
  }
  return err;
}

void fuse_dev_cleanup() {
  misc_deregister(&fuse_miscdevice);
  kmem_cache_destroy(fuse_req_cachep);
  fuse_req_cachep = nullptr;
}

}  // namespace zelvo
