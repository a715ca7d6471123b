// The per-process timers of the system-call interface: their records and
// ids, the timer system calls, the signal each expiry sends and the
// re-arming of a periodic timer when that signal is delivered.
#include <zelvo/seam_checkpoint.h>
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/pid.h>
#include <zelvo/posix-timers.h>
#include <zelvo/rcupdate.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

namespace zelvo {

void register_hrtimer_clocks();
void schedule_next_timer(k_itimer* timr);

namespace {

kmem_cache* posix_timers_cache;
// One id space for every process; lookups run under RCU.
idr posix_timers_id;
spinlock idr_lock;

enum : int { IT_ID_NOT_SET = 0, IT_ID_SET = 1 };

k_itimer* alloc_posix_timer() {
  auto* tmr = static_cast<k_itimer*>(kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL));
  if (!tmr) return nullptr;
  tmr->sigq = sigqueue_alloc();
  if (!tmr->sigq) {
    kmem_cache_free(posix_timers_cache, tmr);
    return nullptr;
  }
  memset(&tmr->sigq->info, 0, sizeof(siginfo));
  return tmr;
}

void k_itimer_rcu_free(rcu_head* head) {
  auto* tmr = reinterpret_cast<k_itimer*>(reinterpret_cast<char*>(head) - offsetof(k_itimer, it.rcu));
  kmem_cache_free(posix_timers_cache, tmr);
}

// A concurrent lookup may still hold the record: it goes after a grace
// period, and that lookup finds it_signal cleared.
void release_posix_timer(k_itimer* tmr, int it_id_set) {
  if (it_id_set) {
    u32 flags = spin_lock_irqsave(&idr_lock);
    idr_remove(&posix_timers_id, tmr->it_id);
    spin_unlock_irqrestore(&idr_lock, flags);
  }
  put_pid(tmr->it_pid);
  sigqueue_free(tmr->sigq);
  call_rcu_sched(&tmr->it.rcu, k_itimer_rcu_free);
}

// The pid that receives the signals of an event, or null for a bad event.
struct pid* good_sigevent(const sigevent* event) {
  task_struct* rtn = get_current()->group_leader;
  s32 notify = event->sigev_notify;
  if (notify & SIGEV_THREAD_ID) {
    rtn = find_task_by_vpid(event->sigev_notify_thread_id);
    if (!rtn || !same_thread_group(rtn, get_current()) || (notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL)
      return nullptr;
  }
  if ((notify & ~SIGEV_THREAD_ID) != SIGEV_NONE && (event->sigev_signo <= 0 || event->sigev_signo > _NSIG))
    return nullptr;
  return task_pid(rtn);
}

// The caller's own timer id, locked with interrupts saved; null for an id
// of another process or a timer being deleted.
k_itimer* lock_timer(s32 timer_id, u32* flags) {
  if (timer_id < 0) return nullptr;
  rcu_read_lock();
  auto* timr = static_cast<k_itimer*>(idr_lookup(&posix_timers_id, timer_id));
  if (timr) {
    *flags = spin_lock_irqsave(&timr->it_lock);
    if (timr->it_signal == get_current()->signal) {
      rcu_read_unlock();
      return timr;
    }
    spin_unlock_irqrestore(&timr->it_lock, *flags);
  }
  rcu_read_unlock();
  return nullptr;
}

void unlock_timer(k_itimer* timr, u32 flags) { spin_unlock_irqrestore(&timr->it_lock, flags); }

int timer_delete_hook(k_itimer* timer) {
  const k_clock* kc = clockid_to_kclock(timer->it_clock);
  if (WARN_ON_ONCE(!kc || !kc->timer_del)) return -EINVAL;
  return kc->timer_del(timer);
}

}  // namespace

int init_posix_timers() {
  register_hrtimer_clocks();
  if (!posix_timers_cache) {
    posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(k_itimer), alignof(k_itimer), SLAB_PANIC,
                                           nullptr);
    idr_init(&posix_timers_id);
    spin_lock_init(&idr_lock);
  }
  return 0;
}
device_initcall(init_posix_timers);

// ---- Signals of expiries -------------------------------------------------------------

int posix_timer_event(k_itimer* timr, int si_private) {
  timr->sigq->info._sifields._timer._sys_private = si_private;
  int ret = -1;
  rcu_read_lock();
  task_struct* task = pid_task(timr->it_pid, PIDTYPE_PID);
  if (task) {
    bool shared = !(timr->it_sigev_notify & SIGEV_THREAD_ID);
    ret = send_sigqueue(timr->sigq, task, shared);
  }
  rcu_read_unlock();
  // A target that is gone counts as queued: the timer is not re-armed.
  return ret > 0;
}

void do_schedule_next_timer(siginfo* info) {
  u32 flags;
  k_itimer* timr = lock_timer(info->_sifields._timer._tid, &flags);
  if (!timr) return;
  // A timer_settime since the expiry moved the counter on: that signal
  // belongs to the old setting and re-arms nothing.
  if (timr->it_requeue_pending == info->_sifields._timer._sys_private) {
    if (timr->it_clock < 0) posix_cpu_timer_schedule(timr);
    else schedule_next_timer(timr);
    info->_sifields._timer._overrun += timr->it_overrun_last;
  }
  unlock_timer(timr, flags);
}

// ---- System calls ---------------------------------------------------------------------

