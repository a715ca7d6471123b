// The context switch in the hosted build: the registers of native code are
// switched by the board (zs_switch_stack), on the tasks' kernel stacks in
// simulated RAM; the rest is the same bookkeeping as on the board.
#include <zelvo/bug.h>
#include <zelvo/kaddr.h>
#include <zelvo/sched.h>
#include <zelvo/seam.h>

#include <asm/mipsregs.h>
#include <asm/stackframe.h>
#include <asm/cpu.h>
#include <asm/switch_to.h>

namespace zelvo {

namespace {

// The task each CPU switched away from last: resume's result in the next
// task's context, and the argument of schedule_tail for a new one.
task_struct* switched_from[NR_CPUS];

// The CPU number from CP0 Context, as the exception entry finds it.
int this_cpu_from_context() { return static_cast<int>(read_c0_context() >> 23 >> 2); }

// The interrupt mask bits and IE stay as they are now.
constexpr u32 ST0_KEEP_ON_SWITCH = 0xff01;

}  // namespace

task_struct* resume(task_struct* prev, task_struct* next, thread_info* next_ti, int prev_used_fpu) {
  // This board's CPU has no FPU, so prev never owns one (prev_used_fpu 0).
  (void)prev_used_fpu;
  u32 status = read_c0_status();
  prev->thread.cp0_status = status;
  int cpu = this_cpu_from_context();
  kaddr_t base = to_kaddr(next_ti);
  kernelsp->sp[cpu] = base + THREAD_SIZE - 32;
  write_c0_status((next->thread.cp0_status & ~ST0_KEEP_ON_SWITCH) | (status & ST0_KEEP_ON_SWITCH));
  switched_from[cpu] = prev;
  // A task that never ran starts at its reg31; a switched-out one returns
  // from its own zs_switch_stack call.
  auto start = reinterpret_cast<void (*)()>(next->thread.reg31);
  next->thread.reg31 = 0;
  // prev runs, so it has started, even when it never came through here: a
  // secondary CPU's idle task starts from the CPU's own entry.
  prev->thread.reg31 = 0;
  // A dead task's stack is never resumed.
  u32* save_sp = prev->state == TASK_DEAD ? nullptr : &prev->thread.reg29;
  zs_switch_stack(save_sp, next->thread.reg29, base, THREAD_SIZE, start);
  // Back in this task: its watchpoints go into the CPU.
  if (test_ti_thread_flag(current_thread_info(), TIF_LOAD_WATCH)) mips_install_watch_registers();
  return switched_from[this_cpu_from_context()];
}

// A kernel thread whose function returned executed a program: it leaves
// for user mode as a new user task does.
extern "C" void ret_from_kernel_thread() {
  kernel_thread_first_run(switched_from[this_cpu_from_context()]);
  return_to_user_from_fork();
}

extern "C" void ret_from_fork() {
  fork_first_run(switched_from[this_cpu_from_context()]);
  return_to_user_from_fork();
}

}  // namespace zelvo
