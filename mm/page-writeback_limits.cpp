// Dirty limits and the throttling of dirtiers: the vm.dirty_* tunables,
// the global, zone and device limits derived from them, the estimate of
// each device's write bandwidth with the dirty rate limit it allows, and
// the pauses of tasks that dirty pages faster than their device writes.
#include <zelvo/backing_dev.h>
#include <zelvo/cpu.h>
#include <zelvo/cpumask.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/mm.h>
#include <zelvo/notifier.h>
#include <zelvo/sched.h>
#include <zelvo/smp.h>
#include <zelvo/swap.h>
#include <zelvo/sysctl.h>
#include <zelvo/timer.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>
#include <asm/irqflags.h>
#include <zelvo/backing_dev.h>

#include "page-writeback_internal.h"

namespace zelvo {

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
int dirty_writeback_interval = 5 * 100;
int dirty_expire_interval = 30 * 100;
int laptop_mode;
int block_dump;
int ratelimit_pages = 32;
unsigned long global_dirty_limit;
int bdp_ratelimits[NR_CPUS];
int dirty_throttle_leaks[NR_CPUS];

namespace {

constexpr u32 MAX_PAUSE = 200;           // jiffies: the longest single pause
constexpr u32 BANDWIDTH_INTERVAL = 200;  // jiffies between bandwidth updates
constexpr u32 RATELIMIT_CALC_SHIFT = 10;
constexpr u32 DIRTY_POLL_THRESH = 32;
constexpr u32 VM_COMPLETIONS_PERIOD_LEN = 3000;  // jiffies
constexpr u32 TASK_F_LESS_THROTTLE = 0x100000;

unsigned long bdi_min_ratio;
fprop_global writeout_completions;
u32 writeout_period_time;
timer_list writeout_period_timer;
bool writeback_initialised;

unsigned long positive(unsigned long v) { return static_cast<long>(v) < 0 ? 0 : v; }
int ilog2(unsigned long v) { return v ? 31 - __builtin_clz(static_cast<u32>(v)) : 0; }
unsigned long div_round_up(unsigned long n, unsigned long d) { return (n + d - 1) / d; }
int online_cpus() {
  int n = 0;
  int cpu;
  for_each_online_cpu(cpu) n++;
  return n ? n : 1;
}
// The error an approximate read of a device counter may have.
unsigned long bdi_stat_error() {
  int cpus = online_cpus();
  return static_cast<unsigned long>(8 * (1 + ilog2(static_cast<unsigned long>(cpus))) * cpus);
}

bool less_throttled(const task_struct* tsk) { return (tsk->flags & TASK_F_LESS_THROTTLE) || rt_task(tsk); }

unsigned long zone_dirtyable_memory(zone* z) {
  unsigned long pages = zone_page_state(z, NR_FREE_PAGES) + zone_reclaimable_pages(z);
  pages -= pages < z->dirty_balance_reserve ? pages : z->dirty_balance_reserve;
  return pages;
}

// ---- Writeout completions and their aging ----

void writeout_period(unsigned long) {
  u32 now = jiffies;
  int miss_periods = static_cast<int>((now - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN);
  if (fprop_new_period(&writeout_completions, miss_periods + 1)) {
    writeout_period_time += static_cast<u32>(miss_periods + 1) * VM_COMPLETIONS_PERIOD_LEN;
    if (!writeout_period_time) writeout_period_time = 1;
    mod_timer(&writeout_period_timer, writeout_period_time);
  } else {
    writeout_period_time = 0;
  }
}

void bdi_writeout_fraction(backing_dev_info* bdi, u32* numerator, u32* denominator) {
  if (!writeback_initialised || !percpu_counter_initialized(&bdi->completions.events)) {
    *numerator = 0;
    *denominator = 1;
    return;
  }
  fprop_fraction_percpu(&writeout_completions, &bdi->completions, numerator, denominator);
}

// ---- The feedback controller ----

long bdi_position_ratio(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh, unsigned long dirty,
                        unsigned long bdi_thresh, unsigned long bdi_dirty) {
  unsigned long limit = thresh > global_dirty_limit ? thresh : global_dirty_limit;
  if (dirty >= limit) return 0;
  unsigned long freerun = (thresh + bg_thresh) / 2;
  unsigned long setpoint = (freerun + limit) / 2;
  s64 x = (static_cast<s64>(setpoint) - static_cast<s64>(dirty)) * 1024 / static_cast<s64>(limit - setpoint + 1);
  s64 pos_ratio = x;
  pos_ratio = pos_ratio * x / 1024;
  pos_ratio = pos_ratio * x / 1024;
  pos_ratio += 1024;

  if (bdi_thresh > thresh) bdi_thresh = thresh;
  if (bdi_thresh < (limit - dirty) / 8) bdi_thresh = (limit - dirty) / 8;
  s64 xs = static_cast<s64>(bdi_thresh) * 65536 / static_cast<s64>(thresh + 1);
  s64 bdi_setpoint = static_cast<s64>(setpoint) * xs / 65536;
  s64 span = (static_cast<s64>(thresh - bdi_thresh) + 8 * static_cast<s64>(bdi->avg_write_bandwidth)) * xs / 65536;
  s64 x_intercept = bdi_setpoint + span;
  if (static_cast<s64>(bdi_dirty) < x_intercept - span / 4) {
    pos_ratio = pos_ratio * (x_intercept - static_cast<s64>(bdi_dirty)) / (span + 1);
  } else {
    pos_ratio /= 4;
  }
  // A device far below its share gets room to build up some dirty pages.
  x_intercept = static_cast<s64>(bdi_thresh / 2);
  if (static_cast<s64>(bdi_dirty) < x_intercept) {
    if (bdi_dirty > bdi_thresh / 16) {
      pos_ratio = pos_ratio * x_intercept / static_cast<s64>(bdi_dirty);
    } else {
      pos_ratio *= 8;
    }
  }
  return static_cast<long>(pos_ratio);
}

void update_write_bandwidth(backing_dev_info* bdi, u32 elapsed, unsigned long written) {
  constexpr unsigned long period = 4096;  // jiffies, a power of two
  unsigned long avg = bdi->avg_write_bandwidth;
  unsigned long old = bdi->write_bandwidth;
  u64 bw = static_cast<u64>(written - bdi->written_stamp) * 1000;
  if (elapsed > period) {
    bw /= elapsed;
    avg = static_cast<unsigned long>(bw);
  } else {
    bw += static_cast<u64>(old) * (period - elapsed);
    bw /= period;
    if (avg > old && old >= static_cast<unsigned long>(bw)) avg -= (avg - old) / 8;
    if (avg < old && old <= static_cast<unsigned long>(bw)) avg += (old - avg) / 8;
  }
  bdi->write_bandwidth = static_cast<unsigned long>(bw);
  bdi->avg_write_bandwidth = avg;
}

spinlock global_limit_lock;
u32 global_limit_update_time;

void update_dirty_limit(unsigned long thresh, unsigned long dirty) {
  unsigned long limit = global_dirty_limit;
  if (limit < thresh) {
    global_dirty_limit = thresh;
    return;
  }
  // Follow a lowered threshold slowly, staying above the dirty pages.
  unsigned long target = thresh > dirty ? thresh : dirty;
  if (limit > target) global_dirty_limit = limit - (limit - target) / 32;
}

void global_update_bandwidth(unsigned long thresh, unsigned long dirty, u32 now) {
  if (time_before(now, global_limit_update_time + BANDWIDTH_INTERVAL)) return;
  spin_lock(&global_limit_lock);
  if (time_after_eq(now, global_limit_update_time + BANDWIDTH_INTERVAL)) {
    update_dirty_limit(thresh, dirty);
    global_limit_update_time = now;
  }
  spin_unlock(&global_limit_lock);
}

void bdi_update_dirty_ratelimit(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                                unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                                unsigned long dirtied, u32 elapsed) {
  unsigned long freerun = (thresh + bg_thresh) / 2;
  unsigned long limit = thresh > global_dirty_limit ? thresh : global_dirty_limit;
  unsigned long setpoint = (freerun + limit) / 2;
  unsigned long write_bw = bdi->avg_write_bandwidth;
  unsigned long dirty_ratelimit = bdi->dirty_ratelimit;
  unsigned long dirty_rate = (dirtied - bdi->dirtied_stamp) * 1000 / elapsed;
  long pos_ratio = bdi_position_ratio(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty);
  unsigned long task_ratelimit = static_cast<unsigned long>(static_cast<u64>(dirty_ratelimit) *
                                                             static_cast<u64>(pos_ratio) >> RATELIMIT_CALC_SHIFT) + 1;
  unsigned long balanced = static_cast<unsigned long>(static_cast<u64>(task_ratelimit) * write_bw /
                                                      (dirty_rate | 1));
  if (balanced > write_bw) balanced = write_bw;
  unsigned long step = 0;
  if (dirty < setpoint) {
    unsigned long x = bdi->balanced_dirty_ratelimit < balanced ? bdi->balanced_dirty_ratelimit : balanced;
    if (task_ratelimit < x) x = task_ratelimit;
    if (dirty_ratelimit < x) step = x - dirty_ratelimit;
  } else {
    unsigned long x = bdi->balanced_dirty_ratelimit > balanced ? bdi->balanced_dirty_ratelimit : balanced;
    if (task_ratelimit > x) x = task_ratelimit;
    if (dirty_ratelimit > x) step = dirty_ratelimit - x;
  }
  // Smaller steps near the target.
  unsigned long shift = dirty_ratelimit / (2 * step + 1);
  step = shift < 32 ? step >> shift : 0;
  step = (step + 7) / 8;
  if (dirty_ratelimit < balanced) {
    dirty_ratelimit += step;
  } else {
    dirty_ratelimit -= step < dirty_ratelimit ? step : dirty_ratelimit;
  }
  bdi->dirty_ratelimit = dirty_ratelimit > 1 ? dirty_ratelimit : 1;
  bdi->balanced_dirty_ratelimit = balanced;
}

void __bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            u32 start_time) {
  u32 now = jiffies;
  u32 elapsed = now - bdi->bw_time_stamp;
  if (elapsed < BANDWIDTH_INTERVAL) return;
  unsigned long dirtied = static_cast<unsigned long>(bdi_stat(bdi, BDI_DIRTIED));
  unsigned long written = static_cast<unsigned long>(bdi_stat(bdi, BDI_WRITTEN));
  // A device idle for over a second: only restart the sampling.
  if (!(elapsed > 1000 && time_before(bdi->bw_time_stamp, start_time))) {
    if (thresh) {
      global_update_bandwidth(thresh, dirty, now);
      bdi_update_dirty_ratelimit(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirtied, elapsed);
    }
    update_write_bandwidth(bdi, elapsed, written);
  }
  bdi->dirtied_stamp = dirtied;
  bdi->written_stamp = written;
  bdi->bw_time_stamp = now;
}

void bdi_update_bandwidth(backing_dev_info* bdi, unsigned long thresh, unsigned long bg_thresh,
                          unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                          u32 start_time) {
  if (time_after_eq(bdi->bw_time_stamp + BANDWIDTH_INTERVAL, jiffies)) return;
  // The device's wake-up timer takes wb_lock in softirq context: with
  // softirqs left on, a timer run on this CPU inside the update would spin
  // on the lock held below it for ever.
  _raw_spin_lock_bh(&bdi->wb_lock);
  __bdi_update_bandwidth(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, start_time);
  _raw_spin_unlock_bh(&bdi->wb_lock);
}

unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh) {
  if (thresh > dirty) return 1ul << (ilog2(thresh - dirty) >> 1);
  return 1;
}

unsigned long bdi_max_pause(backing_dev_info* bdi, unsigned long bdi_dirty) {
  unsigned long t = bdi_dirty / (1 + bdi->avg_write_bandwidth / 128) + 1;
  return t < MAX_PAUSE ? t : MAX_PAUSE;
}

long bdi_min_pause(backing_dev_info* bdi, long max_pause, unsigned long task_ratelimit,
                   unsigned long dirty_ratelimit, int* nr_dirtied_pause) {
  long hi = ilog2(bdi->avg_write_bandwidth);
  long lo = ilog2(bdi->dirty_ratelimit);
  long t = 10;  // jiffies: 10 ms
  if (lo < hi) t += (hi - lo) * (10 * 1000) / 1024;
  if (t > 1 + max_pause / 2) t = 1 + max_pause / 2;
  long pages = static_cast<long>(dirty_ratelimit) * t / 1024;
  if (pages < static_cast<long>(DIRTY_POLL_THRESH)) {
    t = max_pause;
    pages = static_cast<long>(dirty_ratelimit) * t / 1024;
    if (pages > static_cast<long>(DIRTY_POLL_THRESH)) {
      pages = DIRTY_POLL_THRESH;
      t = 1000 * static_cast<long>(DIRTY_POLL_THRESH) / static_cast<long>(dirty_ratelimit ? dirty_ratelimit : 1);
    }
  }
  long pause = 1000 * pages / static_cast<long>(task_ratelimit + 1);
  if (pause > max_pause) {
    t = max_pause;
    pages = static_cast<long>(task_ratelimit) * t / 1024;
  }
  *nr_dirtied_pause = static_cast<int>(pages);
  return pages >= static_cast<long>(DIRTY_POLL_THRESH) ? 1 + t / 2 : t;
}

// The pause loop of a task that dirtied pages_dirtied pages of the device.
void balance_dirty_pages(address_space* mapping, unsigned long pages_dirtied) {
  backing_dev_info* bdi = mapping->bdi;
  task_struct* tsk = get_current();
  bool dirty_exceeded = false;
  u32 start_time = jiffies;
  unsigned long nr_reclaimable = 0, background_thresh = 0;
  for (;;) {
    u32 now = jiffies;
    nr_reclaimable = positive(global_page_state(NR_FILE_DIRTY)) + positive(global_page_state(NR_UNSTABLE_NFS));
    unsigned long nr_dirty = nr_reclaimable + positive(global_page_state(NR_WRITEBACK));
    unsigned long dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    unsigned long freerun = (dirty_thresh + background_thresh) / 2;
    if (nr_dirty <= freerun) {
      tsk->dirty_paused_when = now;
      tsk->nr_dirtied = 0;
      tsk->nr_dirtied_pause = static_cast<int>(dirty_poll_interval(nr_dirty, dirty_thresh));
      break;
    }
    if (!writeback_in_progress(bdi)) bdi_start_background_writeback(bdi);

    unsigned long bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
    unsigned long bdi_reclaimable = static_cast<unsigned long>(bdi_stat(bdi, BDI_RECLAIMABLE));
    unsigned long bdi_dirty = bdi_reclaimable + static_cast<unsigned long>(bdi_stat(bdi, BDI_WRITEBACK));
    dirty_exceeded = bdi_dirty > bdi_thresh && nr_dirty > dirty_thresh;
    if (dirty_exceeded && !bdi->dirty_exceeded) bdi->dirty_exceeded = 1;
    bdi_update_bandwidth(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty, start_time);

    unsigned long dirty_ratelimit = bdi->dirty_ratelimit;
    long pos_ratio = bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty);
    unsigned long task_ratelimit =
        static_cast<unsigned long>(static_cast<u64>(dirty_ratelimit) * static_cast<u64>(pos_ratio) >>
                                   RATELIMIT_CALC_SHIFT);
    long max_pause = static_cast<long>(bdi_max_pause(bdi, bdi_dirty));
    int nr_dirtied_pause;
    long min_pause = bdi_min_pause(bdi, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);
    long period, pause;
    if (task_ratelimit == 0) {
      period = max_pause;
      pause = max_pause;
    } else {
      period = static_cast<long>(1000 * pages_dirtied / task_ratelimit);
      pause = period;
      if (tsk->dirty_paused_when) pause -= static_cast<s32>(now - static_cast<u32>(tsk->dirty_paused_when));
      if (pause < min_pause) {
        if (pause < -1000) {
          // Over a second of think time: start afresh.
          tsk->dirty_paused_when = now;
          tsk->nr_dirtied = 0;
        } else if (period) {
          tsk->dirty_paused_when = static_cast<u32>(tsk->dirty_paused_when + static_cast<unsigned long>(period));
          tsk->nr_dirtied = 0;
        } else if (tsk->nr_dirtied_pause <= static_cast<int>(pages_dirtied)) {
          tsk->nr_dirtied_pause += static_cast<int>(pages_dirtied);
        }
        break;
      }
      if (pause > max_pause) {
        long extra = pause - max_pause < max_pause ? pause - max_pause : max_pause;
        now += static_cast<u32>(extra);
        pause = max_pause;
      }
    }
    __set_current_state(TASK_KILLABLE);
    io_schedule_timeout(static_cast<s32>(pause));
    tsk->dirty_paused_when = now + static_cast<u32>(pause);
    tsk->nr_dirtied = 0;
    tsk->nr_dirtied_pause = nr_dirtied_pause;
    // A device that is nearly clean lets its dirtiers through even while
    // another device keeps the global count high.
    if (task_ratelimit || bdi_dirty <= bdi_stat_error() || fatal_signal_pending(tsk)) break;
  }
  if (!dirty_exceeded && bdi->dirty_exceeded) bdi->dirty_exceeded = 0;
  if (writeback_in_progress(bdi)) return;
  if (!laptop_mode && nr_reclaimable > background_thresh) bdi_start_background_writeback(bdi);
}

