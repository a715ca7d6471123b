#include <asm/irqflags.h>
#include <zelvo/hardirq.h>
#include <zelvo/irq_work.h>
#include <zelvo/ktest.h>

namespace zelvo {

namespace {

char order[8];
int order_len;
int requeues;

void record(irq_work* w);
irq_work items[3];

void record(irq_work* w) { order[order_len++] = static_cast<char>('A' + (w - items)); }

void requeue_once(irq_work* w) {
  if (requeues++ == 0) irq_work_queue(w);
}

// The tick's call, in hard-interrupt context with interrupts off.
void run_as_tick() {
  u32 flags = arch_local_irq_save();
  preempt_count_add(HARDIRQ_OFFSET);
  irq_work_run();
  preempt_count_sub(HARDIRQ_OFFSET);
  arch_local_irq_restore(flags);
}

}  // namespace

KTEST(irq_work, runs_newest_first_and_once_per_claim) {
  for (irq_work& w : items) init_irq_work(&w, record);
  order_len = 0;
  KEXPECT(irq_work_queue(&items[0]));
  KEXPECT(irq_work_queue(&items[1]));
  KEXPECT(!irq_work_queue(&items[1]));  // pending already
  items[2].flags = IRQ_WORK_LAZY;
  KEXPECT(irq_work_queue(&items[2]));
  KEXPECT(irq_work_needs_cpu());
  run_as_tick();
  order[order_len] = 0;
  KEXPECT_STREQ(order, "CBA");
  KEXPECT(!irq_work_needs_cpu());
  for (irq_work& w : items) KEXPECT_EQ(w.flags & (IRQ_WORK_PENDING | IRQ_WORK_BUSY), 0u);
  irq_work_sync(&items[0]);  // free: returns at once
}

KTEST(irq_work, queued_from_its_own_function_runs_at_the_next_tick) {
  irq_work w;
  init_irq_work(&w, requeue_once);
  requeues = 0;
  irq_work_queue(&w);
  run_as_tick();
  KEXPECT_EQ(requeues, 1);
  KEXPECT_EQ(w.flags, IRQ_WORK_PENDING | IRQ_WORK_BUSY);
  run_as_tick();
  KEXPECT_EQ(requeues, 2);
  KEXPECT_EQ(w.flags, 0u);
}

}  // namespace zelvo
