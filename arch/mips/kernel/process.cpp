// The architecture's share of a task: a new task's first frame and switch
// record, and the idle loop.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kaddr.h>
#include <zelvo/mm.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>
#include <zelvo/smp.h>
#include <zelvo/string.h>

#include <asm/idle.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/switch_to.h>

namespace zelvo {

namespace {

constexpr u32 ST0_CU1 = 0x20000000;
constexpr u32 ST0_CU2 = 0x40000000;
// Word index of cp0_status in the user register frame: after the six
// argument-save words and the 32 general registers.
constexpr u32 PT_STATUS_WORD = 38;
// start_thread keeps every Status bit but CU0, CU1, FR and the KSU field.
constexpr u32 ST0_START_THREAD_KEEP = 0xcbffffe7;
constexpr u32 KSU_USER = 0x10;
// The task flag of a task that used the FP emulator.
constexpr u32 TASK_F_USED_MATH = 0x2000;
constexpr u32 ADDR_NO_RANDOMIZE = 0x0040000;

}  // namespace

pt_regs* task_pt_regs(const task_struct* p) {
  return from_kaddr<pt_regs>(to_kaddr(task_thread_info(p)) + THREAD_SIZE - 32 - PT_REGS_SIZE);
}

namespace {

constexpr unsigned long CLONE_SETTLS = 0x80000;
constexpr u32 USER_DS_LIMIT = 0x80000000u;

// A user process or thread: the parent's user frame, with the child's call
// returning 0 without error, on the new stack when one is given.
int copy_user_thread(unsigned long clone_flags, unsigned long usp, task_struct* p, pt_regs* childregs) {
  thread_info* ti = task_thread_info(p);
  const pt_regs* parent = task_pt_regs(get_current());
  *childregs = *parent;
  childregs->regs[7] = 0;
  childregs->regs[2] = 0;
  if (usp) childregs->regs[29] = static_cast<u32>(usp);
  ti->addr_limit = USER_DS_LIMIT;
  p->thread.reg29 = to_kaddr(childregs);
  p->thread.reg31 = reinterpret_cast<unsigned long>(&ret_from_fork);
  childregs->cp0_status &= ~(ST0_CU1 | ST0_CU2);
  clear_ti_thread_flag(ti, TIF_USEDFPU);
  // The fourth argument of clone is the new thread pointer.
  if (clone_flags & CLONE_SETTLS) ti->tp_value = parent->regs[7];
  return 0;
}

}  // namespace

int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg, task_struct* p) {
  thread_info* ti = task_thread_info(p);
  p->set_child_tid = 0;
  p->clear_child_tid = 0;
  // The CPU has neither an FPU nor the DSP extension: no hardware state to
  // copy into the child's record.
  kaddr_t childregs = to_kaddr(ti) + THREAD_SIZE - 32 - PT_REGS_SIZE;
  p->thread.cp0_status = read_c0_status() & ~(ST0_CU1 | ST0_CU2);
  if (!(p->flags & TASK_F_KTHREAD)) return copy_user_thread(clone_flags, usp, p, from_kaddr<pt_regs>(childregs));
  u32* regs = from_kaddr<u32>(childregs);
  memset(regs, 0, PT_REGS_SIZE);
  ti->addr_limit = 0;
  p->thread.reg16 = usp;
  p->thread.reg17 = arg;
  p->thread.reg29 = childregs;
  p->thread.reg31 = reinterpret_cast<unsigned long>(&ret_from_kernel_thread);
  regs[PT_STATUS_WORD] = p->thread.cp0_status | ST0_EXL;
  return 0;
}

// A new user task's first code after its first switch-in; the return to
// user mode follows (ret_from_fork).
extern "C" void fork_first_run(task_struct* prev) { schedule_tail(prev); }

extern "C" void kernel_thread_first_run(task_struct* prev) {
  schedule_tail(prev);
  task_struct* self = get_current();
  auto fn = reinterpret_cast<int (*)(void*)>(self->thread.reg16);
  fn(reinterpret_cast<void*>(self->thread.reg17));
  // A kernel thread's function returns only after it executed a program
  // (which took the thread's kernel-thread mark away); its user frame is
  // then the new program's, and the caller returns to user mode through it.
  BUG_ON(self->flags & TASK_F_KTHREAD);
}

void start_thread(pt_regs* regs, u32 pc, u32 sp) {
  // Coprocessors 0 and 1 unusable, FR clear, the mode bits set to user.
  regs->cp0_status = (regs->cp0_status & ST0_START_THREAD_KEEP) | KSU_USER;
  get_current()->flags &= ~TASK_F_USED_MATH;
  clear_ti_thread_flag(current_thread_info(), TIF_USEDFPU);
  // This CPU has no DSP extension: no accumulators to clear.
  regs->cp0_epc = pc;
  regs->regs[29] = sp;
}

u32 arch_align_stack(u32 sp) {
  if (!(get_current()->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) {
    u32 r;
    get_random_bytes(&r, sizeof r);
    sp -= r & 0xfff;
  }
  return sp & ~7u;
}

unsigned long thread_saved_pc(task_struct* tsk) { return tsk->thread.reg31; }

void exit_thread() {}
void flush_thread() {}

void cpu_idle() {
  int cpu = smp_processor_id();
  rcu_idle_enter();
  for (;;) {
    while (!need_resched() && cpu_online(cpu)) {
      if (cpu_wait) cpu_wait();
      else checkpoint();
    }
    rcu_idle_exit();
    schedule_preempt_disabled();
    rcu_idle_enter();
  }
}

}  // namespace zelvo
