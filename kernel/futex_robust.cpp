// Robust futex lists and the exit-time clean-up: each thread registers a
// list in its own memory of the futexes it holds; when it ends, those whose
// word still names it are marked owner-died and a waiter is woken, and the
// PI states it still owns are released.
#include <zelvo/futex.h>

#include <asm/futex.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/pid.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/signal_struct.h>

namespace zelvo {

namespace {

u32 robust_head(const task_struct* p) {
  return static_cast<u32>(reinterpret_cast<uintptr_t>(p->robust_list));
}

// Reads a list pointer word: the address and its PI bit.
int fetch_robust_entry(u32* entry, u32 addr, u32* pi) {
  u32 word;
  if (get_user(word, addr)) return -EFAULT;
  *entry = word & ~1u;
  *pi = word & 1;
  return 0;
}

// Whether the current task may read p's state by the ptrace rules: itself,
// or matching real, effective and saved ids, or the tracing capability.
// The dumpable and capability-subset rules come with the ptrace layer.
bool may_read_task(task_struct* p) {
  task_struct* cur = get_current();
  if (p == cur || same_thread_group(p, cur)) return true;
  const cred* c = cur->cred;
  const cred* t = p->real_cred;
  bool ids_match = uid_eq(c->uid, t->euid) && uid_eq(c->uid, t->suid) && uid_eq(c->uid, t->uid) &&
                   gid_eq(c->gid, t->egid) && gid_eq(c->gid, t->sgid) && gid_eq(c->gid, t->gid);
  return ids_match || capable(CAP_SYS_PTRACE);
}

}  // namespace

long sys_set_robust_list(u32 head, u32 len) {
  if (!futex_cmpxchg_enabled) return -ENOSYS;
  if (len != ROBUST_LIST_HEAD_SIZE) return -EINVAL;
  get_current()->robust_list = reinterpret_cast<robust_list_head*>(static_cast<uintptr_t>(head));
  return 0;
}

long sys_get_robust_list(int pid, u32 head_ptr, u32 len_ptr) {
  if (!futex_cmpxchg_enabled) return -ENOSYS;
  u32 head;
  rcu_read_lock();
  task_struct* p = pid ? find_task_by_vpid(pid) : get_current();
  if (!p) {
    rcu_read_unlock();
    return -ESRCH;
  }
  bool allowed = may_read_task(p);
  head = robust_head(p);
  rcu_read_unlock();
  if (!allowed) return -EPERM;
  if (put_user(ROBUST_LIST_HEAD_SIZE, len_ptr)) return -EFAULT;
  return put_user(head, head_ptr) ? -EFAULT : 0;
}

int handle_futex_death(u32 uaddr, task_struct* curr, int pi) {
  u32 tid = static_cast<u32>(__task_pid_nr_ns(curr, PIDTYPE_PID, nullptr));
  for (;;) {
    u32 uval;
    if (get_user(uval, uaddr)) return -1;
    if ((uval & FW_TID_MASK) != tid) return 0;
    u32 mval = (uval & FW_WAITERS) | FW_OWNER_DIED, nval;
    if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
      if (fault_in_user_writeable(uaddr)) return -1;
      continue;
    }
    if (nval != uval) continue;
    // PI futexes are handed on by the PI-state clean-up instead.
    if (!pi && (uval & FW_WAITERS)) futex_wake(uaddr, FUTEX_F_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
  }
}

void exit_robust_list(task_struct* curr) {
  if (!futex_cmpxchg_enabled) return;
  u32 head = robust_head(curr);
  u32 entry, pi, pending, pip, futex_offset;
  if (fetch_robust_entry(&entry, head, &pi)) return;
  if (get_user(futex_offset, head + 4)) return;
  if (fetch_robust_entry(&pending, head + 8, &pip)) return;
  u32 limit = ROBUST_LIST_LIMIT;
  while (entry != head) {
    u32 next_entry, next_pi;
    int rc = fetch_robust_entry(&next_entry, entry, &next_pi);
    if (entry != pending && handle_futex_death(entry + futex_offset, curr, static_cast<int>(pi))) return;
    if (rc) return;
    entry = next_entry;
    pi = next_pi;
    if (!--limit) break;
    _cond_resched();
  }
  if (pending) handle_futex_death(pending + futex_offset, curr, static_cast<int>(pip));
}

void exit_pi_state_list(task_struct* curr) {
  if (!futex_cmpxchg_enabled) return;
  list_head* head = &curr->pi_state_list;
  u32 flags = spin_lock_irqsave(&curr->pi_lock);
  while (!list_empty(head)) {
    list_head* next = head->next;
    futex_pi_state* ps = list_entry(next, futex_pi_state, list);
    futex_key key = ps->key;
    futex_hash_bucket* hb = hash_futex(&key);
    spin_unlock_irqrestore(&curr->pi_lock, flags);
    spin_lock(&hb->lock);
    flags = spin_lock_irqsave(&curr->pi_lock);
    if (head->next != next) {  // changed while no lock was held
      spin_unlock(&hb->lock);
      continue;
    }
    WARN_ON_ONCE(ps->owner != curr);
    WARN_ON_ONCE(list_empty(&ps->list));
    list_del_init(&ps->list);
    ps->owner = nullptr;
    spin_unlock_irqrestore(&curr->pi_lock, flags);
    // The woken top waiter finds no owner and takes the state over with
    // the owner-died bit in the word.
    rt_mutex_unlock(&ps->pi_mutex);
    spin_unlock(&hb->lock);
    flags = spin_lock_irqsave(&curr->pi_lock);
  }
  spin_unlock_irqrestore(&curr->pi_lock, flags);
}

}  // namespace zelvo
