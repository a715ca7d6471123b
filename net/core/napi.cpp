// NAPI: drivers whose interrupt only schedules a poll. The receive softirq
// runs the polls scheduled on its CPU, each with at most its weight; a poll
// that used its whole weight stays scheduled and goes to the back. Packets
// held for receive merging go up when the poll completes.
#include <asm/bitops.h>
#include <zelvo/bitmap.h>
#include <asm/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/netdevice.h>
#include <zelvo/netdevice_gro.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>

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

void __napi_schedule(napi_struct* n) {
  u32 flags = arch_local_irq_save();
  list_add_tail(&n->poll_list, &softnet_data_of(smp_processor_id())->poll_list);
  __raise_softirq_irqoff(NET_RX_SOFTIRQ);
  arch_local_irq_restore(flags);
}

void napi_complete(napi_struct* n) {
  // The poll is over: every held packet goes up.
  napi_gro_flush(n, false);
  u32 flags = arch_local_irq_save();
  list_del_init(&n->poll_list);
  clear_bit(NAPI_STATE_SCHED, &n->state);
  arch_local_irq_restore(flags);
}

void napi_enable(napi_struct* n) { clear_bit(NAPI_STATE_SCHED, &n->state); }

void napi_disable(napi_struct* n) {
  set_bit(NAPI_STATE_DISABLE, &n->state);
  while (test_and_set_bit(NAPI_STATE_SCHED, &n->state)) msleep(1);
  clear_bit(NAPI_STATE_DISABLE, &n->state);
}

int net_rx_napi_polls(softnet_data* sd, int budget) {
  u32 flags = arch_local_irq_save();
  if (!sd->poll_list.next) INIT_LIST_HEAD(&sd->poll_list);
  while (budget > 0 && !list_empty(&sd->poll_list)) {
    napi_struct* n = list_first_entry(&sd->poll_list, napi_struct, poll_list);
    arch_local_irq_restore(flags);
    int work = n->poll(n, n->weight);
    budget -= work;
    flags = arch_local_irq_save();
    // A poll that used its weight was not completed: it runs again later,
    // and what it has held since before this tick goes up now.
    if (work >= n->weight && !list_empty(&n->poll_list)) {
      arch_local_irq_restore(flags);
      napi_gro_flush(n, true);
      flags = arch_local_irq_save();
      list_move_tail(&n->poll_list, &sd->poll_list);
    }
  }
  if (!list_empty(&sd->poll_list)) __raise_softirq_irqoff(NET_RX_SOFTIRQ);
  arch_local_irq_restore(flags);
  return budget;
}

}  // namespace zelvo
