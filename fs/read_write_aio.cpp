// Synchronous reads and writes through a file's asynchronous operations:
// the transfer is described by an I/O control block on the caller's stack;
// an operation that queues itself is waited for, one that asks for a
// retry is run again after its kick.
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

ssize_t do_sync_rw(file* f, u32 buf, size_t len, s64* ppos, aio_op op) {
  iovec iov = {buf, static_cast<u32>(len)};
  kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  kiocb.ki_left = len;
  kiocb.ki_nbytes = len;
  ssize_t ret;
  for (;;) {
    ret = op(&kiocb, &iov, 1, kiocb.ki_pos);
    if (ret != -EIOCBRETRY) break;
    wait_on_retry_sync_kiocb(&kiocb);
  }
  if (ret == -EIOCBQUEUED) ret = wait_on_sync_kiocb(&kiocb);
  *ppos = kiocb.ki_pos;
  return ret;
}

}  // namespace

ssize_t do_sync_read(file* f, u32 buf, size_t len, s64* ppos) { return do_sync_rw(f, buf, len, ppos, f->f_op->aio_read); }

ssize_t do_sync_write(file* f, u32 buf, size_t len, s64* ppos) {
  return do_sync_rw(f, buf, len, ppos, f->f_op->aio_write);
}

}  // namespace zelvo
