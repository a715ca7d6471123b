// Real-time bandwidth: each CPU's real-time queue may run rt_runtime ns of
// every period. A queue past it is throttled (its tasks are not picked)
// until the period timer replenishes it; before that it borrows spare
// runtime from the other CPUs of its root domain. The sum of the queues'
// runtimes never changes: borrowing only moves runtime between them.
#include "sched.h"

#include <zelvo/bug.h>
#include <zelvo/printk.h>

namespace zelvo {

rt_bandwidth def_rt_bandwidth;

namespace {

inline rq* rq_of_rt_rq(rt_rq* rt) { return container_of(rt, rq, rt); }

// Takes spare runtime from the other queues of the root domain, a share of
// each one's spare by the domain's weight, up to a whole period. Called and
// returns with rt's rt_runtime_lock held, which it drops meanwhile so that
// the global lock is taken first.
void do_balance_runtime(rt_rq* rt) {
  root_domain* rd = rq_of_rt_rq(rt)->rd;
  u64 weight = static_cast<u64>(cpumask_weight(&rd->span));
  spin_unlock(&rt->rt_runtime_lock);
  _raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
  u64 period = def_rt_bandwidth.rt_period;
  int cpu;
  for_each_cpu(cpu, &rd->span) {
    rt_rq* iter = &cpu_rq(cpu)->rt;
    if (iter == rt) continue;
    _raw_spin_lock(&iter->rt_runtime_lock);
    if (iter->rt_runtime != RUNTIME_INF) {
      s64 spare = static_cast<s64>(iter->rt_runtime - iter->rt_time);
      if (spare > 0) {
        u64 share = static_cast<u64>(spare) / weight;
        if (rt->rt_runtime + share > period) share = period - rt->rt_runtime;
        iter->rt_runtime -= share;
        rt->rt_runtime += share;
        if (rt->rt_runtime == period) {
          spin_unlock(&iter->rt_runtime_lock);
          break;
        }
      }
    }
    spin_unlock(&iter->rt_runtime_lock);
  }
  spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
  _raw_spin_lock(&rt->rt_runtime_lock);
}

void balance_runtime(rt_rq* rt) {
  if (!sched_feat(SF_RT_BORROW)) return;
  if (rt->rt_time > rt->rt_runtime) do_balance_runtime(rt);
}

hrtimer_restart sched_rt_period_timer(hrtimer* timer) {
  rt_bandwidth* rt_b = container_of(timer, rt_bandwidth, rt_period_timer);
  bool idle = false;
  for (;;) {
    u64 overrun = hrtimer_forward(timer, timer->base->get_time(), ns_to_ktime(static_cast<s64>(rt_b->rt_period)));
    if (!overrun) break;
    idle = do_sched_rt_period_timer(rt_b, overrun);
  }
  return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

}  // namespace

void start_bandwidth_timer(hrtimer* period_timer, ktime_t period) {
  while (!hrtimer_active(period_timer)) {
    hrtimer_forward(period_timer, period_timer->base->get_time(), period);
    ktime_t soft = hrtimer_get_softexpires(period_timer);
    ktime_t hard = hrtimer_get_expires(period_timer);
    u32 slack = static_cast<u32>(ktime_to_ns(ktime_sub(hard, soft)));
    __hrtimer_start_range_ns(period_timer, soft, slack, HRTIMER_MODE_ABS_PINNED, 0);
  }
}

bool sched_rt_runtime_exceeded(rt_rq* rt) {
  if (rt->rt_throttled) return true;
  if (rt->rt_runtime >= def_rt_bandwidth.rt_period) return false;
  balance_runtime(rt);
  if (rt->rt_runtime == RUNTIME_INF) return false;
  if (rt->rt_time > rt->rt_runtime) {
    if (def_rt_bandwidth.rt_runtime) {
      rt->rt_throttled = 1;
      static bool once;
      if (!once) {
        once = true;
        printk_sched("sched: RT throttling activated\n");
      }
    } else {
      // A global runtime of 0 never throttles: the time is forgotten.
      rt->rt_time = 0;
    }
  }
  return rt->rt_throttled;
}

bool do_sched_rt_period_timer(rt_bandwidth* rt_b, u64 overrun) {
  bool idle = true, throttled = false;
  int cpu;
  for_each_online_cpu(cpu) {
    rq* rq = cpu_rq(cpu);
    rt_rq* rt = &rq->rt;
    bool enqueue = false;
    _raw_spin_lock(&rq->lock);
    if (rt->rt_time) {
      _raw_spin_lock(&rt->rt_runtime_lock);
      if (rt->rt_throttled) balance_runtime(rt);
      u64 runtime = rt->rt_runtime;
      // overrun periods' worth, saturating (an unlimited runtime clears it).
      u64 refill = runtime != 0 && overrun > RUNTIME_INF / runtime ? RUNTIME_INF : overrun * runtime;
      rt->rt_time -= rt->rt_time < refill ? rt->rt_time : refill;
      if (rt->rt_throttled && rt->rt_time < runtime) {
        rt->rt_throttled = 0;
        enqueue = true;
        // The idle CPU's clock has not moved: the next pick must see now.
        if (rt->rt_nr_running && rq->curr == rq->idle) rq->skip_clock_update = -1;
      }
      if (rt->rt_time || rt->rt_nr_running) idle = false;
      spin_unlock(&rt->rt_runtime_lock);
    } else if (rt->rt_nr_running) {
      idle = false;
      if (!rt->rt_throttled) enqueue = true;
    }
    if (rt->rt_throttled) throttled = true;
    if (enqueue && rt->rt_nr_running && rq->curr) resched_task(rq->curr);
    spin_unlock(&rq->lock);
  }
  if (!throttled && (sysctl_sched_rt_runtime < 0 || rt_b->rt_runtime == RUNTIME_INF)) return true;
  return idle;
}

void init_rt_bandwidth(rt_bandwidth* rt_b, u64 period, u64 runtime) {
  rt_b->rt_period = period;
  rt_b->rt_runtime = runtime;
  spin_lock_init(&rt_b->rt_runtime_lock);
  hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
  rt_b->rt_period_timer.function = sched_rt_period_timer;
}

void __enable_runtime(rq* rq) {
  if (!scheduler_running) return;
  rt_rq* rt = &rq->rt;
  _raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
  _raw_spin_lock(&rt->rt_runtime_lock);
  rt->rt_runtime = def_rt_bandwidth.rt_runtime;
  rt->rt_time = 0;
  rt->rt_throttled = 0;
  spin_unlock(&rt->rt_runtime_lock);
  spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

void __disable_runtime(rq* rq) {
  if (!scheduler_running) return;
  rt_rq* rt = &rq->rt;
  _raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
  _raw_spin_lock(&rt->rt_runtime_lock);
  if (rt->rt_runtime != RUNTIME_INF && rt->rt_runtime != def_rt_bandwidth.rt_runtime) {
    // What this queue lent (positive) or borrowed (negative) comes back
    // from, or goes back to, the other queues.
    s64 want = static_cast<s64>(def_rt_bandwidth.rt_runtime - rt->rt_runtime);
    spin_unlock(&rt->rt_runtime_lock);
    int cpu;
    for_each_cpu(cpu, &rq->rd->span) {
      rt_rq* iter = &cpu_rq(cpu)->rt;
      if (iter == rt || iter->rt_runtime == RUNTIME_INF) continue;
      _raw_spin_lock(&iter->rt_runtime_lock);
      if (want > 0) {
        u64 take = iter->rt_runtime < static_cast<u64>(want) ? iter->rt_runtime : static_cast<u64>(want);
        iter->rt_runtime -= take;
        want -= static_cast<s64>(take);
      } else {
        iter->rt_runtime += static_cast<u64>(-want);
        want = 0;
      }
      spin_unlock(&iter->rt_runtime_lock);
      if (!want) break;
    }
    _raw_spin_lock(&rt->rt_runtime_lock);
    BUG_ON(want);
  }
  rt->rt_runtime = RUNTIME_INF;
  rt->rt_throttled = 0;
  spin_unlock(&rt->rt_runtime_lock);
  spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

}  // namespace zelvo
