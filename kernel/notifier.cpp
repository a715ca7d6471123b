// Notifier chains: registration by priority, the walk, and the four kinds of
// chain head that differ in their locking.
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/notifier.h>
#include <zelvo/rcupdate.h>
#include <zelvo/vmalloc.h>

namespace zelvo {

namespace {

// Publishes a pointer after the stores that prepared what it points to.
inline void publish(notifier_block** link, notifier_block* nb) { __atomic_store_n(link, nb, __ATOMIC_RELEASE); }

int notifier_chain_register(notifier_block** nl, notifier_block* n) {
  while (*nl && (*nl)->priority >= n->priority) nl = &(*nl)->next;
  n->next = *nl;
  publish(nl, n);
  return 0;
}

int notifier_chain_cond_register(notifier_block** nl, notifier_block* n) {
  while (*nl) {
    if (*nl == n) return 0;
    if (n->priority > (*nl)->priority) break;
    nl = &(*nl)->next;
  }
  n->next = *nl;
  publish(nl, n);
  return 0;
}

int notifier_chain_unregister(notifier_block** nl, notifier_block* n) {
  for (; *nl; nl = &(*nl)->next) {
    if (*nl == n) {
      publish(nl, n->next);
      return 0;
    }
  }
  return -2;
}

int notifier_call_chain(notifier_block** nl, u32 val, void* v, int nr_to_call, int* nr_calls) {
  int ret = NOTIFY_DONE;
  notifier_block* nb = __atomic_load_n(nl, __ATOMIC_ACQUIRE);
  while (nb && nr_to_call) {
    // The callback may unregister its own block: take the successor first.
    notifier_block* next = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);
    ret = nb->notifier_call(nb, val, v);
    if (nr_calls) (*nr_calls)++;
    if (ret & NOTIFY_STOP_MASK) break;
    nb = next;
    nr_to_call--;
  }
  return ret;
}

}  // namespace

// ---- Raw chains: the caller locks -------------------------------------------

int raw_notifier_chain_register(raw_notifier_head* nh, notifier_block* n) {
  return notifier_chain_register(&nh->head, n);
}

int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier_block* n) {
  return notifier_chain_unregister(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls) {
  return notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
}

int raw_notifier_call_chain(raw_notifier_head* nh, u32 val, void* v) {
  return __raw_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Atomic chains: a spinlock for changes, no lock for walks ----------------

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier_block* n) {
  spin_irqsave_guard guard(&nh->lock);
  return notifier_chain_register(&nh->head, n);
}

int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier_block* n) {
  int ret;
  {
    spin_irqsave_guard guard(&nh->lock);
    ret = notifier_chain_unregister(&nh->head, n);
  }
  // No CPU may still run the removed callback when this returns.
  synchronize_sched();
  return ret;
}

int __atomic_notifier_call_chain(atomic_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls) {
  rcu_read_lock();
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  rcu_read_unlock();
  return ret;
}

int atomic_notifier_call_chain(atomic_notifier_head* nh, u32 val, void* v) {
  return __atomic_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- Blocking chains: a read-write semaphore, none while booting -------------

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* n) {
  if (system_state == SYSTEM_BOOTING) return notifier_chain_register(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_register(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier_block* n) {
  down_write(&nh->rwsem);
  int ret = notifier_chain_cond_register(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* n) {
  if (system_state == SYSTEM_BOOTING) return notifier_chain_unregister(&nh->head, n);
  down_write(&nh->rwsem);
  int ret = notifier_chain_unregister(&nh->head, n);
  up_write(&nh->rwsem);
  return ret;
}

int __blocking_notifier_call_chain(blocking_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls) {
  if (!__atomic_load_n(&nh->head, __ATOMIC_RELAXED)) return NOTIFY_DONE;
  down_read(&nh->rwsem);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  up_read(&nh->rwsem);
  return ret;
}

int blocking_notifier_call_chain(blocking_notifier_head* nh, u32 val, void* v) {
  return __blocking_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- SRCU chains: a mutex, none while booting; walks are SRCU readers -----

void srcu_init_notifier_head(srcu_notifier_head* nh) {
  mutex_init(&nh->mutex);
  // A chain whose domain cannot get its per-CPU counters cannot be walked.
  BUG_ON(init_srcu_struct(&nh->srcu) < 0);
  nh->head = nullptr;
}

int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier_block* n) {
  if (system_state == SYSTEM_BOOTING) return notifier_chain_register(&nh->head, n);
  mutex_lock(&nh->mutex);
  int ret = notifier_chain_register(&nh->head, n);
  mutex_unlock(&nh->mutex);
  return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier_block* n) {
  if (system_state == SYSTEM_BOOTING) return notifier_chain_unregister(&nh->head, n);
  mutex_lock(&nh->mutex);
  int ret = notifier_chain_unregister(&nh->head, n);
  mutex_unlock(&nh->mutex);
  // No walk still runs the removed callback once this returns.
  synchronize_srcu(&nh->srcu);
  return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head* nh, u32 val, void* v, int nr_to_call, int* nr_calls) {
  int idx = srcu_read_lock(&nh->srcu);
  int ret = notifier_call_chain(&nh->head, val, v, nr_to_call, nr_calls);
  srcu_read_unlock(&nh->srcu, idx);
  return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head* nh, u32 val, void* v) {
  return __srcu_notifier_call_chain(nh, val, v, -1, nullptr);
}

// ---- The die chain -----------------------------------------------------------

namespace {
atomic_notifier_head die_chain;
}

int register_die_notifier(notifier_block* nb) {
  // A callback in module memory must be reachable from a trap in any
  // address space.
  vmalloc_sync_all();
  return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(notifier_block* nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int notify_die(u32 val, const char* str, pt_regs* regs, s32 err, s32 trap, s32 sig) {
  die_event_args args = {regs, str, err, trap, sig};
  return atomic_notifier_call_chain(&die_chain, val, &args);
}

}  // namespace zelvo