int ratelimit_handler(notifier_block*, u32 action, void*) {
  switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
    case CPU_DEAD:
      writeback_set_ratelimit();
      return NOTIFY_OK;
    default:
      return NOTIFY_DONE;
  }
}

notifier_block ratelimit_nb = {ratelimit_handler, nullptr, 0};

}  // namespace

// ---- Limits ----

unsigned long global_dirtyable_memory() {
  unsigned long x = positive(global_page_state(NR_FREE_PAGES)) + global_reclaimable_pages();
  x -= x < dirty_balance_reserve ? x : dirty_balance_reserve;
  unsigned long reserve = static_cast<unsigned long>(min_free_kbytes) / 4;
  x -= x < reserve ? x : reserve;
  return x + 1;
}

void global_dirty_limits(unsigned long* pbackground, unsigned long* pdirty) {
  unsigned long available = 0;
  if (!vm_dirty_bytes || !dirty_background_bytes) available = global_dirtyable_memory();
  unsigned long dirty = vm_dirty_bytes ? div_round_up(vm_dirty_bytes, PAGE_SIZE)
                                       : static_cast<unsigned long>(vm_dirty_ratio) * available / 100;
  unsigned long background = dirty_background_bytes
                                 ? div_round_up(dirty_background_bytes, PAGE_SIZE)
                                 : static_cast<unsigned long>(dirty_background_ratio) * available / 100;
  if (background >= dirty) background = dirty / 2;
  if (less_throttled(get_current())) {
    background += background / 4;
    dirty += dirty / 4;
  }
  *pbackground = background;
  *pdirty = dirty;
}

