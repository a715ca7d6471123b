// Iteration-safe lists.
#include <zelvo/bug.h>
#include <zelvo/klist.h>
#include <zelvo/sched.h>
#include <zelvo/seam_checkpoint.h>

namespace zelvo {

namespace {

constexpr uintptr_t KNODE_DEAD = 1;

klist* knode_klist(const klist_node* n) { return reinterpret_cast<klist*>(n->n_klist & ~KNODE_DEAD); }
bool knode_dead(const klist_node* n) { return n->n_klist & KNODE_DEAD; }

void knode_set_klist(klist_node* n, klist* k) {
  n->n_klist = reinterpret_cast<uintptr_t>(k);
  // The dead mark lives in bit 0, so a list must be at least 2-byte aligned.
  WARN_ON(knode_dead(n));
}

void knode_kill(klist_node* n) {
  WARN_ON(knode_dead(n));
  n->n_klist |= KNODE_DEAD;
}

klist_node* to_klist_node(list_head* n) { return container_of(n, klist_node, n_node); }

// A task in klist_remove waiting for its node to be released.
struct klist_waiter {
  list_head list;
  klist_node* node;
  task_struct* process;
  int woken;
};

spinlock klist_remove_lock;
list_head klist_remove_waiters = {&klist_remove_waiters, &klist_remove_waiters};

void klist_node_init(klist* k, klist_node* n) {
  INIT_LIST_HEAD(&n->n_node);
  atomic_set(&n->n_ref, 1);
  knode_set_klist(n, k);
  if (k->get) k->get(n);
}

// Unlinks a node whose count reached zero and wakes its waiters; the
// caller holds the list's lock.
void klist_release(klist_node* n) {
  list_del_init(&n->n_node);
  spin_lock(&klist_remove_lock);
  klist_waiter* waiter;
  klist_waiter* next;
  for (waiter = list_entry(klist_remove_waiters.next, klist_waiter, list); &waiter->list != &klist_remove_waiters;
       waiter = next) {
    next = list_entry(waiter->list.next, klist_waiter, list);
    if (waiter->node != n) continue;
    list_del_init(&waiter->list);
    smp_mb();
    __atomic_store_n(&waiter->woken, 1, __ATOMIC_RELEASE);
  }
  spin_unlock(&klist_remove_lock);
  n->n_klist = 0;
}

// Drops one reference, marking the node dead first when kill is set;
// returns whether the node was released. The caller holds the list's lock.
bool klist_dec_and_release(klist_node* n, bool kill) {
  if (kill) knode_kill(n);
  if (atomic_dec_return(&n->n_ref) != 0) return false;
  klist_release(n);
  return true;
}

void klist_put(klist_node* n, bool kill) {
  klist* k = knode_klist(n);
  void (*put)(klist_node*) = k->put;
  spin_lock(&k->k_lock);
  bool released = klist_dec_and_release(n, kill);
  spin_unlock(&k->k_lock);
  if (released && put) put(n);
}

}  // namespace

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*)) {
  INIT_LIST_HEAD(&k->k_list);
  spin_lock_init(&k->k_lock);
  k->get = get;
  k->put = put;
}

void klist_add_head(klist_node* n, klist* k) {
  klist_node_init(k, n);
  spin_lock(&k->k_lock);
  list_add(&n->n_node, &k->k_list);
  spin_unlock(&k->k_lock);
}

void klist_add_tail(klist_node* n, klist* k) {
  klist_node_init(k, n);
  spin_lock(&k->k_lock);
  list_add_tail(&n->n_node, &k->k_list);
  spin_unlock(&k->k_lock);
}

void klist_add_after(klist_node* n, klist_node* pos) {
  klist* k = knode_klist(pos);
  klist_node_init(k, n);
  spin_lock(&k->k_lock);
  list_add(&n->n_node, &pos->n_node);
  spin_unlock(&k->k_lock);
}

void klist_add_before(klist_node* n, klist_node* pos) {
  klist* k = knode_klist(pos);
  klist_node_init(k, n);
  spin_lock(&k->k_lock);
  list_add_tail(&n->n_node, &pos->n_node);
  spin_unlock(&k->k_lock);
}

void klist_del(klist_node* n) { klist_put(n, true); }

void klist_remove(klist_node* n) {
  klist_waiter waiter;
  waiter.node = n;
  waiter.process = get_current();
  waiter.woken = 0;
  spin_lock(&klist_remove_lock);
  list_add(&waiter.list, &klist_remove_waiters);
  spin_unlock(&klist_remove_lock);

  klist_del(n);

  // Until tasks can sleep, the waiter spins through check points, where the
  // walker holding the node can run and step past it.
  while (!__atomic_load_n(&waiter.woken, __ATOMIC_ACQUIRE)) checkpoint();
}

int klist_node_attached(const klist_node* n) { return n->n_klist != 0; }

void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n) {
  i->i_klist = k;
  i->i_cur = n;
  if (n) atomic_inc(&n->n_ref);
}

void klist_iter_init(klist* k, klist_iter* i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter* i) {
  if (i->i_cur) {
    klist_put(i->i_cur, false);
    i->i_cur = nullptr;
  }
}

klist_node* klist_next(klist_iter* i) {
  klist* k = i->i_klist;
  void (*put)(klist_node*) = k->put;
  klist_node* last = i->i_cur;
  bool last_released = false;

  spin_lock(&k->k_lock);
  list_head* next;
  if (last) {
    next = last->n_node.next;
    last_released = klist_dec_and_release(last, false);
  } else {
    next = k->k_list.next;
  }
  i->i_cur = nullptr;
  for (; next != &k->k_list; next = next->next) {
    klist_node* candidate = to_klist_node(next);
    if (knode_dead(candidate)) continue;
    WARN_ON(atomic_read(&candidate->n_ref) == 0);
    atomic_inc(&candidate->n_ref);
    i->i_cur = candidate;
    break;
  }
  spin_unlock(&k->k_lock);

  if (last_released && put) put(last);
  return i->i_cur;
}

}  // namespace zelvo
