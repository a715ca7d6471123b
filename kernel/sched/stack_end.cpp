// The end mark of kernel stacks. A task's frames grow down towards its
// thread_info at the stack's base; the word just above that record holds
// THREAD_STACK_END_MAGIC. Frames that ran over it have used the whole stack,
// and the record below (the task's CPU number, preempt count, address
// limit) is next: checked at every call into the scheduler, an overflow is
// reported with the task it happened in, rather than found later as a
// garbled CPU number or task pointer somewhere else.
#include "sched.h"
#include <zelvo/panic.h>
#include <zelvo/printk.h>

#include <asm/traps.h>

namespace zelvo {

void mark_stack_end(task_struct* p) { *end_of_stack(p) = THREAD_STACK_END_MAGIC; }

void check_stack_end(task_struct* prev) {
  if (*end_of_stack(prev) == THREAD_STACK_END_MAGIC) return;
  // The task record is not on the stack: its name and number are sound
  // even when its thread_info is not.
  printk(KERN_EMERG "kernel stack overflow in task %d (%s): the end mark of its stack is overwritten\n", prev->pid,
         prev->comm);
  dump_stack();
  panic("kernel stack overflow in task %d (%s)", prev->pid, prev->comm);
}

}  // namespace zelvo