bool zone_dirty_ok(zone* z) {
  unsigned long zone_memory = zone_dirtyable_memory(z);
  unsigned long limit;
  if (vm_dirty_bytes) {
    limit = static_cast<unsigned long>(static_cast<u64>(div_round_up(vm_dirty_bytes, PAGE_SIZE)) * zone_memory /
                                       global_dirtyable_memory());
  } else {
    limit = static_cast<unsigned long>(vm_dirty_ratio) * zone_memory / 100;
  }
  if (less_throttled(get_current())) limit += limit / 4;
  return zone_page_state(z, NR_FILE_DIRTY) + zone_page_state(z, NR_UNSTABLE_NFS) +
             zone_page_state(z, NR_WRITEBACK) <=
         limit;
}

unsigned long bdi_dirty_limit(backing_dev_info* bdi, unsigned long dirty) {
  u32 numerator, denominator;
  bdi_writeout_fraction(bdi, &numerator, &denominator);
  u64 bdi_dirty = static_cast<u64>(dirty) * (100 - bdi_min_ratio) / 100;
  bdi_dirty = bdi_dirty * numerator / (denominator ? denominator : 1);
  bdi_dirty += static_cast<u64>(dirty) * bdi->min_ratio / 100;
  u64 cap = static_cast<u64>(dirty) * bdi->max_ratio / 100;
  if (bdi_dirty > cap) bdi_dirty = cap;
  return static_cast<unsigned long>(bdi_dirty);
}

