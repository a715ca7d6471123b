// The architecture's part of every task: the registers of a switched-out
// task and its floating-point and DSP state.
#pragma once

#include <zelvo/types.h>

namespace zelvo {

// A task's floating-point state: 32 64-bit register images (in the 32-bit
// register model, single register 2k+1 is the high word of image 2k) and FCSR.
struct fpu_state {
  u64 fpr[32];
  u32 fcr31;
  u32 pad;
};
static_assert(sizeof(fpu_state) == 264);

// DSP extension state: hi1, lo1, hi2, lo2, hi3, lo3, DSP control.
struct dsp_state {
  u32 dspr[6];
  u32 dspcontrol;
};

// A task's hardware watchpoints: WatchLo values (address bits 31-3 and the
// enables I = 4, R = 2, W = 1) and WatchHi bits 0-11 (address mask; after a
// watch exception, which conditions fired).
struct mips3264_watch_reg_state {
  u32 watchlo[4];
  u16 watchhi[4];
};

// The registers the context switch keeps for a task that is not running.
// reg16..reg23 are s0-s7; a new kernel thread's reg16 holds its function and
// reg17 the argument. reg29 is the kernel stack pointer (a kernel address),
// reg31 the address at which the task resumes. They are unsigned long so
// that the hosted build's native code addresses fit: on the board they are
// the 32-bit words the switch stores.
struct thread_struct {
  unsigned long reg16;
  unsigned long reg17;
  unsigned long reg18;
  unsigned long reg19;
  unsigned long reg20;
  unsigned long reg21;
  unsigned long reg22;
  unsigned long reg23;
  u32 reg29;
  unsigned long reg30;
  unsigned long reg31;
  u32 cp0_status;
  fpu_state fpu;
  dsp_state dsp;
  mips3264_watch_reg_state watch;
};

struct pt_regs;
struct task_struct;

// The saved user registers of a task: the frame 32 bytes below the top of
// its kernel stack.
pt_regs* task_pt_regs(const task_struct* p);

// Where a task that is not running resumes, for task dumps: the address its
// switch record holds. The hosted build's switch keeps no resume address
// once a task has run, so there it is 0 after the first run.
unsigned long thread_saved_pc(task_struct* tsk);

// The wait channel of a sleeping task: the first address of its kernel call
// chain outside the scheduler; 0 while it runs or when it is not known.
unsigned long get_wchan(task_struct* task);

// Drops per-thread architecture state at program execution (none here).
void flush_thread();
void exit_thread();

// Prepares the user frame of the current task for a new program: user
// mode, no coprocessors, the entry and the stack pointer.
void start_thread(pt_regs* regs, u32 pc, u32 sp);
// The new program's stack top, lowered by a random amount unless the task
// or the system turned randomisation off; 8-byte aligned.
u32 arch_align_stack(u32 sp);

}  // namespace zelvo
