#include <asm/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/ktest_log.h>

#include "irq/test_lines.h"
#include "ktest_borrowed_softirq.h"

namespace zelvo {

namespace {

// The softirq numbers of the network and block layers, borrowed by the
// tests and given back.
constexpr int TEST_SOFTIRQ = NET_TX_SOFTIRQ;
constexpr int OTHER_SOFTIRQ = BLOCK_SOFTIRQ;

int runs;
int reraise_until;

void count_and_reraise(softirq_action*) {
  if (++runs < reraise_until) raise_softirq_irqoff(TEST_SOFTIRQ);
}

// Softirqs left pending by a test are dropped, so that the next starts clean
// (the borrowed softirq's owner gets its handler back afterwards).
void drain(int nr) {
  u32 flags = arch_local_irq_save();
  open_softirq(nr, nullptr);
  __do_softirq();
  arch_local_irq_restore(flags);
}

}  // namespace

KTEST(softirq, reraised_softirq_runs_up_to_ten_passes) {
  irq_test::init_once();
  ktest::borrowed_softirq borrowed(TEST_SOFTIRQ, count_and_reraise);
  runs = 0;
  reraise_until = 3;
  raise_softirq(TEST_SOFTIRQ);
  do_softirq();
  KEXPECT_EQ(runs, 3);
  runs = 0;
  reraise_until = 100;
  raise_softirq(TEST_SOFTIRQ);
  do_softirq();
  KEXPECT_EQ(runs, 10);  // the rest is the softirq thread's
  KEXPECT(local_softirq_pending() & (1u << TEST_SOFTIRQ));
  drain(TEST_SOFTIRQ);
  KEXPECT_EQ(local_softirq_pending(), 0u);
}

KTEST(softirq, bottom_halves_nest) {
  irq_test::init_once();
  ktest::borrowed_softirq borrowed(TEST_SOFTIRQ, count_and_reraise);
  runs = 0;
  reraise_until = 0;
  local_bh_disable();
  local_bh_disable();
  raise_softirq(TEST_SOFTIRQ);
  local_bh_enable();
  KEXPECT_EQ(runs, 0);
  local_bh_enable();
  KEXPECT_EQ(runs, 1);
  KEXPECT_EQ(softirq_count(), 0u);
}

KTEST(softirq, raised_in_a_hardware_interrupt_waits_for_irq_exit) {
  irq_test::init_once();
  ktest::borrowed_softirq borrowed(TEST_SOFTIRQ, count_and_reraise);
  runs = 0;
  reraise_until = 0;
  u32 flags = arch_local_irq_save();
  irq_enter();
  raise_softirq_irqoff(TEST_SOFTIRQ);
  do_softirq();  // in interrupt: nothing runs
  KEXPECT_EQ(runs, 0);
  irq_exit();
  KEXPECT_EQ(runs, 1);
  KEXPECT(arch_irqs_disabled());
  arch_local_irq_restore(flags);
}

KTEST(softirq, changed_preemption_count_is_reported_and_repaired) {
  irq_test::init_once();
  ktest::borrowed_softirq borrowed(OTHER_SOFTIRQ, [](softirq_action*) { preempt_count_add(1); });
  u32 before = preempt_count();
  u64 mark = ktest::log_mark();
  raise_softirq(OTHER_SOFTIRQ);
  do_softirq();
  KEXPECT_EQ(preempt_count(), before);
  const char* log = ktest::log_since(mark);
  bool found = false;
  for (const char* p = log; *p && !found; ++p) {
    const char* want = "huh, entered softirq 4 BLOCK";
    const char* a = p;
    while (*want && *a == *want) ++a, ++want;
    found = !*want;
  }
  KEXPECT(found);
}

namespace {

int tasklet_runs;
void tasklet_fn(unsigned long data) { tasklet_runs += static_cast<int>(data); }

}  // namespace

KTEST(tasklet, scheduled_twice_runs_once) {
  irq_test::init_once();
  tasklet_struct t;
  tasklet_init(&t, tasklet_fn, 1);
  tasklet_runs = 0;
  tasklet_schedule(&t);
  tasklet_schedule(&t);
  do_softirq();
  KEXPECT_EQ(tasklet_runs, 1);
  KEXPECT_EQ(t.state, 0u);
}

KTEST(tasklet, disabled_tasklet_waits_until_enabled) {
  irq_test::init_once();
  tasklet_struct t;
  tasklet_init(&t, tasklet_fn, 1);
  tasklet_runs = 0;
  tasklet_disable_nosync(&t);
  tasklet_hi_schedule(&t);
  do_softirq();
  KEXPECT_EQ(tasklet_runs, 0);
  KEXPECT(local_softirq_pending() & (1u << HI_SOFTIRQ));  // re-raised on every pass
  tasklet_enable(&t);
  do_softirq();
  KEXPECT_EQ(tasklet_runs, 1);
  KEXPECT_EQ(local_softirq_pending() & (1u << HI_SOFTIRQ), 0u);
}

KTEST(tasklet, kill_of_an_idle_tasklet_returns_at_once) {
  irq_test::init_once();
  tasklet_struct t;
  tasklet_init(&t, tasklet_fn, 1);
  tasklet_kill(&t);
  KEXPECT_EQ(t.state, 0u);
}

}  // namespace zelvo
