// The board's question of whose kernel stack it found run down: the task
// that the stack's thread_info names, or the CPU's boot task on a stack
// that no task owns yet.
#include <zelvo/kaddr.h>
#include <zelvo/kernel.h>
#include <zelvo/sched.h>
#include <zelvo/seam.h>

extern "C" void kernel_stack_owner(uint32_t base, char* out, uint32_t size) {
  using namespace zelvo;
  const thread_info* ti = from_kaddr<thread_info>(base);
  const task_struct* p = ti->task;
  if (!p) {
    snprintf(out, size, "the boot task of CPU %u", ti->cpu);
    return;
  }
  snprintf(out, size, "pid %d (%.*s)", p->pid, static_cast<int>(sizeof(p->comm)), p->comm);
}
