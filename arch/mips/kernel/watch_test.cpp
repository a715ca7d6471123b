// Watchpoints of a task: the tracer's record through the watch requests,
// and the task's state in and out of the CPU's watch registers.
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

struct watch_record {
  u32 style;
  u32 pad;
  u32 watchlo[8];
  u16 watchhi[8];
  u16 watch_masks[8];
  u32 num_valid;
  u32 pad2[9];
};
static_assert(sizeof(watch_record) == 112);

// This task with a CPU of two usable pairs, put back afterwards.
struct watch_fixture {
  cpuinfo_mips saved_cpu = cpu_data[0];
  task_struct* task = get_current();
  mips3264_watch_reg_state saved_state = task->thread.watch;
  watch_fixture() {
    cpu_data[0].options |= MIPS_CPU_WATCH;
    cpu_data[0].watch_reg_count = 2;
    cpu_data[0].watch_reg_use_count = 2;
    cpu_data[0].watch_reg_masks[0] = 0xfff;
    cpu_data[0].watch_reg_masks[1] = 0x3fb;
    task->thread.watch = {};
  }
  ~watch_fixture() {
    clear_ti_thread_flag(current_thread_info(), TIF_LOAD_WATCH);
    mips_clear_watch_registers();
    task->thread.watch = saved_state;
    cpu_data[0] = saved_cpu;
  }
  bool loading() { return test_ti_thread_flag(current_thread_info(), TIF_LOAD_WATCH); }
};

u32 uaddr(watch_record* r) { return __user_copy_kaddr(r); }

KTEST(watch, requests_check_every_pair_before_changing_any) {
  watch_fixture f;
  watch_record r;
  memset(&r, 0, sizeof r);
  struct {
    u32 lo0, lo1;
    u16 hi0;
    int result;
    bool loading;
  } cases[] = {
      {0x00400000 | 4, 0, 0x8, 0, true},
      {0x00400000 | 4, 0x80001000, 0, -EINVAL, true},  // kernel address: nothing changes
      {0x00400000 | 4, 0, 0x1000, -EINVAL, true},      // mask bit outside 3-11
      {0x00500000, 0x00600000, 0x8, 0, false},          // stored, but nothing enabled
  };
  for (const auto& c : cases) {
    r.watchlo[0] = c.lo0;
    r.watchlo[1] = c.lo1;
    r.watchhi[0] = c.hi0;
    KEXPECT_EQ(ptrace_set_watch_regs(f.task, uaddr(&r)), c.result);
    KEXPECT_EQ(f.loading(), c.loading);
  }
  KEXPECT_EQ(f.task->thread.watch.watchlo[0], 0x00500000u);
  KEXPECT_EQ(f.task->thread.watch.watchlo[1], 0x00600000u);

  memset(&r, 0xff, sizeof r);
  KEXPECT_EQ(ptrace_get_watch_regs(f.task, uaddr(&r)), 0);
  KEXPECT_EQ(r.style, 0u);
  KEXPECT_EQ(r.num_valid, 2u);
  KEXPECT_EQ(r.watchlo[1], 0x00600000u);
  KEXPECT_EQ(r.watchhi[0], 0x8u);
  KEXPECT_EQ(r.watch_masks[1], 0x3fbu);
  for (int i = 2; i < 8; ++i) {
    KEXPECT_EQ(r.watchlo[i], 0u);
    KEXPECT_EQ(r.watchhi[i], 0u);
    KEXPECT_EQ(r.watch_masks[i], 0u);
  }
  cpu_data[0].options &= ~MIPS_CPU_WATCH;
  KEXPECT_EQ(ptrace_get_watch_regs(f.task, uaddr(&r)), -EIO);
  KEXPECT_EQ(ptrace_set_watch_regs(f.task, uaddr(&r)), -EIO);
}

KTEST(watch, task_watchpoints_load_into_the_cpu_and_fired_bits_come_back) {
  watch_fixture f;
  // The board's core: one pair.
  cpu_data[0].watch_reg_count = 1;
  cpu_data[0].watch_reg_use_count = 1;
  f.task->thread.watch.watchlo[0] = 0x00001000 | 2;
  f.task->thread.watch.watchhi[0] = 0x8;
  mips_install_watch_registers();
  KEXPECT_EQ((read_c0<CP0_WATCHLO, 0>()), 0x00001002u);
  KEXPECT_EQ((read_c0<CP0_WATCHHI, 0>() & 0x40000ff8u), 0x40000008u);
  // Nothing reported as fired: the enabled conditions count.
  mips_read_watch_registers();
  KEXPECT_EQ(f.task->thread.watch.watchhi[0], 0x8u | 2);
  mips_clear_watch_registers();
  KEXPECT_EQ((read_c0<CP0_WATCHLO, 0>()), 0u);
}

}  // namespace
}  // namespace zelvo
