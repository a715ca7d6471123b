// A new user task's first frame: a copy of the parent's user frame in which
// the child's call returns 0, on the new stack and with the new thread
// pointer when clone asks for them.
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <zelvo/gfp.h>
#include <zelvo/kaddr.h>
#include <zelvo/ktest.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {
namespace {

constexpr unsigned int STACK_ORDER = __builtin_ctz(THREAD_SIZE / PAGE_SIZE);
constexpr unsigned long CLONE_SETTLS = 0x80000;
constexpr u32 ST0_CU1 = 0x20000000, ST0_CU2 = 0x40000000;

KTEST(copy_thread, user_child_copies_the_parent_frame) {
  pt_regs* parent = task_pt_regs(get_current());
  pt_regs saved = *parent;
  thread_info* ti = current_thread_info();
  unsigned long saved_tp = ti->tp_value;
  ti->tp_value = 0x1234;
  for (u32 i = 0; i < 32; ++i) parent->regs[i] = 0x100 + i;
  parent->regs[7] = 0x7700;  // clone's fourth argument: the new thread pointer
  parent->cp0_epc = 0x00400010;
  parent->cp0_status = 0x7000ff13;
  parent->hi = 5;
  parent->lo = 6;

  struct {
    unsigned long flags, usp;
    u32 sp;
    unsigned long tp;
  } cases[] = {
      {0, 0, 0x100 + 29, 0x1234},                        // fork: same stack, inherited pointer
      {CLONE_SETTLS, 0x7ff00000, 0x7ff00000, 0x7700},  // clone with a stack and TLS
  };
  for (const auto& c : cases) {
    auto* child_ti = reinterpret_cast<thread_info*>(__get_free_pages(GFP_KERNEL, STACK_ORDER));
    KASSERT(child_ti);
    memcpy(child_ti, ti, sizeof *child_ti);
    set_ti_thread_flag(child_ti, TIF_USEDFPU);
    auto* child = static_cast<task_struct*>(kzalloc(sizeof(task_struct), GFP_KERNEL));
    child->stack = child_ti;
    child->set_child_tid = child->clear_child_tid = 1;
    KEXPECT_EQ(copy_thread(c.flags, c.usp, 0, child), 0);
    const pt_regs* r = task_pt_regs(child);
    KEXPECT_EQ(r->regs[2], 0u);
    KEXPECT_EQ(r->regs[7], 0u);
    KEXPECT_EQ(r->regs[29], c.sp);
    KEXPECT_EQ(r->regs[16], 0x100u + 16);
    KEXPECT_EQ(r->cp0_epc, 0x00400010u);
    KEXPECT_EQ(r->hi, 5u);
    KEXPECT_EQ(r->lo, 6u);
    KEXPECT_EQ(r->cp0_status, 0x7000ff13u & ~(ST0_CU1 | ST0_CU2));
    KEXPECT_EQ(child_ti->tp_value, c.tp);
    KEXPECT_EQ(child_ti->addr_limit, 0x80000000u);
    KEXPECT(!test_ti_thread_flag(child_ti, TIF_USEDFPU));
    KEXPECT_EQ(child->thread.reg29, to_kaddr(r));
    KEXPECT_EQ(child->thread.reg31, reinterpret_cast<unsigned long>(&ret_from_fork));
    KEXPECT_EQ(child->set_child_tid, 0u);
    KEXPECT_EQ(child->clear_child_tid, 0u);
    // The parent's frame is untouched.
    KEXPECT_EQ(parent->regs[7], 0x7700u);
    kfree(child);
    free_pages(reinterpret_cast<unsigned long>(child_ti), STACK_ORDER);
  }
  *parent = saved;
  ti->tp_value = saved_tp;
}

}  // namespace
}  // namespace zelvo
