// The deferred print and the readers' wake-up: nothing happens before the
// CPU's interrupt-safe work runs; then the last message and the wake-up.
#include <zelvo/console.h>
#include <zelvo/hardirq.h>
#include <zelvo/irq_work.h>
#include <zelvo/preempt.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>
#include <asm/irqflags.h>

#include "ktest_tick_work.h"
#include "printk_internal.h"

namespace zelvo {
namespace {

using ktest::run_tick_work;

KTEST(printk_deferred, only_the_last_message_arrives_at_the_next_tick) {
  run_tick_work();
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(printk_sched("first %d\n", 1), 8);
  printk_sched("second %d\n", 2);
  KEXPECT_STREQ(ktest::log_since(mark), "");
  run_tick_work();
  KEXPECT_STREQ(ktest::log_since(mark), "[sched_delayed] second 2\n");
  run_tick_work();
  KEXPECT_STREQ(ktest::log_since(mark), "[sched_delayed] second 2\n");
}

KTEST(printk_deferred, readers_are_woken_only_when_waiting) {
  run_tick_work();
  wake_up_klogd();  // nobody waits: nothing is queued
  KEXPECT(!irq_work_needs_cpu());

  task_struct reader{};
  reader.state = TASK_INTERRUPTIBLE;
  waitqueue_entry entry;
  init_waitqueue_entry(&entry, &reader);
  add_wait_queue(&log_wait, &entry);
  wake_up_klogd();
  KEXPECT(irq_work_needs_cpu());
  KEXPECT_EQ(task_state(&reader), TASK_INTERRUPTIBLE);
  remove_wait_queue(&log_wait, &entry);
  // The wake-up finds the queue empty by the time the work runs.
  run_tick_work();
  KEXPECT(!irq_work_needs_cpu());
}

// A record printed through the console path wakes a waiting reader at the
// next tick.
KTEST(printk_deferred, a_printed_record_wakes_a_waiting_reader) {
  run_tick_work();
  task_struct reader{};
  reader.state = TASK_INTERRUPTIBLE;
  waitqueue_entry entry;
  init_waitqueue_entry(&entry, &reader);
  add_wait_queue(&log_wait, &entry);
  printk("for the reader\n");
  KEXPECT(irq_work_needs_cpu());
  remove_wait_queue(&log_wait, &entry);
  run_tick_work();
}

}  // namespace
}  // namespace zelvo
