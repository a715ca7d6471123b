// A kernel thread whose recursion runs its stack down is stopped and
// reported as a stack overflow naming the thread: by the board at a check
// point in the stack's reserve (hosted), or by the scheduler finding the
// stack's end mark overwritten (both builds). The report ends the run, so
// the test runs only when named (the build checks the report's text).
#include <zelvo/binfmts.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/seam.h>

#include "../ktest_tasks.h"

namespace zelvo {
namespace {

// Each level keeps a small frame, passes a check point and calls into the
// scheduler, as kernel code does: whichever check comes first must see the
// overflow before the frames reach the thread_info below.
[[gnu::noinline]] u32 run_down_the_stack(u32 depth) {
  volatile u8 frame[64];
  frame[depth % sizeof frame] = static_cast<u8>(depth);
  if (depth == ~0u) return 0;  // never: a 128 KB stack ends far sooner
  zs_checkpoint();
  schedule();
  return run_down_the_stack(depth + 1) + frame[depth % sizeof frame];
}

KTEST(crash_kernel_stack, deep_recursion_in_a_kernel_thread_is_reported_naming_it) {
  ktest::tasks_up();
  ktest::run_in_thread([] {
    set_task_comm(get_current(), "deep-recursion");
    run_down_the_stack(0);
  });
  KEXPECT(false);  // the report ends the run before this
}

}  // namespace
}  // namespace zelvo
