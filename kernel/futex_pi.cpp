// Priority-inheriting futexes: the futex word names its owner, and each
// contended one is backed by a PI state whose real-time mutex is held, by
// proxy, by that owner, so that waiters boost it.
#include <zelvo/futex.h>

#include <asm/futex.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/pid.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

u32 task_vpid(task_struct* p) { return static_cast<u32>(__task_pid_nr_ns(p, PIDTYPE_PID, nullptr)); }

futex_pi_state* alloc_pi_state() {
  task_struct* cur = get_current();
  futex_pi_state* ps = cur->pi_state_cache;
  WARN_ON_ONCE(!ps);
  cur->pi_state_cache = nullptr;
  return ps;
}

void list_move_pi_state(futex_pi_state* ps, task_struct* from, task_struct* to) {
  if (from) {
    u32 flags = spin_lock_irqsave(&from->pi_lock);
    WARN_ON_ONCE(list_empty(&ps->list));
    list_del_init(&ps->list);
    spin_unlock_irqrestore(&from->pi_lock, flags);
  }
  u32 flags = spin_lock_irqsave(&to->pi_lock);
  WARN_ON_ONCE(!list_empty(&ps->list));
  list_add(&ps->list, &to->pi_state_list);
  ps->owner = to;
  spin_unlock_irqrestore(&to->pi_lock, flags);
}

void start_timeout(hrtimer_sleeper* t, int clock, const ktime_t& abs_time, u32 slack) {
  hrtimer_init(&t->timer, clock, HRTIMER_MODE_ABS);
  hrtimer_init_sleeper(t, get_current());
  hrtimer_set_expires_range_ns(&t->timer, abs_time, slack);
}

futex_q* futex_top_waiter(futex_hash_bucket* hb, const futex_key* key) {
  plist_node* pos;
  list_for_each_entry(pos, &hb->chain.node_list, node_list) {
    futex_q* q = container_of(pos, futex_q, list);
    if (match_futex(&q->key, key)) return q;
  }
  return nullptr;
}

// Removes the waiter of a PI futex and drops its state reference.
void unqueue_me_pi(futex_q* q) {
  __unqueue_futex(q);
  BUG_ON(!q->pi_state);
  free_pi_state(q->pi_state);
  q->pi_state = nullptr;
  spin_unlock(q->lock_ptr);
}

}  // namespace

// ---- PI states ---------------------------------------------------------------------------

int refill_pi_state_cache() {
  task_struct* cur = get_current();
  if (cur->pi_state_cache) return 0;
  auto* ps = static_cast<futex_pi_state*>(kmalloc(sizeof(futex_pi_state), GFP_KERNEL));
  if (!ps) return -ENOMEM;
  memset(ps, 0, sizeof *ps);
  INIT_LIST_HEAD(&ps->list);
  ps->refcount = 1;
  cur->pi_state_cache = ps;
  return 0;
}

void free_pi_state(futex_pi_state* ps) {
  if (__atomic_sub_fetch(&ps->refcount, 1, __ATOMIC_ACQ_REL)) return;
  if (ps->owner) {
    u32 flags = spin_lock_irqsave(&ps->owner->pi_lock);
    list_del_init(&ps->list);
    spin_unlock_irqrestore(&ps->owner->pi_lock, flags);
    rt_mutex_proxy_unlock(&ps->pi_mutex, ps->owner);
  }
  task_struct* cur = get_current();
  if (cur->pi_state_cache) {
    kfree(ps);
  } else {
    ps->owner = nullptr;
    ps->refcount = 1;
    cur->pi_state_cache = ps;
  }
}

