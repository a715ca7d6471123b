// Synchronous reads and writes through a file's asynchronous operations:
// the transfer is described by an I/O control block on the caller's stack;
// an operation that queues itself is waited for, one that asks for a
// retry is run again after its kick.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>

namespace zelvo {

void init_sync_kiocb(kiocb* iocb, file* f) {
  memset(iocb, 0, sizeof(*iocb));
  iocb->ki_users = 1;
  iocb->ki_key = KIOCB_SYNC_KEY;
  iocb->ki_filp = f;
  iocb->ki_obj.tsk = get_current();
}

ssize_t wait_on_sync_kiocb(kiocb* iocb) {
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&iocb->ki_users, __ATOMIC_ACQUIRE)) break;
    io_schedule();
  }
  __set_current_state(TASK_RUNNING);
  return static_cast<s32>(static_cast<u32>(iocb->ki_user_data));
}

namespace {

// Sleeps until a kick arrives, unless one already did.
void wait_on_retry_sync_kiocb(kiocb* iocb) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  if (__atomic_load_n(&iocb->ki_flags, __ATOMIC_ACQUIRE) & (1u << KIF_KICKED)) {
    __atomic_fetch_and(&iocb->ki_flags, ~(1u << KIF_KICKED), __ATOMIC_ACQ_REL);
  } else {
    schedule();
  }
  __set_current_state(TASK_RUNNING);
}

using aio_op = ssize_t (*)(kiocb*, const iovec*, unsigned long, s64);

ssize_t do_sync_rw(file* f, const iovec* iov, unsigned long nr_segs, size_t len, s64* ppos, aio_op op) {
  kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  kiocb.ki_left = len;
  kiocb.ki_nbytes = len;
  ssize_t ret;
  for (;;) {
    ret = op(&kiocb, iov, nr_segs, kiocb.ki_pos);
    if (ret != -EIOCBRETRY) break;
    wait_on_retry_sync_kiocb(&kiocb);
  }
  if (ret == -EIOCBQUEUED) ret = wait_on_sync_kiocb(&kiocb);
  *ppos = kiocb.ki_pos;
  return ret;
}

}  // namespace

ssize_t do_sync_read(file* f, u32 buf, size_t len, s64* ppos) {
  iovec iov = {buf, static_cast<u32>(len)};
  return do_sync_rw(f, &iov, 1, len, ppos, f->f_op->aio_read);
}

ssize_t do_sync_write(file* f, u32 buf, size_t len, s64* ppos) {
  iovec iov = {buf, static_cast<u32>(len)};
  return do_sync_rw(f, &iov, 1, len, ppos, f->f_op->aio_write);
}

ssize_t do_sync_readv_writev(int type, file* f, const iovec* iov, u32 nr_segs, size_t len, s64* ppos) {
  return do_sync_rw(f, iov, nr_segs, len, ppos, type == READ ? f->f_op->aio_read : f->f_op->aio_write);
}

namespace {

// Kernel buffers moved by one transfer through the file's asynchronous
// operation: a caller with many pieces (a loop device's bio, a page at a
// time) pays the file's per-transfer work (its lock, size and time
// updates) once. Only for files whose plain operation is that one too.
ssize_t kernel_transfer(file* f, const iovec* iov, u32 nr_segs, s64* ppos, aio_op op) {
  size_t len = 0;
  for (u32 i = 0; i < nr_segs; ++i) len += iov[i].iov_len;
  if (len > MAX_RW_COUNT) return -EINVAL;
  u32 old_fs = get_fs();
  set_fs(KERNEL_DS);
  ssize_t ret = do_sync_rw(f, iov, nr_segs, len, ppos, op);
  set_fs(old_fs);
  return ret;
}

}  // namespace

ssize_t __kernel_readv(file* f, const iovec* iov, u32 nr_segs, s64* ppos) {
  if (!f->f_op || !f->f_op->aio_read || (f->f_op->read && f->f_op->read != do_sync_read)) return -EINVAL;
  return kernel_transfer(f, iov, nr_segs, ppos, f->f_op->aio_read);
}

ssize_t __kernel_writev(file* f, const iovec* iov, u32 nr_segs, s64* ppos) {
  if (!f->f_op || !f->f_op->aio_write || (f->f_op->write && f->f_op->write != do_sync_write)) return -EINVAL;
  return kernel_transfer(f, iov, nr_segs, ppos, f->f_op->aio_write);
}

}  // namespace zelvo
