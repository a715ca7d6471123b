// Switching timekeeping to a test clock source from a test. A switch
// belongs to process context and may sleep, while the test itself runs as
// CPU 0's idle task, which must never sleep: the switch runs in a kernel
// thread.
#pragma once

#include "../ktest_tasks.h"

#include <zelvo/clocksource.h>
#include <zelvo/ktest.h>
#include <zelvo/timekeeping.h>

namespace zelvo::ktest {

inline void switch_clocksource(clocksource* cs) {
  tasks_up();
  KEXPECT(run_in_thread([cs] { (void)KEXPECT_EQ(timekeeping_notify(cs), 0); }));
}

}  // namespace zelvo::ktest
