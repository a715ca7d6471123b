// Sections in which the current thread must not take page faults: the
// disable count is the thread's preemption depth, which the fault handler
// checks before it would take the address-space semaphore, so a fault in
// such a section is served by the exception-table fix-up alone.
#include <zelvo/bug.h>
#include <zelvo/pagefault.h>
#include <zelvo/preempt.h>

namespace zelvo {

namespace {

constexpr u32 PREEMPT_DEPTH_MASK = 0xff;

}  // namespace

void pagefault_disable() {
  preempt_count_add(1);
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

void pagefault_enable() {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  if (WARN_ON(!(preempt_count() & PREEMPT_DEPTH_MASK))) return;
  preempt_count_sub(1);
}

bool pagefault_disabled() { return preempt_count() & PREEMPT_DEPTH_MASK; }

}  // namespace zelvo
