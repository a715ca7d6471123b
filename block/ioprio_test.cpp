// I/O priorities set and read by a MIPS program, and the I/O context's
// life across fork and exit.
#include <zelvo/iocontext.h>
#include <zelvo/ioprio.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>

#include "../fs/ktest_user.h"

namespace zelvo {
namespace {

KTEST(ioprio, program_sets_and_reads_priorities) {
  blk_ioc_init();
  ktest::exec_env env;
  ktest::program_run run(env, "blk_ioprio");
  KEXPECT(run.ended);
  KEXPECT_STREQ(run.output(), "");
  KEXPECT_EQ(run.status, 0);
}

// A context is created once and shared: a second lookup returns the same
// record with one more reference, and the task's exit-time detach leaves
// only the holder's reference.
KTEST(ioprio, context_is_created_once_and_outlives_its_task_while_held) {
  blk_ioc_init();
  task_struct* me = get_current();
  io_context* saved = me->io_context;
  me->io_context = nullptr;
  io_context* a = get_task_io_context(me, GFP_KERNEL, -1);
  KASSERT(a != nullptr);
  io_context* b = get_task_io_context(me, GFP_KERNEL, -1);
  KEXPECT(a == b);
  KEXPECT_EQ(atomic_read(&a->refcount), 3);
  KEXPECT_EQ(create_task_io_context(me, GFP_KERNEL, -1), 0);  // one exists: kept
  KEXPECT(me->io_context == a);
  put_io_context(b);
  exit_io_context(me);
  KEXPECT(me->io_context == nullptr);
  KEXPECT_EQ(atomic_read(&a->refcount), 1);
  KEXPECT_EQ(atomic_read(&a->nr_tasks), 0);
  put_io_context(a);
  put_io_context(nullptr);
  me->io_context = saved;
}

}  // namespace
}  // namespace zelvo
