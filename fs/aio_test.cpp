// Asynchronous I/O from user/programs/aio_ring.c through the system-call
// path, with a fixture file whose reads queue themselves and complete from
// a timer 20 ms later; and the context count after a process exits with
// contexts still open.
#include <asm/uaccess.h>
#include <zelvo/aio.h>
#include <zelvo/eventfd.h>
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/read_write.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>

#include "ktest_fds.h"
#include "ktest_user.h"
#include "ktest_vfs.h"
#include "../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

struct slow_request {
  timer_list timer;
  kiocb* iocb;
  s32 res;
};

void slow_complete(unsigned long data) {
  auto* req = reinterpret_cast<slow_request*>(data);
  aio_complete(req->iocb, req->res, 0);
  kfree(req);
}

// Fills the buffer with 'Q' at once, and reports the read done later.
ssize_t slow_aio_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, s64) {
  if (nr_segs < 1) return -EINVAL;
  u32 len = iov[0].iov_len < 4 ? iov[0].iov_len : 4;
  const char q[4] = {'Q', 'Q', 'Q', 'Q'};
  if (copy_to_user(iov[0].iov_base, q, len)) return -EFAULT;
  auto* req = static_cast<slow_request*>(kmalloc(sizeof(slow_request), GFP_KERNEL));
  if (!req) return -ENOMEM;
  req->iocb = iocb;
  req->res = static_cast<s32>(len);
  setup_timer(&req->timer, slow_complete, reinterpret_cast<unsigned long>(req));
  mod_timer(&req->timer, jiffies + 20);
  return -EIOCBQUEUED;
}

file_operations slow_fops() {
  file_operations ops = {};
  ops.read = do_sync_read;
  ops.aio_read = slow_aio_read;
  return ops;
}
const file_operations slow_file_ops = slow_fops();

KTEST(aio, program_cases) {
  ktest::pipes_up();
  aio_setup();
  const char* const cases[] = {"ring_header", "events_with_result_and_data", "partial_submission",
                               "eventfd_notification", "time_outs", "scribbled_head", "destroy_wakes_waiters",
                               "left_at_exit"};
  unsigned long before = aio_nr;
  for (const char* name : cases) {
    ktest::timers_fixture timers;
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ktest::exec_env env;
    env.round = ktest::one_ms;
    inode* slow = env.files.add("slow", "", 0, 0444);
    slow->i_fop = &slow_file_ops;
    ktest::programs_namespace ns(env);
    ktest::program_run run(env, "aio_ring", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
    // Contexts left open at exit are gone with the process.
    KEXPECT_EQ(aio_nr, before);
  }
}

}  // namespace
}  // namespace zelvo
