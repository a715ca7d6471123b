// The asynchronous I/O calls: io_setup and io_destroy of contexts,
// io_submit of request records, io_getevents from the completion ring, and
// io_cancel; with the read, write and sync retries of submitted requests.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/eventfd.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

#include "aio_internal.h"

namespace zelvo {

namespace {

constexpr u16 IOCB_CMD_PREAD = 0;
constexpr u16 IOCB_CMD_PWRITE = 1;
constexpr u16 IOCB_CMD_FSYNC = 2;
constexpr u16 IOCB_CMD_FDSYNC = 3;
constexpr u16 IOCB_CMD_PREADV = 7;
constexpr u16 IOCB_CMD_PWRITEV = 8;
constexpr u32 IOCB_FLAG_RESFD = 1;

// The user's request record.
struct user_iocb {
  u64 aio_data;
  u32 aio_key;
  u32 aio_reserved1;
  u16 aio_lio_opcode;
  s16 aio_reqprio;
  u32 aio_fildes;
  u64 aio_buf;
  u64 aio_nbytes;
  s64 aio_offset;
  u64 aio_reserved2;
  u32 aio_flags;
  u32 aio_resfd;
};
static_assert(sizeof(user_iocb) == 64);

// ---- Retries ------------------------------------------------------------------------------

void aio_advance_iovec(kiocb* iocb, ssize_t ret) {
  iovec* iov = &iocb->ki_iovec[iocb->ki_cur_seg];
  BUG_ON(ret <= 0);
  while (iocb->ki_cur_seg < iocb->ki_nr_segs && ret > 0) {
    ssize_t this_len = iov->iov_len < static_cast<u32>(ret) ? iov->iov_len : ret;
    iov->iov_base += static_cast<u32>(this_len);
    iov->iov_len -= static_cast<u32>(this_len);
    iocb->ki_left -= static_cast<size_t>(this_len);
    ret -= this_len;
    if (iov->iov_len == 0) {
      iocb->ki_cur_seg++;
      iov++;
    }
  }
  BUG_ON(ret > 0 && iocb->ki_left == 0);
}

ssize_t aio_rw_vect_retry(kiocb* iocb) {
  file* f = iocb->ki_filp;
  inode* inode = file_inode(f);
  bool reading = iocb->ki_opcode == IOCB_CMD_PREADV || iocb->ki_opcode == IOCB_CMD_PREAD;
  auto rw_op = reading ? f->f_op->aio_read : f->f_op->aio_write;
  if (iocb->ki_pos < 0) return -EINVAL;
  ssize_t ret;
  do {
    ret = rw_op(iocb, &iocb->ki_iovec[iocb->ki_cur_seg], iocb->ki_nr_segs - iocb->ki_cur_seg, iocb->ki_pos);
    if (ret > 0) aio_advance_iovec(iocb, ret);
  } while (ret > 0 && iocb->ki_left > 0 &&
           (!reading || (!S_ISFIFO(inode->i_mode) && !S_ISSOCK(inode->i_mode))));
  if (ret == 0 || iocb->ki_left == 0) ret = static_cast<ssize_t>(iocb->ki_nbytes - iocb->ki_left);
  if (!reading && ret < 0 && ret != -EIOCBQUEUED && ret != -EIOCBRETRY && iocb->ki_nbytes != iocb->ki_left)
    ret = static_cast<ssize_t>(iocb->ki_nbytes - iocb->ki_left);
  return ret;
}

ssize_t aio_fdsync(kiocb* iocb) {
  file* f = iocb->ki_filp;
  return f->f_op->aio_fsync ? f->f_op->aio_fsync(iocb, 1) : -EINVAL;
}

ssize_t aio_fsync(kiocb* iocb) {
  file* f = iocb->ki_filp;
  return f->f_op->aio_fsync ? f->f_op->aio_fsync(iocb, 0) : -EINVAL;
}

// ---- Submission ----------------------------------------------------------------------------

ssize_t aio_setup_vectored_rw(int type, kiocb* kiocb) {
  ssize_t ret = rw_copy_check_uvector(type, kiocb->ki_buf, static_cast<u32>(kiocb->ki_nbytes), 1,
                                      &kiocb->ki_inline_vec, &kiocb->ki_iovec);
  if (ret < 0) return ret;
  int verified = rw_verify_area(type, kiocb->ki_filp, &kiocb->ki_pos, static_cast<size_t>(ret));
  if (verified < 0) return verified;
  kiocb->ki_nr_segs = static_cast<u32>(kiocb->ki_nbytes);
  kiocb->ki_cur_seg = 0;
  kiocb->ki_nbytes = kiocb->ki_left = static_cast<size_t>(ret);
  return 0;
}

ssize_t aio_setup_single_vector(int type, file* f, kiocb* kiocb) {
  int bytes = rw_verify_area(type, f, &kiocb->ki_pos, kiocb->ki_left);
  if (bytes < 0) return bytes;
  kiocb->ki_iovec = &kiocb->ki_inline_vec;
  kiocb->ki_iovec->iov_base = kiocb->ki_buf;
  kiocb->ki_iovec->iov_len = static_cast<u32>(bytes);
  kiocb->ki_nr_segs = 1;
  kiocb->ki_cur_seg = 0;
  return 0;
}

ssize_t aio_setup_iocb(kiocb* kiocb) {
  file* f = kiocb->ki_filp;
  kiocb->ki_iovec = &kiocb->ki_inline_vec;
  switch (kiocb->ki_opcode) {
    case IOCB_CMD_PREAD:
    case IOCB_CMD_PWRITE: {
      bool reading = kiocb->ki_opcode == IOCB_CMD_PREAD;
      if (!(f->f_mode & (reading ? FM_READ : FM_WRITE))) return -EBADF;
      if (!access_ok(kiocb->ki_buf, static_cast<u32>(kiocb->ki_left))) return -EFAULT;
      ssize_t ret = aio_setup_single_vector(reading ? READ : WRITE, f, kiocb);
      if (ret) return ret;
      if (!(reading ? f->f_op->aio_read : f->f_op->aio_write)) return -EINVAL;
      kiocb->ki_retry = aio_rw_vect_retry;
      return 0;
    }
    case IOCB_CMD_PREADV:
    case IOCB_CMD_PWRITEV: {
      bool reading = kiocb->ki_opcode == IOCB_CMD_PREADV;
      if (!(f->f_mode & (reading ? FM_READ : FM_WRITE))) return -EBADF;
      ssize_t ret = aio_setup_vectored_rw(reading ? READ : WRITE, kiocb);
      if (ret) return ret;
      if (!(reading ? f->f_op->aio_read : f->f_op->aio_write)) return -EINVAL;
      kiocb->ki_retry = aio_rw_vect_retry;
      return 0;
    }
    case IOCB_CMD_FDSYNC:
      if (!f->f_op->aio_fsync) return -EINVAL;
      kiocb->ki_retry = aio_fdsync;
      return 0;
    case IOCB_CMD_FSYNC:
      if (!f->f_op->aio_fsync) return -EINVAL;
      kiocb->ki_retry = aio_fsync;
      return 0;
    default:
      return -EINVAL;
  }
}

// Runs the request and the run list; called and returning with the lock.
void run_submitted(kioctx* ctx, kiocb* req, u32* flags);

int io_submit_one(kioctx* ctx, u32 user_iocb_addr, const user_iocb* iocb, list_head* batch, u32* batch_left) {
  if (iocb->aio_reserved1 || iocb->aio_reserved2) return -EINVAL;
  if (iocb->aio_buf >> 32 || iocb->aio_nbytes >> 32 || static_cast<s64>(iocb->aio_nbytes) > 0x7FFFFFFF)
    return -EINVAL;
  file* f = fget(iocb->aio_fildes);
  if (!f) return -EBADF;
  kiocb* req = aio_get_batch_iocb(batch);
  if (!req) {
    if (!kiocb_batch_refill(ctx, batch, *batch_left)) {
      fput(f);
      return -EAGAIN;
    }
    req = aio_get_batch_iocb(batch);
  }
  req->ki_filp = f;
  int ret = 0;
  if (iocb->aio_flags & IOCB_FLAG_RESFD) {
    req->ki_eventfd = eventfd_ctx_fdget(static_cast<int>(iocb->aio_resfd));
    if (IS_ERR(req->ki_eventfd)) {
      ret = static_cast<int>(PTR_ERR(req->ki_eventfd));
      req->ki_eventfd = nullptr;
    }
  }
  u32 zero = 0;
  if (!ret && copy_to_user(user_iocb_addr + __builtin_offsetof(user_iocb, aio_key), &zero, sizeof zero)) ret = -EFAULT;
  if (!ret) {
    req->ki_obj.user = user_iocb_addr;
    req->ki_user_data = iocb->aio_data;
    req->ki_pos = iocb->aio_offset;
    req->ki_buf = static_cast<u32>(iocb->aio_buf);
    req->ki_left = req->ki_nbytes = static_cast<size_t>(iocb->aio_nbytes);
    req->ki_opcode = iocb->aio_lio_opcode;
    ret = static_cast<int>(aio_setup_iocb(req));
  }
  if (!ret) {
    u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
    if (ctx->dead) {
      ret = -EINVAL;
      spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    } else {
      run_submitted(ctx, req, &flags);
      spin_unlock_irqrestore(&ctx->ctx_lock, flags);
      aio_put_req(req);  // the submitter's reference
      return 0;
    }
  }
  // Both references go.
  aio_put_req(req);
  aio_put_req(req);
  return ret;
}

}  // namespace

// ---- The calls ------------------------------------------------------------------------------

s32 sys_io_setup(u32 nr_events, u32 ctxp) {
  u32 ctx;
  if (copy_from_user(&ctx, ctxp, sizeof ctx)) return -EFAULT;
  if (ctx || nr_events == 0 || nr_events > 0x200000) return -EINVAL;
  kioctx* ioctx = ioctx_alloc(nr_events);
  if (IS_ERR(ioctx)) return static_cast<s32>(PTR_ERR(ioctx));
  int ret = 0;
  if (copy_to_user(ctxp, &ioctx->user_id, sizeof ioctx->user_id)) {
    io_destroy(ioctx);
    ret = -EFAULT;
  }
  put_ioctx(ioctx);
  return ret;
}

s32 sys_io_destroy(u32 ctx) {
  kioctx* ioctx = lookup_ioctx(ctx);
  if (!ioctx) return -EINVAL;
  io_destroy(ioctx);
  put_ioctx(ioctx);
  return 0;
}

s32 sys_io_submit(u32 ctx_id, s32 nr, u32 iocbpp) {
  if (nr < 0) return -EINVAL;
  if (static_cast<u32>(nr) > 0x1FFFFFFF) nr = 0x1FFFFFFF;
  if (!access_ok(iocbpp, static_cast<u32>(nr) * 4)) return -EFAULT;
  kioctx* ctx = lookup_ioctx(ctx_id);
  if (!ctx) return -EINVAL;
  list_head batch;
  INIT_LIST_HEAD(&batch);
  s32 i = 0;
  int ret = 0;
  // One block-I/O plug spans the whole batch.
  aio_plugged([&] {
    for (; i < nr; ++i) {
      u32 user_addr;
      user_iocb tmp;
      if (copy_from_user(&user_addr, iocbpp + static_cast<u32>(i) * 4, sizeof user_addr) ||
          copy_from_user(&tmp, user_addr, sizeof tmp)) {
        ret = -EFAULT;
        break;
      }
      u32 left = static_cast<u32>(nr - i);
      ret = io_submit_one(ctx, user_addr, &tmp, &batch, &left);
      if (ret) break;
    }
  });
  kiocb_batch_free(ctx, &batch);
  put_ioctx(ctx);
  return i ? i : ret;
}

namespace {

// Takes the event at the ring head if there is one.
bool aio_read_evt(kioctx* ctx, io_event* ent) {
  aio_ring_info* info = &ctx->ring_info;
  spin_lock(&info->ring_lock);
  aio_ring* ring = aio_ring_of(ctx);
  u32 head = __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE) % info->nr;
  bool got = false;
  if (head != __atomic_load_n(&info->tail, __ATOMIC_ACQUIRE) % info->nr) {
    *ent = *aio_event_of(ctx, head);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&ring->head, (head + 1) % info->nr, __ATOMIC_RELEASE);
    got = true;
  }
  spin_unlock(&info->ring_lock);
  return got;
}