int bdi_set_min_ratio(backing_dev_info* bdi, u32 min_ratio) {
  int ret = 0;
  _raw_spin_lock_bh(&bdi_lock);
  if (min_ratio > bdi->max_ratio) {
    ret = -EINVAL;
  } else {
    long delta = static_cast<long>(min_ratio) - static_cast<long>(bdi->min_ratio);
    if (static_cast<long>(bdi_min_ratio) + delta < 100) {
      bdi_min_ratio = static_cast<unsigned long>(static_cast<long>(bdi_min_ratio) + delta);
      bdi->min_ratio = min_ratio;
    } else {
      ret = -EINVAL;
    }
  }
  _raw_spin_unlock_bh(&bdi_lock);
  return ret;
}

int bdi_set_max_ratio(backing_dev_info* bdi, u32 max_ratio) {
  if (max_ratio > 100) return -EINVAL;
  int ret = 0;
  _raw_spin_lock_bh(&bdi_lock);
  if (bdi->min_ratio > max_ratio) {
    ret = -EINVAL;
  } else {
    bdi->max_ratio = max_ratio;
    bdi->max_prop_frac = FPROP_FRAC_BASE * max_ratio / 100;
  }
  _raw_spin_unlock_bh(&bdi_lock);
  return ret;
}

void __bdi_writeout_inc(backing_dev_info* bdi) {
  __inc_bdi_stat(bdi, BDI_WRITTEN);
  if (!writeback_initialised || !percpu_counter_initialized(&bdi->completions.events)) return;
  __fprop_inc_percpu_max(&writeout_completions, &bdi->completions, static_cast<int>(bdi->max_prop_frac));
  // The first completion after a quiet time starts the aging again.
  if (!__atomic_load_n(&writeout_period_time, __ATOMIC_RELAXED)) {
    u32 t = jiffies + VM_COMPLETIONS_PERIOD_LEN;
    writeout_period_time = t ? t : 1;
    mod_timer(&writeout_period_timer, writeout_period_time);
  }
}

