// The writeback threads as start-up leaves them, for tests whose disks must
// be written back in the background: the class "bdi" (so that added disks
// register their backing devices) and the forker on the default device,
// which starts a flusher for each device with dirty data. The forker is
// stopped at the end, in a thread of its own: stopping sleeps, which the
// test itself, the idle task, cannot.
#pragma once

#include <zelvo/backing_dev.h>
#include <zelvo/kthread.h>
#include <zelvo/timer.h>
#include <zelvo/writeback.h>

#include "../drivers/base/ktest_base.h"
#include "../kernel/ktest_tasks.h"
#include "backing_dev_internal.h"

namespace zelvo::ktest {

struct writeback_threads {
  int saved_interval = dirty_writeback_interval;
  int saved_expire = dirty_expire_interval;
  // Writeback every interval_cs and expiry after expire_cs (centiseconds);
  // 0 keeps the current values.
  explicit writeback_threads(int interval_cs = 0, int expire_cs = 0) {
    tasks_up();
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    driver_model_up();
    if (!bdi_class.p) class_register(&bdi_class);
    if (default_backing_dev_info.wb.bdi != &default_backing_dev_info) bdi_init(&default_backing_dev_info);
    if (interval_cs) dirty_writeback_interval = interval_cs;
    if (expire_cs) dirty_expire_interval = expire_cs;
    if (!default_backing_dev_info.wb.task)
      default_backing_dev_info.wb.task =
          kthread_run(bdi_forker_thread, &default_backing_dev_info.wb, "bdi-%s", "default");
  }
  ~writeback_threads() {
    run_in_thread([] { kthread_stop(default_backing_dev_info.wb.task); }, 200000, tick_once);
    default_backing_dev_info.wb.task = nullptr;
    dirty_writeback_interval = saved_interval;
    dirty_expire_interval = saved_expire;
    flush_reaped();
  }
  writeback_threads(const writeback_threads&) = delete;
  writeback_threads& operator=(const writeback_threads&) = delete;

  // Lets the threads run, a jiffy per round, until cond holds; the jiffies
  // that took, or -1.
  template <typename Cond>
  long run_until(Cond cond, long max_jiffies) {
    u32 start = jiffies;
    for (long i = 0; i <= max_jiffies; ++i) {
      if (cond()) return static_cast<s32>(jiffies - start);
      give_way();
      schedule();
      tick_once();
    }
    return -1;
  }
};

}  // namespace zelvo::ktest
