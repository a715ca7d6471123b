// The futex operations: wait, wake, wake-op and requeue (with the steps of
// the requeue onto a priority-inheriting futex), and the system call.
#include <zelvo/futex.h>

#include <asm/futex.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/hrtimer.h>
#include <zelvo/pagefault.h>
#include <zelvo/sched.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

bool is_pi_waiter(const futex_q* q) { return q->pi_state || q->rt_waiter; }

futex_q* entry_of(list_head* l) { return container_of(container_of(l, plist_node, node_list), futex_q, list); }

// Sets up an on-stack sleeper for an absolute timeout with the task's slack.
void init_timeout(hrtimer_sleeper* t, u32 flags, const ktime_t& abs_time, u32 slack) {
  hrtimer_init(&t->timer, (flags & FUTEX_F_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  hrtimer_init_sleeper(t, get_current());
  hrtimer_set_expires_range_ns(&t->timer, abs_time, slack);
}

u32 task_slack(task_struct* p) { return static_cast<u32>(p->timer_slack_ns); }

// Wakes up to nr_wake waiters of key (at least one), those sharing a bit of
// bitset; -EINVAL if a PI waiter sits there. The bucket is locked.
int wake_matching(futex_hash_bucket* hb, const futex_key* key, int nr_wake, u32 bitset) {
  int woken = 0;
  list_head* head = &hb->chain.node_list;
  for (list_head *l = head->next, *next; l != head; l = next) {
    next = l->next;
    futex_q* q = entry_of(l);
    if (!match_futex(&q->key, key)) continue;
    if (is_pi_waiter(q)) return -EINVAL;
    if (!(q->bitset & bitset)) continue;
    wake_futex(q);
    if (++woken >= nr_wake) break;
  }
  return woken;
}

}  // namespace

int futex_wait(u32 uaddr, u32 flags, u32 val, const ktime_t* abs_time, u32 bitset) {
  if (!bitset) return -EINVAL;
  hrtimer_sleeper timeout, *to = nullptr;
  if (abs_time) {
    to = &timeout;
    init_timeout(to, flags, *abs_time, task_slack(get_current()));
  }
  int ret;
  for (;;) {
    futex_q q = futex_q_init();
    q.bitset = bitset;
    futex_hash_bucket* hb;
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret) break;
    futex_wait_queue_me(hb, &q, to);
    bool still_queued = unqueue_me(&q);
    drop_futex_key_refs(&q.key);
    if (!still_queued) {
      ret = 0;
      break;
    }
    if (to && !to->task) {
      ret = -ETIMEDOUT;
      break;
    }
    if (!signal_pending(get_current())) continue;  // a spurious wake-up
    ret = -ERESTARTSYS;
    if (!to) break;
    // The signal code restarts the call with the same absolute deadline
    // through the thread's restart record, once it has one.
    ret = -ERESTART_RESTARTBLOCK;
    break;
  }
  if (to) hrtimer_cancel(&to->timer);
  return ret;
}

int futex_wake(u32 uaddr, u32 flags, int nr_wake, u32 bitset) {
  if (!bitset) return -EINVAL;
  futex_key key{};
  int ret = get_futex_key(uaddr, flags & FUTEX_F_SHARED, &key, false);
  if (ret) return ret;
  futex_hash_bucket* hb = hash_futex(&key);
  spin_lock(&hb->lock);
  ret = wake_matching(hb, &key, nr_wake, bitset);
  spin_unlock(&hb->lock);
  drop_futex_key_refs(&key);
  return ret;
}

