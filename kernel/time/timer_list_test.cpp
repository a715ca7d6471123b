// /proc/timer_list: the versioned header, each online CPU's three bases
// with their queued timers, the CPU statistics and the tick devices.
#include <zelvo/clocksource.h>
#include <zelvo/hrtimer.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "../../fs/proc/ktest_proc.h"
#include "ktest_clocksource.h"

namespace zelvo {
namespace {

// A clock that stands still, so that "now" is the same for the test and
// for the report.
u64 frozen_read(clocksource*) { return 0; }
clocksource frozen_cs = {.read = frozen_read, .cycle_last = 0, .mask = 0xffffffff, .mult = 0, .shift = 0,
                         .max_idle_ns = 0, .maxadj = 0, .name = "frozen", .list = {nullptr, nullptr},
                         .rating = 1, .enable = nullptr, .disable = nullptr, .flags = CLOCKSOURCE_CONTINUOUS,
                         .suspend = nullptr, .resume = nullptr};

hrtimer_restart never_runs(hrtimer*) { return HRTIMER_NORESTART; }

KTEST(timer_list, report_lists_bases_timers_and_tick_devices) {
  timekeeping_init();
  __clocksource_updatefreq_scale(&frozen_cs, 1, 1000000);
  ktest::switch_clocksource(&frozen_cs);
  hrtimers_init();
  ktest::proc_mnt();
  proc_dir_entry* de = nullptr;
  for (int tries = 0; tries < 2 && !de; ++tries) {
    for (proc_dir_entry* e = proc_root.subdir; e; e = e->next)
      if (!strcmp(e->name, "timer_list")) de = e;
    if (!de) init_timer_list_procfs();
  }
  KASSERT(de != nullptr);
  KEXPECT_EQ(de->mode, S_IFREG | 0444);

  hrtimer t;
  hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  t.function = never_runs;
  ktime_t at = ktime_add_ns(ktime_get(), 5000000);
  hrtimer_start(&t, at, HRTIMER_MODE_ABS);

  constexpr size_t SIZE = 16384;
  char* text = static_cast<char*>(kzalloc(SIZE, GFP_KERNEL));
  ssize_t n;
  {
    ktest::proc_open_file o(de);
    n = o.read(text, SIZE - 1);
  }
  hrtimer_cancel(&t);
  KASSERT(n > 0);
  const char* head = "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 3\nnow at ";
  KEXPECT(!strncmp(text, head, strlen(head)));
  KEXPECT(strstr(text, "\n\ncpu: 0\n clock 0:\n  .base:       ") != nullptr);
  KEXPECT(strstr(text, " #0: ") != nullptr);
  KEXPECT(strstr(text, " [in 5000000 to 5000000 nsecs]\n") != nullptr);
  // Bases without timers go straight on to the next one.
  KEXPECT(strstr(text, "active timers:\n clock 2:\n") != nullptr);
  KEXPECT(strstr(text, "  .hres_active    : ") != nullptr);
  KEXPECT(strstr(text, "  .idle_expires   : ") != nullptr);
  KEXPECT(strstr(text, "\njiffies: ") != nullptr);
  KEXPECT(strstr(text, "\n\nTick Device: mode:     ") != nullptr);
  KEXPECT(strstr(text, "Per CPU device: 0\nClock Event Device: ") != nullptr);
  KEXPECT_EQ(text[n - 1], '\n');
  KEXPECT_EQ(text[n - 2], '\n');
  kfree(text);
  timekeeping_init();
}

}  // namespace
}  // namespace zelvo
