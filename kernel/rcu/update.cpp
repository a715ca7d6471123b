// Grace periods and deferred callbacks. Callbacks wait on one queue until
// rcu_barrier runs them after a grace period; nothing runs them on its own
// yet, since no CPU reports quiescent states from its tick.
#include <zelvo/cpumask.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>

namespace zelvo {

namespace {

spinlock callback_lock;
rcu_head* callbacks;
rcu_head** callbacks_tail = &callbacks;

}  // namespace

// While the boot CPU is the only one online, the caller itself is outside
// any read-side section, so a grace period has passed when it calls.
void synchronize_sched() { barrier(); }

void call_rcu(rcu_head* head, void (*func)(rcu_head* head)) {
  head->func = func;
  head->next = nullptr;
  spin_irqsave_guard guard(&callback_lock);
  *callbacks_tail = head;
  callbacks_tail = &head->next;
}

void rcu_barrier() {
  rcu_head* list;
  {
    spin_irqsave_guard guard(&callback_lock);
    list = callbacks;
    callbacks = nullptr;
    callbacks_tail = &callbacks;
  }
  synchronize_sched();
  while (list) {
    rcu_head* next = list->next;
    list->func(list);
    list = next;
  }
}

// The one callback queue above needs no set-up; per-CPU grace-period state
// comes with the quiescent-state reports from the tick.
void rcu_init() {}

}  // namespace zelvo