s32 sys_timer_create(s32 which_clock, u32 timer_event_spec, u32 created_timer_id) {
  const k_clock* kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->timer_create) return -EOPNOTSUPP;
  k_itimer* new_timer = alloc_posix_timer();
  if (!new_timer) return -EAGAIN;
  spin_lock_init(&new_timer->it_lock);

  idr_preload(GFP_KERNEL);
  u32 flags = spin_lock_irqsave(&idr_lock);
  int error = idr_alloc(&posix_timers_id, new_timer, 0, 0, GFP_ATOMIC);
  spin_unlock_irqrestore(&idr_lock, flags);
  if (error < 0) {
    release_posix_timer(new_timer, IT_ID_NOT_SET);
    return error == -ENOSPC ? -EAGAIN : error;
  }
  s32 new_timer_id = error;
  new_timer->it_id = new_timer_id;
  new_timer->it_clock = which_clock;
  new_timer->it_overrun = -1;

  task_struct* cur = get_current();
  sigevent event;
  if (timer_event_spec) {
    if (copy_from_user(&event, timer_event_spec, sizeof event)) {
      error = -EFAULT;
      goto out;
    }
    rcu_read_lock();
    new_timer->it_pid = get_pid(good_sigevent(&event));
    rcu_read_unlock();
    if (!new_timer->it_pid) {
      error = -EINVAL;
      goto out;
    }
  } else {
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGALRM;
    event.sigev_value.sival_int = new_timer_id;
    new_timer->it_pid = get_pid(task_pid(cur->group_leader));
  }

  new_timer->it_sigev_notify = event.sigev_notify;
  new_timer->sigq->info.si_signo = event.sigev_signo;
  new_timer->sigq->info._sifields._timer._sigval = event.sigev_value;
  new_timer->sigq->info._sifields._timer._tid = new_timer_id;
  new_timer->sigq->info.si_code = SI_TIMER;

  if (copy_to_user(created_timer_id, &new_timer_id, sizeof new_timer_id)) {
    error = -EFAULT;
    goto out;
  }
  error = kc->timer_create(new_timer);
  if (error) goto out;

  spin_lock_irq(&cur->sighand->siglock);
  new_timer->it_signal = cur->signal;
  list_add(&new_timer->list, &cur->signal->posix_timers);
  spin_unlock_irq(&cur->sighand->siglock);
  return 0;

out:
  release_posix_timer(new_timer, IT_ID_SET);
  return error;
}

s32 sys_timer_gettime(s32 timer_id, u32 setting) {
  u32 flags;
  k_itimer* timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  itimerspec cur_setting;
  memset(&cur_setting, 0, sizeof cur_setting);
  int ret = 0;
  const k_clock* kc = clockid_to_kclock(timr->it_clock);
  if (WARN_ON_ONCE(!kc || !kc->timer_get)) ret = -EINVAL;
  else kc->timer_get(timr, &cur_setting);
  unlock_timer(timr, flags);
  if (!ret && copy_to_user(setting, &cur_setting, sizeof cur_setting)) return -EFAULT;
  return ret;
}

s32 sys_timer_getoverrun(s32 timer_id) {
  u32 flags;
  k_itimer* timr = lock_timer(timer_id, &flags);
  if (!timr) return -EINVAL;
  s32 overrun = timr->it_overrun_last;
  unlock_timer(timr, flags);
  return overrun;
}

s32 sys_timer_settime(s32 timer_id, s32 flags, u32 new_setting, u32 old_setting) {
  if (!new_setting) return -EINVAL;
  itimerspec new_spec, old_spec;
  if (copy_from_user(&new_spec, new_setting, sizeof new_spec)) return -EFAULT;
  if (!timespec_valid(new_spec.it_interval) || !timespec_valid(new_spec.it_value)) return -EINVAL;
  memset(&old_spec, 0, sizeof old_spec);
  itimerspec* rtn = old_setting ? &old_spec : nullptr;
  int error;
  for (;;) {
    u32 lock_flags;
    k_itimer* timr = lock_timer(timer_id, &lock_flags);
    if (!timr) return -EINVAL;
    const k_clock* kc = clockid_to_kclock(timr->it_clock);
    if (WARN_ON_ONCE(!kc || !kc->timer_set)) error = -EINVAL;
    else error = kc->timer_set(timr, flags, &new_spec, rtn);
    unlock_timer(timr, lock_flags);
    if (error != TIMER_RETRY) break;
    // The expiry runs on the other CPU; the old value read first stands.
    rtn = nullptr;
    checkpoint();
  }
  if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof old_spec)) error = -EFAULT;
  return error;
}

s32 sys_timer_delete(s32 timer_id) {
  u32 flags;
  k_itimer* timer;
  for (;;) {
    timer = lock_timer(timer_id, &flags);
    if (!timer) return -EINVAL;
    if (timer_delete_hook(timer) != TIMER_RETRY) break;
    unlock_timer(timer, flags);
    checkpoint();
  }
  task_struct* cur = get_current();
  spin_lock(&cur->sighand->siglock);
  list_del(&timer->list);
  spin_unlock(&cur->sighand->siglock);
  timer->it_signal = nullptr;
  unlock_timer(timer, flags);
  release_posix_timer(timer, IT_ID_SET);
  return 0;
}

void exit_itimers(signal_struct* sig) {
  while (!list_empty(&sig->posix_timers)) {
    k_itimer* timer = list_entry(sig->posix_timers.next, k_itimer, list);
    u32 flags;
    for (;;) {
      flags = spin_lock_irqsave(&timer->it_lock);
      if (timer_delete_hook(timer) != TIMER_RETRY) break;
      spin_unlock_irqrestore(&timer->it_lock, flags);
      checkpoint();
    }
    list_del(&timer->list);
    timer->it_signal = nullptr;
    spin_unlock_irqrestore(&timer->it_lock, flags);
    release_posix_timer(timer, IT_ID_SET);
  }
}

}  // namespace zelvo
