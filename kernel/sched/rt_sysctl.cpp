// The real-time scheduler's sysctls: the round-robin slice and the
// real-time bandwidth (runtime per period), applied to every CPU's queue.
#include "sched.h"

#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/sched_calls.h>
#include <zelvo/sysctl.h>

namespace zelvo {

namespace {

inline constexpr u32 RR_TIMESLICE = 100;  // jiffies

// A period of 0 (or one that reads as negative) is meaningless; a runtime
// of 0 would starve every real-time task.
int sched_rt_global_constraints() {
  if (static_cast<int>(sysctl_sched_rt_period) <= 0) return -EINVAL;
  if (sysctl_sched_rt_runtime == 0) return -EBUSY;
  return 0;
}

// Gives every possible CPU's queue and the global bandwidth the new values.
void sched_rt_do_global() {
  u64 runtime = global_rt_runtime();
  u32 flags = _raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock);
  int cpu;
  for_each_possible_cpu(cpu) {
    rt_rq* rt = &cpu_rq(cpu)->rt;
    _raw_spin_lock(&rt->rt_runtime_lock);
    rt->rt_runtime = runtime;
    spin_unlock(&rt->rt_runtime_lock);
  }
  def_rt_bandwidth.rt_runtime = runtime;
  def_rt_bandwidth.rt_period = global_rt_period();
  _raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
}

}  // namespace

int sched_rr_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  static mutex rr_mutex;
  mutex_lock(&rr_mutex);
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (!ret && write) {
    int ms = static_cast<int>(sched_rr_timeslice);
    sched_rr_timeslice = ms <= 0 ? RR_TIMESLICE : msecs_to_jiffies(static_cast<u32>(ms));
  }
  mutex_unlock(&rr_mutex);
  return ret;
}

int sched_rt_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  static mutex rt_bw_mutex;
  mutex_lock(&rt_bw_mutex);
  u32 old_period = sysctl_sched_rt_period;
  int old_runtime = sysctl_sched_rt_runtime;
  int ret = proc_dointvec(table, write, buffer, lenp, ppos);
  if (!ret && write) {
    ret = sched_rt_global_constraints();
    if (ret) {
      sysctl_sched_rt_period = old_period;
      sysctl_sched_rt_runtime = old_runtime;
    } else {
      sched_rt_do_global();
    }
  }
  mutex_unlock(&rt_bw_mutex);
  return ret;
}

}  // namespace zelvo