struct aio_timeout {
  timer_list timer;
  bool timed_out;
  task_struct* p;
};

void timeout_func(unsigned long data) {
  auto* to = reinterpret_cast<aio_timeout*>(data);
  __atomic_store_n(&to->timed_out, true, __ATOMIC_RELEASE);
  wake_up_process(to->p);
}

long read_events(kioctx* ctx, long min_nr, long nr, u32 event, u32 timeout) {
  u32 start_jiffies = jiffies;
  long i = 0;
  long ret = 0;
  bool retried = false;
  io_event ent;
  for (;;) {
    while (i < nr) {
      if (!aio_read_evt(ctx, &ent)) break;
      if (copy_to_user(event, &ent, sizeof ent)) {
        ret = -EFAULT;
        break;
      }
      event += sizeof ent;
      ++i;
    }
    if (min_nr <= i) return i;
    if (ret) return ret;
    if (retried) break;
    retried = true;
    u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
    bool any = !list_empty(&ctx->run_list);
    if (any) __aio_run_iocbs(ctx, &flags);
    spin_unlock_irqrestore(&ctx->ctx_lock, flags);
    if (!any) break;
  }
  aio_timeout to;
  to.timed_out = false;
  to.p = get_current();
  setup_timer(&to.timer, timeout_func, reinterpret_cast<unsigned long>(&to));
  bool armed = false;
  if (timeout) {
    s32 ts[2];
    if (copy_from_user(ts, timeout, sizeof ts)) return i ? i : -EFAULT;
    timespec t = {ts[0], ts[1]};
    u32 expires = start_jiffies + timespec_to_jiffies(t);
    if (time_after(static_cast<u32>(jiffies), expires) || expires == static_cast<u32>(jiffies) ||
        (!ts[0] && !ts[1])) {
      to.timed_out = true;
    } else {
      mod_timer(&to.timer, expires);
      armed = true;
    }
  }
  waitqueue_entry wait;
  init_waitqueue_entry(&wait, get_current());
  while (i < nr) {
    add_wait_queue_exclusive(&ctx->wait, &wait);
    bool got;
    for (;;) {
      set_current_state(TASK_INTERRUPTIBLE);
      got = aio_read_evt(ctx, &ent);
      if (got) break;
      if (min_nr <= i) break;
      if (ctx->dead) {
        ret = -EINVAL;
        break;
      }
      if (__atomic_load_n(&to.timed_out, __ATOMIC_ACQUIRE)) break;
      if (ctx->reqs_active) {
        io_schedule();
      } else {
        schedule();
      }
      if (signal_pending(get_current())) {
        ret = -EINTR;
        break;
      }
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&ctx->wait, &wait);
    if (!got) break;
    if (copy_to_user(event, &ent, sizeof ent)) {
      ret = -EFAULT;
      break;
    }
    event += sizeof ent;
    ++i;
  }
  if (armed) del_timer_sync(&to.timer);
  return i ? i : ret;
}

}  // namespace

