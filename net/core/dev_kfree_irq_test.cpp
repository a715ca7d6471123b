// Packets freed where freeing cannot run: the last user's drop leaves the
// packet on the CPU's completion queue, and the transmit softirq frees it.
#include <zelvo/interrupt.h>
#include <zelvo/ktest.h>
#include <zelvo/netdevice.h>
#include <zelvo/smp.h>

namespace zelvo {
namespace {

int destructed;
void count_destructor(sk_buff*) { destructed++; }

sk_buff* counted_skb() {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb->destructor = count_destructor;
  return skb;
}

skb_queue* completion_queue() { return &softnet_data_of(smp_processor_id())->completion_queue; }

KTEST(dev_kfree_irq, the_transmit_softirq_frees_what_interrupts_dropped) {
  destructed = 0;
  struct {
    bool irqs_off;
    int extra_users;
    bool deferred;  // waits on the completion queue
    int freed;      // destructor runs by the end
  } cases[] = {
      {true, 0, true, 1},    // the last user: deferred to the softirq
      {true, 1, false, 0},   // another user holds it: only the count drops
      {false, 0, false, 1},  // process context: freed at once
  };
  for (const auto& c : cases) {
    destructed = 0;
    sk_buff* skb = counted_skb();
    for (int i = 0; i < c.extra_users; ++i) skb_get(skb);
    u32 before = skb_queue_len(completion_queue());
    u32 flags = 0;
    if (c.irqs_off) flags = arch_local_irq_save();
    dev_kfree_skb_any(skb);
    KEXPECT_EQ(destructed, c.deferred ? 0 : c.freed);
    KEXPECT_EQ(skb_queue_len(completion_queue()), before + (c.deferred ? 1u : 0u));
    if (c.irqs_off) arch_local_irq_restore(flags);
    local_bh_disable();
    local_bh_enable();  // runs the raised transmit softirq
    net_tx_action_run();
    KEXPECT_EQ(skb_queue_len(completion_queue()), 0u);
    KEXPECT_EQ(destructed, c.freed);
    if (c.extra_users) kfree_skb(skb);
  }
  dev_kfree_skb_irq(nullptr);  // ignored, as the other frees do
}

}  // namespace
}  // namespace zelvo
