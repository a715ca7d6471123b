// Starting kernel code on the second CPU for tests, through the board.
#include <zelvo/kaddr.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/ktest_seam.h>
#include <zelvo/seam.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include <asm/stackframe.h>

namespace zelvo::ktest {

namespace {

struct cpu_job {
  void (*fn)(void* arg);
  void* arg;
  thread_union* stack;
};

cpu_job jobs[NR_CPUS];

// The started CPU's first kernel function: its number comes from the thread
// information at the base of the stack it runs on.
void cpu_entry() {
  cpu_job& job = jobs[smp_processor_id()];
  job.fn(job.arg);
}

}  // namespace

bool start_on_cpu(int cpu, thread_union* stack, void (*fn)(void* arg), void* arg) {
  if (cpu < 0 || cpu >= NR_CPUS || cpu == smp_processor_id() || !fn || !stack) return false;
  if (zs_ktest_cpu_running(static_cast<u32>(cpu))) return false;
  kaddr_t base = to_kaddr(stack);
  if (base % THREAD_SIZE) return false;
  memset(&stack->info, 0, sizeof(stack->info));
  stack->info.cpu = static_cast<u32>(cpu);
  jobs[cpu] = cpu_job{fn, arg, stack};
  // Where this CPU's exception entry would find its kernel stack.
  u32 sp = base + INIT_STACK_OFFSET;
  kernelsp->sp[cpu] = sp;
  return zs_ktest_cpu_start(static_cast<u32>(cpu), base, THREAD_SIZE, sp - 16, cpu_entry) == 0;
}

bool wait_for_cpu(int cpu, u32 max_checkpoints) {
  if (cpu < 0 || cpu >= NR_CPUS) return false;
  for (u32 n = 0; zs_ktest_cpu_running(static_cast<u32>(cpu)); ++n) {
    if (n == max_checkpoints) return false;
    zs_checkpoint();
  }
  // The abandoned frames' redzones must not haunt the stack's next user.
  if (jobs[cpu].stack) zs_unpoison(to_kaddr(jobs[cpu].stack), THREAD_SIZE);
  jobs[cpu] = cpu_job{};
  return true;
}

}  // namespace zelvo::ktest
