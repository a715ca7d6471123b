// Synchronous reads and writes through a file's asynchronous operations:
// the transfer is described by an I/O control block on the stack.
#include <zelvo/aio.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/read_write.h>
#include <zelvo/sched.h>
#include <zelvo/uio.h>

namespace zelvo {

void init_sync_kiocb(kiocb* iocb, file* f) {
  iocb->ki_filp = f;
  iocb->ki_pos = 0;
  iocb->ki_nbytes = 0;
  iocb->ki_left = 0;
  iocb->ki_obj_task = get_current();
}

namespace {

template <typename Op> ssize_t do_sync_rw(file* f, u32 buf, size_t len, s64* ppos, Op op) {
  iovec iov = {buf, static_cast<u32>(len)};
  kiocb kiocb;
  init_sync_kiocb(&kiocb, f);
  kiocb.ki_pos = *ppos;
  kiocb.ki_left = len;
  kiocb.ki_nbytes = len;
  ssize_t ret = op(&kiocb, &iov, 1, kiocb.ki_pos);
  *ppos = kiocb.ki_pos;
  return ret;
}

}  // namespace

ssize_t do_sync_read(file* f, u32 buf, size_t len, s64* ppos) {
  return do_sync_rw(f, buf, len, ppos, f->f_op->aio_read);
}

ssize_t do_sync_write(file* f, u32 buf, size_t len, s64* ppos) {
  return do_sync_rw(f, buf, len, ppos, f->f_op->aio_write);
}

}  // namespace zelvo
