// The per-tick check of CPU-time timers for the task that was running: its
// own timers and, while the group's accumulator runs, the process timers,
// the CPU-time interval timers and the CPU-time limit; the real-time
// watchdog limit. Cached earliest expiries keep the usual tick cheap.
#include "posix_cpu_timers.h"

#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/signal.h>

namespace zelvo {

using namespace cpu_timer;

namespace {

// At most this many timers of one list fire per tick; the rest next tick.
constexpr int MAX_FIRE_PER_TICK = 19;

bool task_cputime_zero(const task_cputime_expires& e) { return !e.prof_exp && !e.virt_exp && !e.sched_exp; }

bool task_cputime_expired(const task_cputime& sample, const task_cputime_expires& e) {
  return (e.prof_exp && static_cast<u32>(sample.utime + sample.stime) >= e.prof_exp) ||
         (e.virt_exp && sample.utime >= e.virt_exp) || (e.sched_exp && sample.sum_exec_runtime >= e.sched_exp);
}

bool fastpath_timer_check(task_struct* tsk) {
  if (!task_cputime_zero(tsk->cputime_expires)) {
    task_cputime sample{tsk->utime, tsk->stime, tsk->se.sum_exec_runtime};
    if (task_cputime_expired(sample, tsk->cputime_expires)) return true;
  }
  signal_struct* sig = tsk->signal;
  if (__atomic_load_n(&sig->cputimer.running, __ATOMIC_RELAXED)) {
    spin_lock(&sig->cputimer.lock);
    task_cputime group{sig->cputimer.utime, sig->cputimer.stime, sig->cputimer.sum_exec_runtime};
    spin_unlock(&sig->cputimer.lock);
    if (task_cputime_expired(group, sig->cputime_expires)) return true;
  }
  return false;
}

// Moves the expired timers at the front of a list to firing; the expiry of
// the first one left (0 if none).
u64 collect_expired(list_head* timers, u64 now, list_head* firing) {
  int moved = 0;
  while (!list_empty(timers)) {
    cpu_timer_list* t = list_entry(timers->next, cpu_timer_list, entry);
    if (moved == MAX_FIRE_PER_TICK || now < t->expires) return t->expires;
    t->firing = 1;
    list_move_tail(&t->entry, firing);
    ++moved;
  }
  return 0;
}

void check_thread_timers(task_struct* tsk, list_head* firing) {
  task_cputime_expires* e = &tsk->cputime_expires;
  e->prof_exp = static_cast<u32>(
      collect_expired(&tsk->cpu_timers[CPUCLOCK_PROF], static_cast<u32>(tsk->utime + tsk->stime), firing));
  e->virt_exp = static_cast<u32>(collect_expired(&tsk->cpu_timers[CPUCLOCK_VIRT], tsk->utime, firing));
  e->sched_exp = collect_expired(&tsk->cpu_timers[CPUCLOCK_SCHED], tsk->se.sum_exec_runtime, firing);

  // The real-time watchdog: how long a real-time task ran without sleeping.
  signal_struct* sig = tsk->signal;
  u32 soft = __atomic_load_n(&sig->rlim[RLIMIT_RTTIME].rlim_cur, __ATOMIC_RELAXED);
  if (soft == RLIM_INFINITY) return;
  u32 hard = __atomic_load_n(&sig->rlim[RLIMIT_RTTIME].rlim_max, __ATOMIC_RELAXED);
  constexpr u32 USEC_PER_TICK = 1000000 / HZ;
  if (hard != RLIM_INFINITY && tsk->rt.timeout > (hard + USEC_PER_TICK - 1) / USEC_PER_TICK) {
    __group_send_sig_info(SIGKILL, SEND_SIG_PRIV_ptr(), tsk);
    return;
  }
  if (tsk->rt.timeout > (soft + USEC_PER_TICK - 1) / USEC_PER_TICK) {
    // Again after one more second of running.
    if (soft < hard) sig->rlim[RLIMIT_RTTIME].rlim_cur = soft + 1000000;
    printk(KERN_INFO "RT Watchdog Timeout: %s[%d]\n", tsk->comm, tsk->pid);
    __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV_ptr(), tsk);
  }
}

void check_cpu_itimer(task_struct* tsk, cpu_itimer* it, u32* expires, u32 cur_time, int signo) {
  if (!it->expires) return;
  if (cur_time >= it->expires) {
    if (it->incr) {
      it->expires += it->incr;
      // The interval was rounded up to whole jiffies: take a jiffy back
      // whenever the rounding adds up to one.
      it->error += it->incr_error;
      if (it->error >= onecputick) {
        it->expires -= 1;
        it->error -= onecputick;
      }
    } else {
      it->expires = 0;
    }
    __group_send_sig_info(signo, SEND_SIG_PRIV_ptr(), tsk);
  }
  if (it->expires && (!*expires || it->expires < *expires)) *expires = it->expires;
}

void check_process_timers(task_struct* tsk, list_head* firing) {
  signal_struct* sig = tsk->signal;
  task_cputime cputime;
  thread_group_cputimer(tsk, &cputime);
  u32 utime = cputime.utime;
  u32 ptime = utime + cputime.stime;
  u32 prof_expires = static_cast<u32>(collect_expired(&sig->cpu_timers[CPUCLOCK_PROF], ptime, firing));
  u32 virt_expires = static_cast<u32>(collect_expired(&sig->cpu_timers[CPUCLOCK_VIRT], utime, firing));
  u64 sched_expires = collect_expired(&sig->cpu_timers[CPUCLOCK_SCHED], cputime.sum_exec_runtime, firing);

  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_PROF], &prof_expires, ptime, SIGPROF);
  check_cpu_itimer(tsk, &sig->it[CPUCLOCK_VIRT], &virt_expires, utime, SIGVTALRM);

  u32 soft = __atomic_load_n(&sig->rlim[RLIMIT_CPU].rlim_cur, __ATOMIC_RELAXED);
  if (soft != RLIM_INFINITY) {
    u32 psecs = ptime / HZ;
    u32 hard = __atomic_load_n(&sig->rlim[RLIMIT_CPU].rlim_max, __ATOMIC_RELAXED);
    if (psecs >= hard) {
      __group_send_sig_info(SIGKILL, SEND_SIG_PRIV_ptr(), tsk);
      return;
    }
    if (psecs >= soft) {
      // Again at every further second, up to the hard limit.
      __group_send_sig_info(SIGXCPU, SEND_SIG_PRIV_ptr(), tsk);
      if (soft < hard) sig->rlim[RLIMIT_CPU].rlim_cur = ++soft;
    }
    u32 x = soft * HZ;
    if (!prof_expires || x < prof_expires) prof_expires = x;
  }
  sig->cputime_expires = task_cputime_expires{prof_expires, virt_expires, sched_expires};
  if (task_cputime_zero(sig->cputime_expires)) {
    u32 flags = spin_lock_irqsave(&sig->cputimer.lock);
    __atomic_store_n(&sig->cputimer.running, 0, __ATOMIC_RELAXED);
    spin_unlock_irqrestore(&sig->cputimer.lock, flags);
  }
}

}  // namespace

void run_posix_cpu_timers(task_struct* tsk) {
  BUG_ON(!arch_irqs_disabled());
  if (!fastpath_timer_check(tsk)) return;
  u32 flags;
  if (!__lock_task_sighand(tsk, &flags)) return;
  list_head firing;
  INIT_LIST_HEAD(&firing);
  check_thread_timers(tsk, &firing);
  if (__atomic_load_n(&tsk->signal->cputimer.running, __ATOMIC_RELAXED)) check_process_timers(tsk, &firing);
  unlock_task_sighand(tsk, &flags);

  // Each timer under its own lock, without the sighand lock: a timer
  // operation that met it here marked it -1 and is not fired.
  while (!list_empty(&firing)) {
    cpu_timer_list* entry = list_entry(firing.next, cpu_timer_list, entry);
    auto* timer = reinterpret_cast<k_itimer*>(reinterpret_cast<char*>(entry) - offsetof(k_itimer, it.cpu));
    spin_lock(&timer->it_lock);
    list_del_init(&entry->entry);
    int cpu_firing = entry->firing;
    entry->firing = 0;
    if (cpu_firing >= 0) cpu_timer_fire(timer);
    spin_unlock(&timer->it_lock);
  }
}

}  // namespace zelvo
