// Test fixture of the futex tests: a real address space with an anonymous
// area that the kernel's user accesses reach through CPU 0's TLB and the
// page-fault path, kernel threads that share it (and so have thread ids and
// the real exit path), and helpers that run futex calls in those threads.
#pragma once

#include "ktest_tasks.h"

#include <asm/cacheflush.h>
#include <asm/cpu.h>
#include <asm/ktest_processor_state.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <zelvo/futex.h>
#include <zelvo/mman.h>
#include <zelvo/rmap.h>

namespace zelvo::futex_test {

inline constexpr u32 AREA = 0x00400000, AREA_PAGES = 8, READ_ONLY = 0x00500000, HOLE = 0x00600000;

struct fixture : ktest::saved_processor_state {
  mm_struct* saved_mm = get_current()->mm;
  mm_struct* saved_active_mm = get_current()->active_mm;
  u32 saved_limit = current_thread_info()->addr_limit;
  u32 saved_sigchld;
  mm_struct* mm;

  fixture() {
    ktest::tasks_up();
    ktest::exceptions_up();
    if (!vm_area_cachep) mmap_init();
    if (!anon_vma_cachep) anon_vma_init();
    init_zero_pfn();
    mm = mm_alloc();
    arch_pick_mmap_layout(mm);
    get_current()->mm = get_current()->active_mm = mm;
    current_thread_info()->addr_limit = USER_DS;
    map(AREA, AREA_PAGES * PAGE_SIZE, PROT_READ | PROT_WRITE);
    map(READ_ONLY, PAGE_SIZE, PROT_READ);
    switch_address_space(nullptr, mm);
    futex_init();
    // Threads are reaped as they exit.
    saved_sigchld = init_sighand.action[SIGCHLD - 1].sa.sa_handler;
    init_sighand.action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
  }
  ~fixture() {
    init_sighand.action[SIGCHLD - 1].sa.sa_handler = saved_sigchld;
    ktest::flush_reaped();
    local_flush_tlb_all();
    get_current()->mm = saved_mm;
    get_current()->active_mm = saved_active_mm;
    current_thread_info()->addr_limit = saved_limit;
    mmput(mm);
  }
  void map(u32 addr, u32 len, u32 prot) {
    u32 populate;
    down_write(&mm->mmap_sem);
    do_mmap_pgoff(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0, &populate);
    up_write(&mm->mmap_sem);
  }
  static u32 word(u32 addr) {
    u32 v = 0xdeadbeef;
    get_user(v, addr);
    return v;
  }
  static void set_word(u32 addr, u32 v) { put_user(v, addr); }
};

// Runs the other tasks (the test is CPU 0's idle task) until cond() holds.
template <typename Cond> bool settle(Cond cond) { return sched_test::run_until(cond, 100000); }

// A futex call made by a kernel thread sharing the fixture's address space.
struct call {
  u32 uaddr;
  int op;
  u32 val;
  u32 utime = 0;
  u32 uaddr2 = 0;
  u32 val3 = 0;
  int rt_prio = -1;  // made real-time at this priority before the call
  long result = 1;
  int tid = 0;
  bool done = false;
  int* order = nullptr;  // where the thread notes its finishing place
  int* counter = nullptr;
  task_struct* task = nullptr;
};

inline void make_rt(task_struct* p, int prio) {
  u32 flags = spin_lock_irqsave(&p->pi_lock);
  p->policy = SCHED_FIFO;
  p->rt_priority = static_cast<u32>(MAX_RT_PRIO - 1 - prio);
  p->normal_prio = prio;
  rt_mutex_setprio(p, prio);
  spin_unlock_irqrestore(&p->pi_lock, flags);
}

inline int call_main(void* arg) {
  auto* c = static_cast<call*>(arg);
  if (c->rt_prio >= 0) make_rt(get_current(), c->rt_prio);
  c->result = sys_futex(c->uaddr, c->op, c->val, c->utime, c->uaddr2, c->val3);
  if (c->counter) *c->order = (*c->counter)++;
  __atomic_store_n(&c->done, true, __ATOMIC_RELEASE);
  do_exit(0);
}

inline int thread_tid(task_struct* p) { return __task_pid_nr_ns(p, PIDTYPE_PID, nullptr); }

// Starts the call in a thread; the thread runs once the test schedules.
inline void start(call* c) {
  long pid = kernel_thread(call_main, c, SIGCHLD);
  c->tid = static_cast<int>(pid);
  c->task = find_task_by_vpid(static_cast<s32>(pid));
}

// Whether the thread sleeps in the kernel (in a futex call here).
inline bool sleeping(const call& c) {
  return !__atomic_load_n(&c.done, __ATOMIC_ACQUIRE) && task_state(c.task) == TASK_INTERRUPTIBLE;
}

}  // namespace zelvo::futex_test