int lookup_pi_state(u32 uval, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps) {
  u32 pid = uval & FW_TID_MASK;
  if (futex_q* q = futex_top_waiter(hb, key)) {
    futex_pi_state* p = q->pi_state;
    if (!p) return -EINVAL;
    WARN_ON_ONCE(!__atomic_load_n(&p->refcount, __ATOMIC_ACQUIRE));
    if (pid && p->owner && task_vpid(p->owner) != pid) return -EINVAL;
    __atomic_add_fetch(&p->refcount, 1, __ATOMIC_ACQ_REL);
    *ps = p;
    return 0;
  }
  if (!pid) return -ESRCH;
  rcu_read_lock();
  task_struct* p = find_task_by_vpid(static_cast<s32>(pid));
  if (p) get_task_struct(p);
  rcu_read_unlock();
  if (!p) return -ESRCH;
  u32 flags = spin_lock_irqsave(&p->pi_lock);
  if (p->flags & TASK_F_EXITING) {
    // Its exit clean-up may still hand the futex on: retry until it is done.
    int ret = (p->flags & TASK_F_EXIT_DONE) ? -ESRCH : -EAGAIN;
    spin_unlock_irqrestore(&p->pi_lock, flags);
    put_task_struct(p);
    return ret;
  }
  futex_pi_state* st = alloc_pi_state();
  rt_mutex_init_proxy_locked(&st->pi_mutex, p);
  st->key = *key;
  WARN_ON_ONCE(!list_empty(&st->list));
  list_add(&st->list, &p->pi_state_list);
  st->owner = p;
  spin_unlock_irqrestore(&p->pi_lock, flags);
  put_task_struct(p);
  *ps = st;
  return 0;
}

int futex_lock_pi_atomic(u32 uaddr, futex_hash_bucket* hb, futex_key* key, futex_pi_state** ps, task_struct* task,
                         int set_waiters) {
  u32 vpid = task_vpid(task);
  bool force_take = false;
  for (;;) {
    u32 newval = vpid | (set_waiters ? FW_WAITERS : 0), uval, curval;
    if (cmpxchg_futex_value_locked(&curval, uaddr, 0, newval)) return -EFAULT;
    if ((curval & FW_TID_MASK) == vpid) return -EDEADLK;
    if (!curval) return 1;
    uval = curval;
    newval = force_take ? ((curval & (FW_WAITERS | FW_OWNER_DIED)) | vpid) : (curval | FW_WAITERS);
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) return -EFAULT;
    if (curval != uval) continue;
    if (force_take) return 1;
    int ret = lookup_pi_state(uval, hb, key, ps);
    if (ret != -ESRCH) return ret;
    // No such owner: if the word's owner is gone (or the waiters bit was
    // stale), take the futex over, keeping its flag bits.
    if (get_futex_value_locked(&curval, uaddr)) return -EFAULT;
    if (curval & FW_TID_MASK) return -ESRCH;
    force_take = true;
  }
}

// ---- Ownership fix-ups -------------------------------------------------------------------

int fixup_pi_state_owner(u32 uaddr, futex_q* q, task_struct* newowner) {
  futex_pi_state* ps = q->pi_state;
  task_struct* oldowner = ps->owner;
  u32 newtid = task_vpid(newowner) | FW_WAITERS;
  if (!oldowner) newtid |= FW_OWNER_DIED;
  for (;;) {
    u32 uval, curval;
    int fault = get_futex_value_locked(&uval, uaddr);
    while (!fault) {
      u32 newval = (uval & FW_OWNER_DIED) | newtid;
      fault = cmpxchg_futex_value_locked(&curval, uaddr, uval, newval);
      if (fault || curval == uval) break;
      uval = curval;
    }
    if (!fault) break;
    spin_unlock(q->lock_ptr);
    int ret = fault_in_user_writeable(uaddr);
    spin_lock(q->lock_ptr);
    if (ps->owner != oldowner) return 0;  // somebody else fixed it up
    if (ret) return ret;
  }
  list_move_pi_state(ps, ps->owner, newowner);
  return 0;
}

int fixup_owner(u32 uaddr, futex_q* q, int locked) {
  futex_pi_state* ps = q->pi_state;
  task_struct* cur = get_current();
  if (locked) {
    if (ps->owner != cur) {
      int ret = fixup_pi_state_owner(uaddr, q, cur);
      return ret ? ret : 1;
    }
    return 1;
  }
  if (ps->owner == cur) {
    if (rt_mutex_trylock(&ps->pi_mutex)) return 1;
    spin_lock(&ps->pi_mutex.wait_lock);
    task_struct* owner = rt_mutex_owner(&ps->pi_mutex);
    if (!owner) owner = rt_mutex_next_owner(&ps->pi_mutex);
    spin_unlock(&ps->pi_mutex.wait_lock);
    return owner ? fixup_pi_state_owner(uaddr, q, owner) : 0;
  }
  if (rt_mutex_owner(&ps->pi_mutex) == cur)
    printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0,
           reinterpret_cast<void*>(ps->pi_mutex.owner), static_cast<void*>(ps->owner));
  return 0;
}

