// Transmit stamps: a copy of the sent packet on the sender's error queue,
// marked as a time stamp, with the device's stamps or the current time;
// wireless acknowledgements come back the same way, with the answer.
#include <zelvo/errno.h>
#include <zelvo/errqueue.h>
#include <zelvo/ktest.h>
#include <zelvo/net_namespace.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "../ktest_net.h"

namespace zelvo {
namespace {

proto stamp_proto = [] {
  proto p = {};
  p.obj_size = sizeof(sock);
  return p;
}();

KTEST(skb_tstamp, sent_packets_come_back_on_the_error_queue) {
  ktest::net_up();
  sock* sk = sk_alloc(&init_net, 99, GFP_KERNEL, &stamp_proto);
  KASSERT(sk != nullptr);
  sock_init_data(nullptr, sk);
  sock_set_flag(sk, SOCK_DEAD);
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  KASSERT(skb != nullptr);
  memcpy(skb_put(skb, 4), "sent", 4);

  skb_tstamp_tx(skb, nullptr);  // no sender: nothing
  KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 0u);

  skb->sk = sk;
  const ktime_t before = ktime_get_real();
  skb_tstamp_tx(skb, nullptr);
  const ktime_t after = ktime_get_real();
  const skb_shared_hwtstamps hw = {ktime_set(5, 6), ktime_set(7, 8)};
  skb_tstamp_tx(skb, &hw);
  KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 2u);
  sk_buff* soft = skb_dequeue(&sk->sk_error_queue);
  sk_buff* hard = skb_dequeue(&sk->sk_error_queue);
  KASSERT(soft && hard);
  sk_buff* const copies[] = {soft, hard};
  for (sk_buff* e : copies) {
    KEXPECT_EQ(SKB_EXT_ERR(e)->ee.ee_errno, static_cast<u32>(ENOMSG));
    KEXPECT_EQ(SKB_EXT_ERR(e)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    KEXPECT_EQ(e->len, 4u);
    KEXPECT_EQ(e->sk, sk);
  }
  KEXPECT(!ktime_before(soft->tstamp, before) && !ktime_after(soft->tstamp, after));
  KEXPECT(ktime_equal(skb_shinfo(hard)->hwtstamps.hwtstamp, hw.hwtstamp));
  KEXPECT(ktime_equal(skb_shinfo(hard)->hwtstamps.syststamp, hw.syststamp));
  kfree_skb(soft);
  kfree_skb(hard);

  // A full receive buffer takes no stamp.
  sk->sk_rcvbuf = 0;
  skb_tstamp_tx(skb, nullptr);
  KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 0u);
  KEXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), 0);

  skb->sk = nullptr;
  kfree_skb(skb);
  sk_free(sk);
}

KTEST(skb_tstamp, wifi_acks_come_back_with_the_answer) {
  ktest::net_up();
  sock* sk = sk_alloc(&init_net, 99, GFP_KERNEL, &stamp_proto);
  KASSERT(sk != nullptr);
  sock_init_data(nullptr, sk);
  sock_set_flag(sk, SOCK_DEAD);
  const bool answers[] = {true, false};
  for (bool acked : answers) {
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb != nullptr);
    skb_put(skb, 8);
    skb->sk = sk;
    skb_complete_wifi_ack(skb, acked);
    sk_buff* back = skb_dequeue(&sk->sk_error_queue);
    KASSERT(back == skb);
    KEXPECT(back->wifi_acked_valid);
    KEXPECT_EQ(static_cast<bool>(back->wifi_acked), acked);
    KEXPECT_EQ(SKB_EXT_ERR(back)->ee.ee_errno, static_cast<u32>(ENOMSG));
    KEXPECT_EQ(SKB_EXT_ERR(back)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
    kfree_skb(back);
  }
  // Refused by a full buffer, or without a sock: freed, not queued.
  sk->sk_rcvbuf = 0;
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb->sk = sk;
  skb_complete_wifi_ack(skb, true);
  skb_complete_wifi_ack(alloc_skb(64, GFP_KERNEL), true);
  KEXPECT_EQ(skb_queue_len(&sk->sk_error_queue), 0u);
  KEXPECT_EQ(atomic_read(&sk->sk_backlog.rmem_alloc), 0);
  sk_free(sk);
}

}  // namespace
}  // namespace zelvo
