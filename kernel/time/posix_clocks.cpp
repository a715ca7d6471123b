// The clocks of the system-call interface: the table of clock operations
// by id, the clock system calls that dispatch through it, and the clocks
// that read the timekeeping layer (real time, monotonic, raw, coarse, boot).
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/posix-timers.h>
#include <zelvo/printk.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timex.h>

namespace zelvo {

namespace {

k_clock posix_clocks[MAX_CLOCKS];

int posix_clock_realtime_get(s32, timespec* tp) {
  getnstimeofday(tp);
  return 0;
}

int posix_clock_realtime_set(s32, const timespec* tp) { return do_sys_settimeofday(tp, nullptr); }

int posix_clock_realtime_adj(s32, timex* t) { return do_adjtimex(t); }

int posix_ktime_get_ts(s32, timespec* tp) {
  ktime_get_ts(tp);
  return 0;
}

int posix_get_monotonic_raw(s32, timespec* tp) {
  getrawmonotonic(tp);
  return 0;
}

int posix_get_realtime_coarse(s32, timespec* tp) {
  *tp = current_kernel_time();
  return 0;
}

int posix_get_monotonic_coarse(s32, timespec* tp) {
  *tp = get_monotonic_coarse();
  return 0;
}

// The coarse clocks move once per tick.
int posix_get_coarse_res(s32, timespec* tp) {
  *tp = timespec{0, NSEC_PER_MSEC};
  return 0;
}

int posix_get_boottime(s32, timespec* tp) {
  get_monotonic_boottime(tp);
  return 0;
}

int posix_hrtimer_get_res(s32 which_clock, timespec* tp) { return hrtimer_get_res(which_clock, tp); }

int common_nsleep(s32 which_clock, int flags, timespec* tsave, u32 rmtp) {
  hrtimer_mode mode = (flags & TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
  return static_cast<int>(hrtimer_nanosleep(tsave, rmtp, mode, which_clock));
}

}  // namespace

// The operations on timers of the hrtimer clocks (posix_timers_common.cpp).
int common_timer_create(k_itimer* timer);
int common_timer_set(k_itimer* timer, int flags, itimerspec* new_setting, itimerspec* old_setting);
int common_timer_del(k_itimer* timer);
void common_timer_get(k_itimer* timer, itimerspec* cur_setting);

void posix_timers_register_clock(s32 clock_id, const k_clock* new_clock) {
  if (static_cast<u32>(clock_id) >= static_cast<u32>(MAX_CLOCKS)) {
    printk(KERN_WARNING "POSIX clock register failed for clock_id %d\n", clock_id);
    return;
  }
  if (!new_clock->clock_get) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_get()\n", clock_id);
    return;
  }
  if (!new_clock->clock_getres) {
    printk(KERN_WARNING "POSIX clock id %d lacks clock_getres()\n", clock_id);
    return;
  }
  posix_clocks[clock_id] = *new_clock;
}

const k_clock* clockid_to_kclock(s32 id) {
  if (id < 0) return (id & CLOCKFD_MASK) == CLOCKFD ? &clock_posix_dynamic : &clock_posix_cpu;
  if (id >= MAX_CLOCKS || !posix_clocks[id].clock_getres) return nullptr;
  return &posix_clocks[id];
}

void register_hrtimer_clocks() {
  const k_clock clock_realtime = {
      .clock_getres = posix_hrtimer_get_res,
      .clock_set = posix_clock_realtime_set,
      .clock_get = posix_clock_realtime_get,
      .clock_adj = posix_clock_realtime_adj,
      .timer_create = common_timer_create,
      .nsleep = common_nsleep,
      .nsleep_restart = hrtimer_nanosleep_restart,
      .timer_set = common_timer_set,
      .timer_del = common_timer_del,
      .timer_get = common_timer_get,
  };
  k_clock clock_monotonic = clock_realtime;
  clock_monotonic.clock_set = nullptr;
  clock_monotonic.clock_adj = nullptr;
  clock_monotonic.clock_get = posix_ktime_get_ts;
  const k_clock clock_monotonic_raw = {.clock_getres = posix_hrtimer_get_res, .clock_get = posix_get_monotonic_raw};
  const k_clock clock_realtime_coarse = {.clock_getres = posix_get_coarse_res, .clock_get = posix_get_realtime_coarse};
  const k_clock clock_monotonic_coarse = {.clock_getres = posix_get_coarse_res,
                                          .clock_get = posix_get_monotonic_coarse};
  k_clock clock_boottime = clock_monotonic;
  clock_boottime.clock_get = posix_get_boottime;

  posix_timers_register_clock(CLOCK_REALTIME, &clock_realtime);
  posix_timers_register_clock(CLOCK_MONOTONIC, &clock_monotonic);
  posix_timers_register_clock(CLOCK_MONOTONIC_RAW, &clock_monotonic_raw);
  posix_timers_register_clock(CLOCK_REALTIME_COARSE, &clock_realtime_coarse);
  posix_timers_register_clock(CLOCK_MONOTONIC_COARSE, &clock_monotonic_coarse);
  posix_timers_register_clock(CLOCK_BOOTTIME, &clock_boottime);
}

// ---- System calls ----------------------------------------------------------------

s32 sys_clock_settime(s32 which_clock, u32 tp) {
  const k_clock* kc = clockid_to_kclock(which_clock);
  if (!kc || !kc->clock_set) return -EINVAL;
  timespec new_tp;
  if (copy_from_user(&new_tp, tp, sizeof new_tp)) return -EFAULT;
  return kc->clock_set(which_clock, &new_tp);
}

s32 sys_clock_gettime(s32 which_clock, u32 tp) {
  const k_clock* kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  timespec kernel_tp;
  int error = kc->clock_get(which_clock, &kernel_tp);
  if (!error && copy_to_user(tp, &kernel_tp, sizeof kernel_tp)) error = -EFAULT;
  return error;
}

s32 sys_clock_getres(s32 which_clock, u32 tp) {
  const k_clock* kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  timespec rtn_tp;
  int error = kc->clock_getres(which_clock, &rtn_tp);
  if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof rtn_tp)) error = -EFAULT;
  return error;
}

s32 sys_clock_adjtime(s32 which_clock, u32 utx) {
  const k_clock* kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->clock_adj) return -EOPNOTSUPP;
  timex ktx;
  if (copy_from_user(&ktx, utx, sizeof ktx)) return -EFAULT;
  int err = kc->clock_adj(which_clock, &ktx);
  if (err >= 0 && copy_to_user(utx, &ktx, sizeof ktx)) return -EFAULT;
  return err;
}

s32 sys_clock_nanosleep(s32 which_clock, s32 flags, u32 rqtp, u32 rmtp) {
  const k_clock* kc = clockid_to_kclock(which_clock);
  if (!kc) return -EINVAL;
  if (!kc->nsleep) return -EOPNOTSUPP;
  timespec t;
  if (copy_from_user(&t, rqtp, sizeof t)) return -EFAULT;
  if (!timespec_valid(t)) return -EINVAL;
  return kc->nsleep(which_clock, flags, &t, rmtp);
}

long clock_nanosleep_restart(restart_block* restart) {
  const k_clock* kc = clockid_to_kclock(restart->nanosleep.clockid);
  if (WARN_ON_ONCE(!kc || !kc->nsleep_restart)) return -EINVAL;
  return kc->nsleep_restart(restart);
}

}  // namespace zelvo