void bdi_writeout_inc(backing_dev_info* bdi) {
  u32 flags = arch_local_irq_save();
  __bdi_writeout_inc(bdi);
  arch_local_irq_restore(flags);
}

// ---- Throttling ----

void balance_dirty_pages_ratelimited(address_space* mapping) {
  backing_dev_info* bdi = mapping->bdi;
  if (!bdi_cap_account_dirty(bdi)) return;
  task_struct* tsk = get_current();
  int ratelimit = tsk->nr_dirtied_pause;
  if (bdi->dirty_exceeded && ratelimit > 8) ratelimit = 8;  // 32 KB
  int cpu = smp_processor_id();
  if (tsk->nr_dirtied >= ratelimit) {
    bdp_ratelimits[cpu] = 0;
  } else if (bdp_ratelimits[cpu] >= ratelimit_pages) {
    bdp_ratelimits[cpu] = 0;
    ratelimit = 0;
  }
  // Pages dirtied by tasks that exited before their check are charged here.
  if (dirty_throttle_leaks[cpu] > 0 && tsk->nr_dirtied < ratelimit) {
    int nr = ratelimit - tsk->nr_dirtied;
    if (nr > dirty_throttle_leaks[cpu]) nr = dirty_throttle_leaks[cpu];
    dirty_throttle_leaks[cpu] -= nr;
    tsk->nr_dirtied += nr;
  }
  if (tsk->nr_dirtied >= ratelimit) balance_dirty_pages(mapping, static_cast<unsigned long>(tsk->nr_dirtied));
}

