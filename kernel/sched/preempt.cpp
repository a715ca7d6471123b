// The preemption count, kept in the running task's thread information.
#include <zelvo/compiler.h>
#include <zelvo/preempt.h>
#include <zelvo/smp.h>

namespace zelvo {

u32 preempt_count() { return static_cast<u32>(current_thread_info()->preempt_count); }

void preempt_count_set(u32 count) { current_thread_info()->preempt_count = static_cast<int>(count); }

void preempt_count_add(u32 value) {
  current_thread_info()->preempt_count += static_cast<int>(value);
  barrier();
}

void preempt_count_sub(u32 value) {
  barrier();
  current_thread_info()->preempt_count -= static_cast<int>(value);
}

}  // namespace zelvo
