// NAPI: drivers whose interrupt only schedules a poll. The receive softirq
// runs the polls scheduled on its CPU, each with at most its weight; a poll
// that used its whole weight stays scheduled and goes to the back. Packets
// held for receive merging go up when the poll completes. Each CPU's
// backlog is one of these contexts.
#include <asm/bitops.h>
#include <zelvo/bitmap.h>
#include <asm/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>

#include "dev_internal.h"

namespace zelvo {

void netif_napi_add(net_device* dev, napi_struct* napi, int (*poll)(napi_struct*, int), int weight) {
  INIT_LIST_HEAD(&napi->poll_list);
  napi->poll = poll;
  napi->weight = weight;
  napi->dev = dev;
  napi->gro_count = 0;
  napi->gro_list = nullptr;
  napi->skb = nullptr;
  napi->state = 1u << NAPI_STATE_SCHED;  // off until napi_enable
  list_add(&napi->dev_list, &dev->napi_list);
}

void netif_napi_del(napi_struct* napi) {
  list_del_init(&napi->dev_list);
  while (sk_buff* skb = napi->gro_list) {
    napi->gro_list = skb->next;
    skb->next = nullptr;
    kfree_skb(skb);
  }
  napi->gro_count = 0;
  kfree_skb(napi->skb);
  napi->skb = nullptr;
}

bool napi_schedule_prep(napi_struct* n) {
  if (test_bit(NAPI_STATE_DISABLE, &n->state)) return false;
  return !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}

void ____napi_schedule(softnet_data* sd, napi_struct* n) {
  list_add_tail(&n->poll_list, &sd->poll_list);
  __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

void __napi_schedule(napi_struct* n) {
  u32 flags = arch_local_irq_save();
  ____napi_schedule(softnet_data_of(smp_processor_id()), n);
  arch_local_irq_restore(flags);
}

void __napi_complete(napi_struct* n) {
  BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
  BUG_ON(n->gro_list != nullptr);
  list_del_init(&n->poll_list);
  clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_complete(napi_struct* n) {
  if (test_bit(NAPI_STATE_NPSVC, &n->state)) return;
  // The poll is over: every held packet goes up.
  napi_gro_flush(n, false);
  u32 flags = arch_local_irq_save();
  __napi_complete(n);
  arch_local_irq_restore(flags);
}

void napi_enable(napi_struct* n) { clear_bit(NAPI_STATE_SCHED, &n->state); }

void napi_disable(napi_struct* n) {
  set_bit(NAPI_STATE_DISABLE, &n->state);
  while (test_and_set_bit(NAPI_STATE_SCHED, &n->state)) msleep(1);
  clear_bit(NAPI_STATE_DISABLE, &n->state);
}

namespace {

// After a poll that used its whole weight (interrupts off): a context
// being disabled is completed; any other stays scheduled, goes to the
// back, and what it has held since before this tick goes up now.
void requeue_busy_poll(softnet_data* sd, napi_struct* n) {
  if (test_bit(NAPI_STATE_DISABLE, &n->state)) {
    arch_local_irq_enable();
    napi_complete(n);
    arch_local_irq_disable();
    return;
  }
  if (n->gro_list) {
    arch_local_irq_enable();
    napi_gro_flush(n, true);
    arch_local_irq_disable();
  }
  list_move_tail(&n->poll_list, &sd->poll_list);
}

}  // namespace

void net_rx_action_run() {
  softnet_data* sd = softnet_data_of(smp_processor_id());
  int budget = netdev_budget;
  u32 time_limit = static_cast<u32>(jiffies) + 2;
  u32 flags = arch_local_irq_save();
  while (!list_empty(&sd->poll_list)) {
    // Out of packets or of time: the rest waits for the next round.
    if (budget <= 0 || time_after_eq(static_cast<u32>(jiffies), time_limit)) {
      sd->time_squeeze++;
      __raise_softirq_irqoff(NET_RX_SOFTIRQ);
      break;
    }
    arch_local_irq_enable();
    napi_struct* n = list_first_entry(&sd->poll_list, napi_struct, poll_list);
    int weight = n->weight;
    int work = test_bit(NAPI_STATE_SCHED, &n->state) ? n->poll(n, weight) : 0;
    WARN_ON_ONCE(work > weight);
    budget -= work;
    arch_local_irq_disable();
    // A poll below its weight completed its context itself.
    if (work >= weight && !list_empty(&n->poll_list)) requeue_busy_poll(sd, n);
  }
  net_rps_send_ipis(sd);
  arch_local_irq_restore(flags);
}

}  // namespace zelvo