void throttle_vm_writeout(gfp_t gfp_mask) {
  for (;;) {
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    unsigned long hard = dirty_thresh > global_dirty_limit ? dirty_thresh : global_dirty_limit;
    // Reclaim may push writeback somewhat over the dirty limit.
    hard += hard / 10;
    if (positive(global_page_state(NR_UNSTABLE_NFS)) + positive(global_page_state(NR_WRITEBACK)) <= hard) break;
    congestion_wait(BLK_RW_ASYNC, 100);
    // Callers that cannot do I/O and enter file systems wait only once.
    if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO)) break;
  }
}

void writeback_set_ratelimit() {
  unsigned long background_thresh, dirty_thresh;
  global_dirty_limits(&background_thresh, &dirty_thresh);
  global_dirty_limit = dirty_thresh;
  unsigned long pages = dirty_thresh / static_cast<unsigned long>(online_cpus() * 32);
  ratelimit_pages = static_cast<int>(pages < 16 ? 16 : pages);
}

void page_writeback_init() {
  if (writeback_initialised) return;
  spin_lock_init(&bdi_lock);
  spin_lock_init(&global_limit_lock);
  writeback_set_ratelimit();
  register_cpu_notifier(&ratelimit_nb);
  setup_timer(&writeout_period_timer, writeout_period, 0);
  if (!fprop_global_init(&writeout_completions)) writeback_initialised = true;
}

// ---- The tunables ----

int dirty_background_ratio_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) dirty_background_bytes = 0;
  return ret;
}

int dirty_background_bytes_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int ret = proc_doulongvec_kernel_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write) dirty_background_ratio = 0;
  return ret;
}

int dirty_ratio_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  int old_ratio = vm_dirty_ratio;
  int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
    writeback_set_ratelimit();
    vm_dirty_bytes = 0;
  }
  return ret;
}

int dirty_bytes_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  unsigned long old_bytes = vm_dirty_bytes;
  int ret = proc_doulongvec_kernel_minmax(table, write, buffer, lenp, ppos);
  if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
    writeback_set_ratelimit();
    vm_dirty_ratio = 0;
  }
  return ret;
}

int dirty_writeback_centisecs_handler(ctl_table* table, int write, u32 buffer, size_t* lenp, s64* ppos) {
  proc_dointvec(table, write, buffer, lenp, ppos);
  return 0;
}

// Start-up calls it with the process layer's caches; where only part of
// the kernel is started, the first initcall does (a second call does
// nothing).
int page_writeback_initcall() {
  page_writeback_init();
  return 0;
}
pure_initcall(page_writeback_initcall);

}  // namespace zelvo
