// I/O polling: a driver hands its completions to a per-CPU softirq that
// calls its poll function with a work budget instead of taking an
// interrupt per command. The scheduled bit says who owns a record: the
// interrupt handler that won it, the softirq, or a disabling caller.
#include <zelvo/blk_iopoll.h>

#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timer.h>

namespace zelvo {

int blk_iopoll_enabled = 1;

namespace {

int blk_iopoll_budget = 256;
list_head blk_cpu_iopoll[NR_CPUS];

void blk_iopoll_softirq(softirq_action*) {
  list_head* list = &blk_cpu_iopoll[smp_processor_id()];
  int budget = blk_iopoll_budget;
  u32 start_time = jiffies;
  bool rearm = false;
  arch_local_irq_disable();
  while (!list_empty(list)) {
    // Hand the rest to the next run when the budget or the tick ran out.
    if (budget <= 0 || jiffies != start_time) {
      rearm = true;
      break;
    }
    arch_local_irq_enable();
    blk_iopoll* iop = list_entry(list->next, blk_iopoll, list);
    int weight = iop->weight;
    int work = 0;
    if (iop->state & (1u << IOPOLL_F_SCHED)) work = iop->poll(iop, weight);
    budget -= work;
    arch_local_irq_disable();
    // A poll that used its whole weight is still ours: complete it when
    // a disable waits for it, else give the others a turn first.
    if (work >= weight) {
      if (iop->state & (1u << IOPOLL_F_DISABLE)) __blk_iopoll_complete(iop);
      else list_move_tail(&iop->list, list);
    }
  }
  if (rearm) raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
  arch_local_irq_enable();
}

}  // namespace

void blk_iopoll_sched(blk_iopoll* iop) {
  u32 flags = arch_local_irq_save();
  list_add_tail(&iop->list, &blk_cpu_iopoll[smp_processor_id()]);
  raise_softirq_irqoff(BLOCK_IOPOLL_SOFTIRQ);
  arch_local_irq_restore(flags);
}

void __blk_iopoll_complete(blk_iopoll* iop) {
  list_del(&iop->list);
  smp_mb();
  clear_bit(IOPOLL_F_SCHED, &iop->state);
}

void blk_iopoll_complete(blk_iopoll* iop) {
  u32 flags = arch_local_irq_save();
  __blk_iopoll_complete(iop);
  arch_local_irq_restore(flags);
}

void blk_iopoll_disable(blk_iopoll* iop) {
  set_bit(IOPOLL_F_DISABLE, &iop->state);
  while (test_and_set_bit(IOPOLL_F_SCHED, &iop->state)) msleep(1);
  clear_bit(IOPOLL_F_DISABLE, &iop->state);
}

void blk_iopoll_enable(blk_iopoll* iop) {
  BUG_ON(!(iop->state & (1u << IOPOLL_F_SCHED)));
  smp_mb();
  clear_bit(IOPOLL_F_SCHED, &iop->state);
}

void blk_iopoll_init(blk_iopoll* iop, int weight, blk_iopoll_fn* poll_fn) {
  memset(iop, 0, sizeof(*iop));
  INIT_LIST_HEAD(&iop->list);
  iop->weight = weight;
  iop->poll = poll_fn;
  set_bit(IOPOLL_F_SCHED, &iop->state);
}

int blk_iopoll_setup() {
  for (auto& l : blk_cpu_iopoll) INIT_LIST_HEAD(&l);
  open_softirq(BLOCK_IOPOLL_SOFTIRQ, blk_iopoll_softirq);
  return 0;
}
subsys_initcall(blk_iopoll_setup);

}  // namespace zelvo
