// Least forms of the return path's work, until signal delivery and process
// tracing exist: task work is run for the notify-resume flag, and the
// trace stops do nothing (no tracer can set the trace flags yet). They are
// weak, so the signal and tracing code replace them without further change.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zelvo/bug.h>
#include <zelvo/task_work.h>

namespace zelvo {

[[gnu::weak]] void do_notify_resume(pt_regs*, void*, u32 thread_info_flags) {
  // Nothing can make a signal pending before the signal engine exists.
  BUG_ON(thread_info_flags & (1u << TIF_SIGPENDING));
  if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
    clear_ti_thread_flag(current_thread_info(), TIF_NOTIFY_RESUME);
    task_work_run();
  }
}

[[gnu::weak]] int syscall_trace_enter(pt_regs*) { return 0; }

[[gnu::weak]] void syscall_trace_leave(pt_regs*) {}

}  // namespace zelvo