int futex_wake_op(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_wake2, u32 op) {
  for (;;) {
    futex_key key1{}, key2{};
    int ret = get_futex_key(uaddr1, flags & FUTEX_F_SHARED, &key1, false);
    if (ret) return ret;
    ret = get_futex_key(uaddr2, flags & FUTEX_F_SHARED, &key2, true);
    if (ret) {
      drop_futex_key_refs(&key1);
      return ret;
    }
    futex_hash_bucket* hb1 = hash_futex(&key1);
    futex_hash_bucket* hb2 = hash_futex(&key2);
    int op_ret;
    for (;;) {
      double_lock_hb(hb1, hb2);
      pagefault_disable();
      op_ret = futex_atomic_op_inuser(op, uaddr2);
      pagefault_enable();
      if (op_ret >= 0) break;
      double_unlock_hb(hb1, hb2);
      if (op_ret != -EFAULT) {
        drop_futex_key_refs(&key2);
        drop_futex_key_refs(&key1);
        return op_ret;
      }
      ret = fault_in_user_writeable(uaddr2);
      if (ret) {
        drop_futex_key_refs(&key2);
        drop_futex_key_refs(&key1);
        return ret;
      }
      if (flags & FUTEX_F_SHARED) break;
    }
    if (op_ret < 0) {  // a shared futex faulted: look the keys up again
      drop_futex_key_refs(&key2);
      drop_futex_key_refs(&key1);
      continue;
    }
    ret = wake_matching(hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
    if (ret >= 0 && op_ret > 0) {
      int more = wake_matching(hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
      ret = more < 0 ? more : ret + more;
    }
    double_unlock_hb(hb1, hb2);
    drop_futex_key_refs(&key2);
    drop_futex_key_refs(&key1);
    return ret;
  }
}

// ---- Requeue -----------------------------------------------------------------------------

namespace {

// Moves a waiter to key2 (and bucket hb2 when it differs).
void requeue_futex(futex_q* q, futex_hash_bucket* hb1, futex_hash_bucket* hb2, futex_key* key2) {
  if (hb1 != hb2) {
    plist_del(&q->list, &hb1->chain);
    plist_add(&q->list, &hb2->chain);
    q->lock_ptr = &hb2->lock;
  }
  get_futex_key_refs(key2);
  q->key = *key2;
}

// A command-11 waiter that the requeue made owner of the PI futex: it now
// belongs to key2 and is woken.
void requeue_pi_wake_futex(futex_q* q, futex_key* key, futex_hash_bucket* hb) {
  get_futex_key_refs(key);
  q->key = *key;
  __unqueue_futex(q);
  WARN_ON_ONCE(!q->rt_waiter);
  q->rt_waiter = nullptr;
  q->lock_ptr = &hb->lock;
  wake_up_state(q->task, TASK_NORMAL);
}

futex_q* futex_top_waiter(futex_hash_bucket* hb, const futex_key* key) {
  plist_node* pos;
  list_for_each_entry(pos, &hb->chain.node_list, node_list) {
    futex_q* q = container_of(pos, futex_q, list);
    if (match_futex(&q->key, key)) return q;
  }
  return nullptr;
}

// Tries to take the PI futex at uaddr2 for the top waiter of key1: 1 when
// it did (and woke that waiter), 0 when the waiter must block on the state
// returned in *ps, or a negative error.
int futex_proxy_trylock_atomic(u32 uaddr2, futex_hash_bucket* hb1, futex_hash_bucket* hb2, futex_key* key1,
                               futex_key* key2, futex_pi_state** ps, int set_waiters) {
  u32 curval;
  if (get_futex_value_locked(&curval, uaddr2)) return -EFAULT;
  futex_q* top = futex_top_waiter(hb1, key1);
  if (!top) return 0;
  if (!match_futex(top->requeue_pi_key, key2)) return -EINVAL;
  int ret = futex_lock_pi_atomic(uaddr2, hb2, key2, ps, top->task, set_waiters);
  if (ret == 1) requeue_pi_wake_futex(top, key2, hb2);
  return ret;
}

}  // namespace

int futex_requeue(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_requeue, const u32* cmpval,
                  int requeue_pi) {
  bool shared = flags & FUTEX_F_SHARED;
  if (requeue_pi) {
    if (refill_pi_state_cache()) return -ENOMEM;
    if (nr_wake != 1) return -EINVAL;
  }
  int task_count = 0, ret = 0, drop_count = 0;
  futex_pi_state* pi_state = nullptr;
retry:
  if (pi_state) {
    free_pi_state(pi_state);
    pi_state = nullptr;
  }
  futex_key key1{}, key2{};
  ret = get_futex_key(uaddr1, shared, &key1, false);
  if (ret) return ret;
  ret = get_futex_key(uaddr2, shared, &key2, requeue_pi);
  if (ret) {
    drop_futex_key_refs(&key1);
    return ret;
  }
  futex_hash_bucket* hb1 = hash_futex(&key1);
  futex_hash_bucket* hb2 = hash_futex(&key2);
retry_private:
  double_lock_hb(hb1, hb2);
  if (cmpval) {
    u32 curval;
    if (get_futex_value_locked(&curval, uaddr1)) {
      double_unlock_hb(hb1, hb2);
      ret = get_user(curval, uaddr1);
      if (ret) goto out_put_keys;
      if (!shared) goto retry_private;
      drop_futex_key_refs(&key2);
      drop_futex_key_refs(&key1);
      goto retry;
    }
    if (curval != *cmpval) {
      ret = -EAGAIN;
      goto out_unlock;
    }
  }
  if (requeue_pi && task_count - nr_wake < nr_requeue) {
    ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
    if (ret == 1) {
      WARN_ON_ONCE(pi_state);
      drop_count++;
      task_count++;
      u32 curval;
      ret = get_futex_value_locked(&curval, uaddr2);
      if (!ret) ret = lookup_pi_state(curval, hb2, &key2, &pi_state);
    }
    if (ret == -EFAULT) {
      double_unlock_hb(hb1, hb2);
      drop_futex_key_refs(&key2);
      drop_futex_key_refs(&key1);
      ret = fault_in_user_writeable(uaddr2);
      if (!ret) goto retry;
      return ret;
    }
    if (ret == -EAGAIN) {
      double_unlock_hb(hb1, hb2);
      drop_futex_key_refs(&key2);
      drop_futex_key_refs(&key1);
      _cond_resched();
      goto retry;
    }
    if (ret < 0) goto out_unlock;
  }
  {
    list_head* head = &hb1->chain.node_list;
    for (list_head *l = head->next, *next; l != head; l = next) {
      next = l->next;
      if (task_count - nr_wake >= nr_requeue) break;
      futex_q* q = entry_of(l);
      if (!match_futex(&q->key, &key1)) continue;
      if ((requeue_pi && !q->rt_waiter) || (!requeue_pi && q->rt_waiter) || q->pi_state) {
        ret = -EINVAL;
        break;
      }
      if (++task_count <= nr_wake && !requeue_pi) {
        wake_futex(q);
        continue;
      }
      if (requeue_pi && !match_futex(q->requeue_pi_key, &key2)) {
        ret = -EINVAL;
        break;
      }
      if (requeue_pi) {
        __atomic_add_fetch(&pi_state->refcount, 1, __ATOMIC_ACQ_REL);
        q->pi_state = pi_state;
        int r = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, q->rt_waiter, q->task, 1);
        if (r == 1) {
          requeue_pi_wake_futex(q, &key2, hb2);
          drop_count++;
          continue;
        }
        if (r) {
          q->pi_state = nullptr;
          free_pi_state(pi_state);
          ret = r;
          break;
        }
      }
      requeue_futex(q, hb1, hb2, &key2);
      drop_count++;
    }
  }
out_unlock:
  double_unlock_hb(hb1, hb2);
  // Each requeued or PI-woken waiter held a reference on key1.
  while (--drop_count >= 0) drop_futex_key_refs(&key1);
out_put_keys:
  drop_futex_key_refs(&key2);
  drop_futex_key_refs(&key1);
  if (pi_state) free_pi_state(pi_state);
  return ret ? ret : task_count;
}

// ---- Dispatch ----------------------------------------------------------------------------

long do_futex(u32 uaddr, int op, u32 val, const ktime_t* timeout, u32 uaddr2, u32 val2, u32 val3) {
  int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
  u32 flags = (op & FUTEX_PRIVATE_FLAG) ? 0 : FUTEX_F_SHARED;
  if (op & FUTEX_CLOCK_REALTIME) {
    flags |= FUTEX_F_CLOCKRT;
    if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI) return -ENOSYS;
  }
  switch (cmd) {
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
      if (!futex_cmpxchg_enabled) return -ENOSYS;
      break;
    default:
      break;
  }
  int nr2 = static_cast<int>(val2);
  switch (cmd) {
    case FUTEX_WAIT: return futex_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAIT_BITSET: return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE: return futex_wake(uaddr, flags, static_cast<int>(val), FUTEX_BITSET_MATCH_ANY);
    case FUTEX_WAKE_BITSET: return futex_wake(uaddr, flags, static_cast<int>(val), val3);
    case FUTEX_REQUEUE: return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), nr2, nullptr, 0);
    case FUTEX_CMP_REQUEUE: return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), nr2, &val3, 0);
    case FUTEX_WAKE_OP: return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), nr2, val3);
    case FUTEX_LOCK_PI: return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI: return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI: return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI: return futex_wait_requeue_pi(uaddr, flags, val, timeout, uaddr2);
    case FUTEX_CMP_REQUEUE_PI: return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), nr2, &val3, 1);
    default: return -ENOSYS;
  }
}

long sys_futex(u32 uaddr, int op, u32 val, u32 utime, u32 uaddr2, u32 val3) {
  int cmd = op & ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
  ktime_t t, *tp = nullptr;
  bool timed = cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
  if (utime && timed) {
    timespec ts;
    if (copy_from_user(&ts, utime, sizeof ts)) return -EFAULT;
    if (ts.tv_sec < 0 || static_cast<u32>(ts.tv_nsec) >= 1000000000u) return -EINVAL;
    t = timespec_to_ktime(ts);
    if (cmd == FUTEX_WAIT) t = ktime_add_safe(ktime_get(), t);
    tp = &t;
  }
  // The requeue commands and wake-op pass a count in place of the pointer.
  u32 val2 = 0;
  if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
    val2 = utime;
  return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

}  // namespace zelvo
