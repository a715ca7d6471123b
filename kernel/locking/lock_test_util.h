// Helpers for the sleeping-lock tests: kernel stacks for the second CPU,
// the running task's signal-pending flag, and sleeping tasks stood in for
// by records whose state the lock's wake-ups change.
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/ktest_cpu.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo::locktest {

inline constexpr u32 PATIENCE = 2000000;  // check points

inline thread_union* new_stack() {
  constexpr u32 order = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;
  return reinterpret_cast<thread_union*>(__get_free_pages(GFP_KERNEL, order));
}
inline void free_stack(thread_union* s) {
  constexpr u32 order = __builtin_ctz(THREAD_SIZE) - PAGE_SHIFT;
  free_pages(reinterpret_cast<unsigned long>(s), order);
}

inline u32 load(const u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store(u32* p, u32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Spins through check points until cond() holds; false if it never does.
template <typename Cond>
bool wait_until(Cond cond) {
  for (u32 n = 0; n < PATIENCE; ++n) {
    if (cond()) return true;
    checkpoint();
  }
  return cond();
}

inline int list_length(const list_head* head) {
  int n = 0;
  if (head->next)
    for (const list_head* l = head->next; l != head; l = l->next) n++;
  return n;
}

// Sets or clears the running task's signal-pending flag for its scope.
class signal_pending_scope {
 public:
  signal_pending_scope() { current_thread_info()->flags |= MASK; }
  ~signal_pending_scope() { current_thread_info()->flags &= ~MASK; }

 private:
  static constexpr unsigned long MASK = 1ul << 1;
};

// A task asleep on a lock, as the lock sees it: a record in its list and a
// task marked asleep, which the lock's release wakes.
template <typename Waiter>
struct sleeper {
  task_struct task{};
  Waiter waiter{};
  void queue(list_head* list) {
    task.state = TASK_UNINTERRUPTIBLE;
    waiter.task = &task;
    list_add_tail(&waiter.list, list);
  }
  bool asleep() const { return task_state(&task) != TASK_RUNNING; }
};

}  // namespace zelvo::locktest
