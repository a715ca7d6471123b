// The running task. Until tasks are created, the code on each CPU runs as
// that CPU's boot task, whose record is kept here.
#include <zelvo/config.h>
#include <zelvo/sched.h>
#include <asm/thread_info.h>

namespace zelvo {

namespace {

task_struct boot_tasks[NR_CPUS];

}  // namespace

task_struct* get_current() {
  thread_info* ti = current_thread_info();
  return ti->task ? ti->task : &boot_tasks[ti->cpu];
}

}  // namespace zelvo
