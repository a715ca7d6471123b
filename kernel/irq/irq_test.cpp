#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>
#include <zelvo/printk.h>
#include <zelvo/workqueue.h>
#include <zelvo/idr.h>
#include <zelvo/timer.h>

#include "../ktest_tasks.h"
#include "internals.h"
#include "test_lines.h"

namespace zelvo {

using namespace irq_test;

namespace {

int calls;
irqreturn_t count_handled(int, void*) {
  ++calls;
  return IRQ_HANDLED;
}
irqreturn_t count_none(int, void*) {
  ++calls;
  return IRQ_NONE;
}
irqreturn_t wake_without_thread(int, void*) { return IRQ_WAKE_THREAD; }
irqreturn_t bogus(int, void*) { return static_cast<irqreturn_t>(7); }

bool logged(u64 mark, const char* text) {
  const char* log = ktest::log_since(mark);
  for (; *log; ++log) {
    const char* a = log;
    const char* b = text;
    while (*b && *a == *b) ++a, ++b;
    if (!*b) return true;
  }
  return false;
}

}  // namespace

KTEST(irq, numbers_past_the_table_have_no_descriptor) {
  init_once();
  KEXPECT_EQ(generic_handle_irq(128), -EINVAL);
  KEXPECT(irq_to_desc(128) == nullptr);
  KEXPECT_EQ(irq_set_chip(200, &plain_chip), -EINVAL);
}

KTEST(irq, allocation_of_numbers) {
  init_once();
  int first = irq_alloc_descs(-1, 16, 4, 0);
  KEXPECT(first >= 16);
  KEXPECT_EQ(irq_alloc_descs(first, static_cast<unsigned int>(first), 1, 0), -EEXIST);
  KEXPECT_EQ(irq_alloc_descs(5, 6, 1, 0), -EINVAL);
  KEXPECT_EQ(irq_alloc_descs(-1, 126, 4, 0), -ENOMEM);
  KEXPECT_EQ(irq_alloc_descs(-1, 0, 0, 0), -EINVAL);
  irq_free_descs(120, 10);  // passes 128: nothing happens
  irq_free_descs(static_cast<unsigned int>(first), 4);
  KEXPECT_EQ(irq_alloc_descs(first, static_cast<unsigned int>(first), 4, 0), first);
  irq_free_descs(static_cast<unsigned int>(first), 4);
}

KTEST(irq, level_line_fired_while_disabled_stays_masked_until_enabled) {
  fresh_line(110, &retrigger_chip, handle_level_irq);
  calls = 0;
  KASSERT_EQ(request_irq(110, count_handled, 0, "lvl", &calls), 0);
  irq_set_irq_type(110, IRQ_TRIGGER_LEVEL_HIGH);
  irq_modify_status(110, 0, IRQ_LEVEL);
  fire(110);
  KEXPECT_EQ(calls, 1);
  KEXPECT_EQ(log.unmask, 2);  // startup, then after the handlers
  disable_irq(110);
  fire(110);
  irq_desc* desc = irq_to_desc(110);
  KEXPECT_EQ(calls, 1);
  KEXPECT(desc->core_state & IRQS_PENDING);
  KEXPECT(desc->irq_data.state & IRQ_STATE_MASKED);
  enable_irq(110);
  KEXPECT(!(desc->core_state & IRQS_PENDING));
  KEXPECT_EQ(log.retrigger, 0);  // the level is still there
  free_irq(110, &calls);
}

KTEST(irq, edge_fired_while_disabled_is_replayed_once_only_with_retrigger) {
  static irq_chip* const chips[] = {&retrigger_chip, &plain_chip};
  for (irq_chip* chip : chips) {
    fresh_line(111, chip, handle_edge_irq);
    calls = 0;
    KASSERT_EQ(request_irq(111, count_handled, 0, "edge", &calls), 0);
    disable_irq(111);
    fire(111);
    KEXPECT_EQ(calls, 0);
    KEXPECT(irq_to_desc(111)->core_state & IRQS_PENDING);
    enable_irq(111);
    KEXPECT(!(irq_to_desc(111)->core_state & IRQS_PENDING));
    KEXPECT_EQ(log.retrigger, chip == &retrigger_chip ? 1 : 0);
    free_irq(111, &calls);
  }
}

KTEST(irq, edge_pending_from_the_other_cpu_runs_the_handlers_again) {
  fresh_line(112, &plain_chip, handle_edge_irq);
  static int runs;
  runs = 0;
  // While the handler runs, a second edge arrives: it finds the line in
  // progress and only marks it pending.
  auto handler = [](int irq, void*) -> irqreturn_t {
    if (++runs == 1) generic_handle_irq(static_cast<unsigned int>(irq));
    return IRQ_HANDLED;
  };
  KASSERT_EQ(request_irq(112, handler, 0, "edge2", &runs), 0);
  fire(112);
  KEXPECT_EQ(runs, 2);
  KEXPECT(!(irq_to_desc(112)->core_state & IRQS_PENDING));
  free_irq(112, &runs);
}

KTEST(irq, fasteoi_end_of_interrupt_without_handlers) {
  static irq_chip only_handled = plain_chip;
  only_handled.flags = IRQCHIP_EOI_ONLY_HANDLED;
  fresh_line(113, &plain_chip, handle_fasteoi_irq);
  fire(113);
  KEXPECT_EQ(log.mask, 1);
  KEXPECT_EQ(log.eoi, 1);
  fresh_line(113, &only_handled, handle_fasteoi_irq);
  fire(113);
  KEXPECT_EQ(log.mask, 1);
  KEXPECT_EQ(log.eoi, 0);
}

KTEST(irq, handler_on_a_line_without_chip_is_refused) {
  init_once();
  irq_free_desc(114);
  irq_set_chip(114, nullptr);
  KEXPECT(irq_get_chip(114) == &no_irq_chip);
  __irq_set_handler(114, handle_level_irq, 0, nullptr);
  KEXPECT(irq_to_desc(114)->handle_irq == handle_bad_irq);
  KEXPECT_EQ(request_irq(114, count_handled, 0, "x", &calls), -ENOSYS);
}

KTEST(irq, sharing_rules) {
  fresh_line(115, &plain_chip, handle_level_irq);
  int a, b, c;
  KEXPECT_EQ(request_irq(115, count_handled, IRQF_SHARED | IRQ_TRIGGER_NONE, "a", &a), 0);
  KEXPECT_EQ(request_irq(115, count_handled, IRQF_SHARED, "b", &b), 0);
  KEXPECT_EQ(can_request_irq(115, IRQF_SHARED), 1);
  KEXPECT_EQ(can_request_irq(115, 0), 0);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(request_irq(115, count_handled, 0, "c", &c), -EBUSY);
  KEXPECT(logged(mark, "genirq: Flags mismatch irq 115. 00000000 (c) vs. 00000080 (a)"));
  mark = ktest::log_mark();
  KEXPECT_EQ(request_irq(115, count_handled, IRQF_QUIET_MISMATCH, "c", &c), -EBUSY);
  KEXPECT(!logged(mark, "Flags mismatch"));
  KEXPECT_EQ(request_irq(115, count_handled, IRQF_SHARED, "c", nullptr), -EINVAL);
  calls = 0;
  fire(115);
  KEXPECT_EQ(calls, 2);
  free_irq(115, &a);
  free_irq(115, &b);
  KEXPECT(irq_to_desc(115)->irq_data.state & IRQ_STATE_DISABLED);  // last free shuts it down
  KEXPECT_EQ(irq_to_desc(115)->depth, 1u);
}

task_struct* thread_handler_task;
irqreturn_t count_in_thread(int, void*) {
  thread_handler_task = get_current();
  ++calls;
  return IRQ_HANDLED;
}

KTEST(irq, threaded_handler_runs_in_its_own_thread) {
  init_once();
  ktest::tasks_up();
  fresh_line(116, &plain_chip, handle_level_irq);
  KEXPECT_EQ(request_threaded_irq(116, nullptr, nullptr, 0, "t", &calls), -EINVAL);
  ktest::task_accounting before;
  auto body = [] {
    calls = 0;
    thread_handler_task = nullptr;
    KASSERT_EQ(request_threaded_irq(116, nullptr, count_in_thread, IRQF_ONESHOT, "t", &calls), 0);
    irqaction* action = irq_to_desc(116)->action;
    KASSERT(action && action->thread);
    KEXPECT_STREQ(action->thread->comm, "irq/116-t");
    fire(116);
    KEXPECT(ktest::driver_wait([] { return calls == 1; }));
    KEXPECT_EQ(thread_handler_task, action->thread);
    free_irq(116, &calls);  // stops and releases the thread
    KEXPECT(irq_to_desc(116)->action == nullptr);
  };
  KASSERT(ktest::run_in_thread(body));
  KEXPECT_NO_TASK_LEAK(before);
}

KTEST(irq, wake_thread_without_thread_function_is_reported_once) {
  fresh_line(117, &plain_chip, handle_level_irq);
  KASSERT_EQ(request_irq(117, wake_without_thread, 0, "nothread", &calls), 0);
  u64 mark = ktest::log_mark();
  fire(117);
  fire(117);
  printk(KERN_INFO "-\n");  // the message has no newline of its own
  const char* text = "IRQ 117 device nothread returned IRQ_WAKE_THREAD but no thread function available.";
  KEXPECT(logged(mark, text));
  mark = ktest::log_mark();
  fire(117);
  KEXPECT(!logged(mark, "IRQ_WAKE_THREAD"));
  free_irq(117, &calls);
}

KTEST(irq, disable_and_enable_nest) {
  fresh_line(118, &plain_chip, handle_level_irq);
  KASSERT_EQ(request_irq(118, count_handled, 0, "n", &calls), 0);
  irq_desc* desc = irq_to_desc(118);
  disable_irq(118);
  disable_irq(118);
  enable_irq(118);
  KEXPECT(desc->irq_data.state & IRQ_STATE_DISABLED);
  enable_irq(118);
  KEXPECT(!(desc->irq_data.state & IRQ_STATE_DISABLED));
  u64 mark = ktest::log_mark();
  enable_irq(118);
  KEXPECT(logged(mark, "Unbalanced enable for IRQ 118"));
  KEXPECT_EQ(desc->depth, 0u);
  mark = ktest::log_mark();
  KEXPECT_EQ(irq_set_irq_wake(118, 0), 0);
  KEXPECT(logged(mark, "Unbalanced IRQ 118 wake disable"));
  KEXPECT_EQ(irq_set_irq_wake(118, 1), -ENXIO);  // the chip cannot wake
  KEXPECT_EQ(desc->wake_depth, 0u);
  mark = ktest::log_mark();
  free_irq(118, &desc);
  KEXPECT(logged(mark, "Trying to free already-free IRQ 118"));
  KEXPECT(desc->action != nullptr);
  free_irq(118, &calls);
}

KTEST(irq, stuck_line_is_switched_off_after_a_window) {
  fresh_line(119, &plain_chip, handle_level_irq);
  KASSERT_EQ(request_irq(119, count_none, 0, "stuck", &calls), 0);
  irq_desc* desc = irq_to_desc(119);
  u64 mark = ktest::log_mark();
  for (int i = 0; i < 99999; ++i) fire(119);
  KEXPECT(!(desc->core_state & IRQS_SPURIOUS_OFF));
  fire(119);
  KEXPECT(desc->core_state & IRQS_SPURIOUS_OFF);
  KEXPECT(desc->irq_data.state & IRQ_STATE_DISABLED);
  KEXPECT(logged(mark, "irq 119: nobody cared (try booting with the \"irqpoll\" option)"));
  KEXPECT(logged(mark, "Disabling IRQ #119"));
  // The poll of switched-off lines runs their handlers anyway, if shared.
  free_irq(119, &calls);
}

KTEST(irq, window_of_99900_unclaimed_is_tolerated) {
  fresh_line(120, &plain_chip, handle_level_irq);
  static int n;
  n = 0;
  // 100 claimed interrupts, then 99900 unclaimed ones.
  auto handler = [](int, void*) -> irqreturn_t { return n++ < 100 ? IRQ_HANDLED : IRQ_NONE; };
  KASSERT_EQ(request_irq(120, handler, 0, "almost", &n), 0);
  for (int i = 0; i < 100000; ++i) fire(120);
  KEXPECT(!(irq_to_desc(120)->core_state & IRQS_SPURIOUS_OFF));
  free_irq(120, &n);
}

KTEST(irq, bogus_results_are_reported_and_not_counted) {
  fresh_line(121, &plain_chip, handle_level_irq);
  KASSERT_EQ(request_irq(121, bogus, 0, "bogus", &calls), 0);
  u64 mark = ktest::log_mark();
  fire(121);
  KEXPECT(logged(mark, "irq event 121: bogus return value 7"));
  KEXPECT_EQ(irq_to_desc(121)->count, 0u);
  free_irq(121, &calls);
}

KTEST(irq, poll_runs_handlers_of_switched_off_shared_lines) {
  fresh_line(122, &plain_chip, handle_level_irq);
  KASSERT_EQ(request_irq(122, count_handled, IRQF_SHARED, "polled", &calls), 0);
  irq_desc* desc = irq_to_desc(122);
  u32 flags = spin_lock_irqsave(&desc->lock);
  desc->core_state |= IRQS_SPURIOUS_OFF;
  desc->depth++;
  irq_disable(desc);
  spin_unlock_irqrestore(&desc->lock, flags);
  calls = 0;
  poll_spurious_irqs(0);
  KEXPECT_EQ(calls, 1);
  // A further sharer brings the line back.
  int other;
  KEXPECT_EQ(request_irq(122, count_handled, IRQF_SHARED, "again", &other), 0);
  KEXPECT(!(desc->core_state & IRQS_SPURIOUS_OFF));
  KEXPECT(!(desc->irq_data.state & IRQ_STATE_DISABLED));
  free_irq(122, &other);
  free_irq(122, &calls);
}

KTEST(irq, affinity_needs_a_chip_operation) {
  static cpumask seen;
  static irq_chip affinity_chip = plain_chip;
  affinity_chip.irq_set_affinity = [](irq_data*, const cpumask* m, bool) {
    seen = *m;
    return 0;
  };
  fresh_line(123, &plain_chip, handle_level_irq);
  cpumask one = {};
  one.bits[0] = 1;
  KEXPECT_EQ(irq_set_affinity(123, &one), -EINVAL);
  KEXPECT_EQ(irq_can_set_affinity(123), 0);
  fresh_line(123, &affinity_chip, handle_level_irq);
  KEXPECT_EQ(irq_can_set_affinity(123), 1);
  KEXPECT_EQ(irq_set_affinity(123, &one), 0);
  KEXPECT_EQ(irq_to_desc(123)->irq_data.affinity.bits[0], 1u);
  KEXPECT(irq_to_desc(123)->irq_data.state & IRQ_STATE_AFFINITY_SET);
  irq_modify_status(123, 0, IRQ_NOBALANCE);
  KEXPECT_EQ(irq_can_set_affinity(123), 0);
}

// What the affinity notifier saw, and in which task.
struct affinity_seen {
  irq_affinity_notifier notifier;
  cpumask mask;
  task_struct* task;
  int released;
};
affinity_seen notified;

KTEST(irq, affinity_changes_reach_the_notifier_from_the_system_work_queue) {
  // The system work queue as its early initcall makes it.
  ktest::tasks_up();
  idr_init_cache();
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  if (!system_wq) KASSERT(ktest::run_in_thread([] { init_workqueues(); }, 200000, ktest::tick_once));
  static irq_chip affinity_chip = plain_chip;
  affinity_chip.irq_set_affinity = [](irq_data*, const cpumask*, bool) { return 0; };
  fresh_line(123, &affinity_chip, handle_level_irq);
  notified = {};
  notified.notifier.notify = [](irq_affinity_notifier* n, const cpumask* m) {
    auto* seen = container_of(n, affinity_seen, notifier);
    seen->mask = *m;
    seen->task = get_current();
  };
  notified.notifier.release = [](kref* ref) {
    container_of(ref, affinity_seen, notifier.kref)->released++;
  };
  KASSERT_EQ(irq_set_affinity_notifier(123, &notified.notifier), 0);
  cpumask one = {};
  one.bits[0] = 1;
  KASSERT(ktest::run_in_thread([] {
    cpumask m = {};
    m.bits[0] = 1;
    (void)KEXPECT_EQ(irq_set_affinity(123, &m), 0);
    flush_work(&notified.notifier.work);
  }));
  KEXPECT_EQ(notified.mask.bits[0], one.bits[0]);
  KEXPECT(notified.task != nullptr && (notified.task->flags & TASK_F_WQ_WORKER));
  KEXPECT_EQ(atomic_read(&notified.notifier.kref.refcount), 1);  // the queued work's reference is dropped
  KEXPECT_EQ(irq_set_affinity_notifier(123, nullptr), 0);
  KEXPECT_EQ(notified.released, 1);
}

}  // namespace zelvo