// ---- Lock and unlock ---------------------------------------------------------------------

int futex_lock_pi(u32 uaddr, u32 flags, const ktime_t* abs_time, int trylock) {
  if (refill_pi_state_cache()) return -ENOMEM;
  hrtimer_sleeper timeout, *to = nullptr;
  if (abs_time) {
    to = &timeout;
    start_timeout(to, CLOCK_REALTIME, *abs_time, 0);
  }
  int ret;
  futex_q q = futex_q_init();
  futex_hash_bucket* hb;
  for (;;) {
    ret = get_futex_key(uaddr, flags & FUTEX_F_SHARED, &q.key, true);
    if (ret) goto out;
  retry_private:
    hb = hash_futex(&q.key);
    q.lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, get_current(), 0);
    if (ret == 0) goto queue;
    spin_unlock(&hb->lock);
    if (ret == -EFAULT) {
      ret = fault_in_user_writeable(uaddr);
      if (!ret && !(flags & FUTEX_F_SHARED)) goto retry_private;
      drop_futex_key_refs(&q.key);
      if (ret) goto out;
      continue;  // the key of a shared futex may have changed
    }
    drop_futex_key_refs(&q.key);
    if (ret == -EAGAIN) {  // the owner is exiting
      _cond_resched();
      continue;
    }
    if (ret == 1) ret = 0;  // taken in the word
    goto out;
  }
queue:
  WARN_ON_ONCE(!q.pi_state);
  queue_me(&q, hb);
  if (!trylock) ret = rt_mutex_timed_lock(&q.pi_state->pi_mutex, to, 1);
  else ret = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;
  spin_lock(q.lock_ptr);
  {
    int res = fixup_owner(uaddr, &q, !ret);
    if (res) ret = res > 0 ? 0 : res;
  }
  if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == get_current()) rt_mutex_unlock(&q.pi_state->pi_mutex);
  unqueue_me_pi(&q);
  drop_futex_key_refs(&q.key);
out:
  if (to) hrtimer_cancel(&to->timer);
  return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

namespace {

int wake_futex_pi(u32 uaddr, u32 uval, futex_q* top) {
  futex_pi_state* ps = top->pi_state;
  task_struct* cur = get_current();
  if (!ps || ps->owner != cur) return -EINVAL;
  spin_lock(&ps->pi_mutex.wait_lock);
  task_struct* new_owner = rt_mutex_next_owner(&ps->pi_mutex);
  if (!new_owner) new_owner = top->task;  // its top waiter timed out meanwhile
  if (!(uval & FW_OWNER_DIED)) {
    u32 newval = FW_WAITERS | task_vpid(new_owner), curval;
    int ret = 0;
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)) ret = -EFAULT;
    else if (curval != uval) ret = -EINVAL;
    if (ret) {
      spin_unlock(&ps->pi_mutex.wait_lock);
      return ret;
    }
  }
  u32 flags = spin_lock_irqsave(&cur->pi_lock);
  WARN_ON_ONCE(list_empty(&ps->list));
  list_del_init(&ps->list);
  spin_unlock_irqrestore(&cur->pi_lock, flags);
  flags = spin_lock_irqsave(&new_owner->pi_lock);
  WARN_ON_ONCE(!list_empty(&ps->list));
  list_add(&ps->list, &new_owner->pi_state_list);
  ps->owner = new_owner;
  spin_unlock_irqrestore(&new_owner->pi_lock, flags);
  spin_unlock(&ps->pi_mutex.wait_lock);
  rt_mutex_unlock(&ps->pi_mutex);
  return 0;
}

int unlock_futex_pi(u32 uaddr, u32 uval) {
  if (uval & FW_OWNER_DIED) return 0;
  u32 oldval;
  if (cmpxchg_futex_value_locked(&oldval, uaddr, uval, 0)) return -EFAULT;
  return oldval != uval ? -EAGAIN : 0;
}

}  // namespace

