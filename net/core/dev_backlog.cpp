// The per-CPU backlog: packets drivers hand in by netif_rx (or that
// steering sends to another CPU) wait in a CPU's input queue, and the
// CPU's backlog context, a NAPI context like a driver's, feeds them to the
// dispatcher from the receive softirq within its weight. A CPU that gives
// another CPU's idle backlog work wakes it once its own softirq ends.
#include <asm/bitops.h>
#include <asm/irqflags.h>
#include <zelvo/cpumask.h>
#include <zelvo/interrupt.h>
#include <zelvo/netdevice.h>
#include <zelvo/smp.h>
#include <zelvo/spinlock.h>

#include "dev_internal.h"

namespace zelvo {

namespace {

softnet_data softnet[NR_CPUS];
bool softnet_ready;

// On the CPU whose backlog was given work by another one.
void rps_trigger_softirq(void* data) {
  auto* sd = static_cast<softnet_data*>(data);
  ____napi_schedule(sd, &sd->backlog);
  sd->received_rps++;
}

void softnet_setup() {
  if (softnet_ready) return;
  softnet_ready = true;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    softnet_data& sd = softnet[cpu];
    sd.cpu = cpu;
    sd.csd.func = rps_trigger_softirq;
    sd.csd.info = &sd;
    skb_queue_head_init(&sd.input_pkt_queue);
    skb_queue_head_init(&sd.process_queue);
    skb_queue_head_init(&sd.completion_queue);
    INIT_LIST_HEAD(&sd.poll_list);
    sd.output_queue = nullptr;
    sd.output_queue_tailp = &sd.output_queue;
    sd.rps_ipi_list = nullptr;
    INIT_LIST_HEAD(&sd.backlog.poll_list);
    INIT_LIST_HEAD(&sd.backlog.dev_list);
    sd.backlog.poll = process_backlog;
    sd.backlog.weight = weight_p;
  }
}

// Schedules the backlog of sd, whose input queue was empty, unless it is
// scheduled already (interrupts off). Another CPU's is woken later, when
// this CPU's receive softirq ends.
void schedule_backlog(softnet_data* sd) {
  if (test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state)) return;
  softnet_data* mysd = &softnet[smp_processor_id()];
  if (sd != mysd) {
    sd->rps_ipi_next = mysd->rps_ipi_list;
    mysd->rps_ipi_list = sd;
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    return;
  }
  ____napi_schedule(sd, &sd->backlog);
}

// Moves the whole input queue behind the process queue (interrupts off);
// when it holds less than what is left of the quota, the backlog is
// done after it and leaves the poll list. The new quota.
int refill_process_queue(softnet_data* sd, napi_struct* napi, int work, int quota) {
  spin_lock(&sd->input_pkt_queue.lock);
  int qlen = static_cast<int>(skb_queue_len(&sd->input_pkt_queue));
  if (qlen) skb_queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
  if (qlen < quota - work) {
    // Only this CPU schedules its backlog while the queue is empty, and
    // it is locked: a plain store suffices.
    list_del_init(&napi->poll_list);
    napi->state = 0;
    quota = work + qlen;
  }
  spin_unlock(&sd->input_pkt_queue.lock);
  return quota;
}

}  // namespace

softnet_data* softnet_data_of(int cpu) {
  softnet_setup();
  return &softnet[cpu];
}

int enqueue_to_backlog(sk_buff* skb, int cpu, u32* qtail) {
  softnet_data* sd = softnet_data_of(cpu);
  u32 flags = arch_local_irq_save();
  spin_lock(&sd->input_pkt_queue.lock);
  u32 qlen = skb_queue_len(&sd->input_pkt_queue);
  if (qlen > static_cast<u32>(netdev_max_backlog)) {
    sd->dropped++;
    spin_unlock(&sd->input_pkt_queue.lock);
    arch_local_irq_restore(flags);
    if (skb->dev) atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  if (qlen == 0) schedule_backlog(sd);
  __skb_queue_tail(&sd->input_pkt_queue, skb);
  sd->input_queue_tail++;
  if (qtail) *qtail = sd->input_queue_tail;
  spin_unlock(&sd->input_pkt_queue.lock);
  arch_local_irq_restore(flags);
  return NET_RX_SUCCESS;
}

void net_rps_send_ipis(softnet_data* sd) {
  softnet_data* remsd = sd->rps_ipi_list;
  sd->rps_ipi_list = nullptr;
  arch_local_irq_enable();
  while (remsd) {
    softnet_data* next = remsd->rps_ipi_next;
    if (cpu_online(remsd->cpu)) __smp_call_function_single(remsd->cpu, &remsd->csd, 0);
    remsd = next;
  }
}

int process_backlog(napi_struct* napi, int quota) {
  softnet_data* sd = container_of(napi, softnet_data, backlog);
  u32 flags = arch_local_irq_save();
  // Wake the CPUs this one gave work before taking more time here.
  if (sd->rps_ipi_list) {
    net_rps_send_ipis(sd);
    arch_local_irq_disable();
  }
  napi->weight = weight_p;
  int work = 0;
  while (work < quota) {
    while (sk_buff* skb = __skb_dequeue(&sd->process_queue)) {
      sd->input_queue_head++;
      arch_local_irq_enable();
      __netif_receive_skb(skb);
      arch_local_irq_disable();
      if (++work >= quota) {
        arch_local_irq_restore(flags);
        return work;
      }
    }
    quota = refill_process_queue(sd, napi, work, quota);
  }
  arch_local_irq_restore(flags);
  return work;
}

namespace {

// Frees the packets of dev waiting in one of a CPU's queues.
void drop_queued_for(softnet_data* sd, skb_queue* queue, net_device* dev) {
  sk_buff* skb;
  sk_buff* tmp;
  skb_queue_walk_safe(queue, skb, tmp) {
    if (skb->dev != dev) continue;
    __skb_unlink(skb, queue);
    kfree_skb(skb);
    sd->input_queue_head++;
  }
}

}  // namespace

void flush_backlog(net_device* dev) {
  softnet_setup();
  for (auto& sd : softnet) {
    u32 flags = arch_local_irq_save();
    spin_lock(&sd.input_pkt_queue.lock);
    drop_queued_for(&sd, &sd.input_pkt_queue, dev);
    spin_unlock(&sd.input_pkt_queue.lock);
    drop_queued_for(&sd, &sd.process_queue, dev);
    arch_local_irq_restore(flags);
  }
}

}  // namespace zelvo