s32 sys_io_getevents(u32 ctx_id, s32 min_nr, s32 nr, u32 events, u32 timeout) {
  kioctx* ioctx = lookup_ioctx(ctx_id);
  if (!ioctx) return -EINVAL;
  long ret = -EINVAL;
  if (min_nr >= 0 && nr >= 0 && min_nr <= nr) ret = read_events(ioctx, min_nr, nr, events, timeout);
  put_ioctx(ioctx);
  return static_cast<s32>(ret);
}

s32 sys_io_cancel(u32 ctx_id, u32 iocb, u32 result) {
  u32 key;
  if (copy_from_user(&key, iocb + __builtin_offsetof(user_iocb, aio_key), sizeof key)) return -EFAULT;
  kioctx* ctx = lookup_ioctx(ctx_id);
  if (!ctx) return -EINVAL;
  u32 flags = spin_lock_irqsave(&ctx->ctx_lock);
  int (*cancel)(kiocb*, io_event*) = nullptr;
  kiocb* kiocb = nullptr;
  ::zelvo::kiocb* k;
  list_for_each_entry(k, &ctx->active_reqs, ki_list) {
    if (k->ki_obj.user == iocb && k->ki_key == key) {
      kiocb = k;
      break;
    }
  }
  if (kiocb && kiocb->ki_cancel) {
    cancel = kiocb->ki_cancel;
    kiocb->ki_users++;
    __atomic_fetch_or(&kiocb->ki_flags, 1u << KIF_CANCELLED, __ATOMIC_ACQ_REL);
  }
  spin_unlock_irqrestore(&ctx->ctx_lock, flags);
  int ret = -EINVAL;
  if (cancel) {
    io_event tmp{};
    tmp.obj = kiocb->ki_obj.user;
    tmp.data = kiocb->ki_user_data;
    ret = cancel(kiocb, &tmp);
    if (!ret && copy_to_user(result, &tmp, sizeof tmp)) ret = -EFAULT;
  }
  put_ioctx(ctx);
  return ret;
}

namespace {

void run_submitted(kioctx* ctx, kiocb* req, u32* flags) {
  aio_run_iocb(req, flags);
  while (!list_empty(&ctx->run_list)) {
    if (!__aio_run_iocbs(ctx, flags)) break;
  }
}

}  // namespace

}  // namespace zelvo