int futex_unlock_pi(u32 uaddr, u32 flags) {
  u32 vpid = task_vpid(get_current());
  for (;;) {
    u32 uval;
    if (get_user(uval, uaddr)) return -EFAULT;
    if ((uval & FW_TID_MASK) != vpid) return -EPERM;
    futex_key key{};
    int ret = get_futex_key(uaddr, flags & FUTEX_F_SHARED, &key, true);
    if (ret) return ret;
    futex_hash_bucket* hb = hash_futex(&key);
    spin_lock(&hb->lock);
    bool fault = false;
    if (!(uval & FW_OWNER_DIED)) {
      u32 curval;
      if (cmpxchg_futex_value_locked(&curval, uaddr, vpid, 0)) {
        fault = true;
      } else if (curval == vpid) {
        spin_unlock(&hb->lock);
        drop_futex_key_refs(&key);
        return 0;
      } else {
        uval = curval;
      }
    }
    if (!fault) {
      futex_q* top = futex_top_waiter(hb, &key);
      ret = top ? wake_futex_pi(uaddr, uval, top) : unlock_futex_pi(uaddr, uval);
      if (ret != -EFAULT) {
        spin_unlock(&hb->lock);
        drop_futex_key_refs(&key);
        return ret;
      }
    }
    spin_unlock(&hb->lock);
    drop_futex_key_refs(&key);
    ret = fault_in_user_writeable(uaddr);
    if (ret) return ret;
  }
}

// ---- Wait, then requeue to a PI futex ----------------------------------------------------

int futex_wait_requeue_pi(u32 uaddr, u32 flags, u32 val, const ktime_t* abs_time, u32 uaddr2) {
  if (uaddr == uaddr2) return -EINVAL;
  hrtimer_sleeper timeout, *to = nullptr;
  if (abs_time) {
    to = &timeout;
    start_timeout(to, (flags & FUTEX_F_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, *abs_time,
                  static_cast<u32>(get_current()->timer_slack_ns));
  }
  rt_mutex_waiter rt_waiter{};
  futex_key key2{};
  int ret = get_futex_key(uaddr2, flags & FUTEX_F_SHARED, &key2, true);
  if (ret) goto out;
  {
    futex_q q = futex_q_init();
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;
    futex_hash_bucket* hb;
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret) goto out_key2;
    futex_wait_queue_me(hb, &q, to);

    spin_lock(&hb->lock);
    if (!match_futex(&q.key, &key2)) {
      // Woken before any requeue: a timeout, a signal or a spurious wake-up.
      WARN_ON_ONCE(q.lock_ptr && &hb->lock != q.lock_ptr);
      if (q.lock_ptr) __unqueue_futex(&q);
      spin_unlock(&hb->lock);
      ret = (to && !to->task) ? -ETIMEDOUT : signal_pending(get_current()) ? -ERESTARTNOINTR : -EAGAIN;
      drop_futex_key_refs(&q.key);
      goto out_key2;
    }
    spin_unlock(&hb->lock);

    if (!q.rt_waiter) {
      // The requeue took the PI futex for this task.
      if (q.pi_state && q.pi_state->owner != get_current()) {
        spin_lock(q.lock_ptr);
        ret = fixup_pi_state_owner(uaddr2, &q, get_current());
        spin_unlock(q.lock_ptr);
      }
      if (q.pi_state) {
        spin_lock(q.lock_ptr);
        free_pi_state(q.pi_state);
        q.pi_state = nullptr;
        spin_unlock(q.lock_ptr);
      }
    } else {
      WARN_ON_ONCE(!q.pi_state);
      rt_mutex* pi_mutex = &q.pi_state->pi_mutex;
      ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter, 1);
      spin_lock(q.lock_ptr);
      int res = fixup_owner(uaddr2, &q, !ret);
      if (res) ret = res > 0 ? 0 : res;
      if (ret == -EFAULT && rt_mutex_owner(pi_mutex) == get_current()) rt_mutex_unlock(pi_mutex);
      unqueue_me_pi(&q);
    }
    if (ret == -EINTR) ret = -EAGAIN;  // a restart would find the word changed
    drop_futex_key_refs(&q.key);
  }
out_key2:
  drop_futex_key_refs(&key2);
out:
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}

}  // namespace zelvo
