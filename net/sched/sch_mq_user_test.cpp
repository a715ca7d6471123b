// A multi-queue device's qdiscs and classes as a MIPS program reads them
// through routing netlink (user/programs/tc_dump.c), with traffic sent on
// three queues and held back on a stopped fourth.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net_sched.h>
#include <zelvo/string.h>

#include "../../fs/ktest_user.h"
#include "../core/dev_internal.h"
#include "../ktest_netdev.h"

namespace zelvo {
namespace {

void send_on(net_device* dev, u16 txq) {
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_put(skb, 60);
  skb->dev = dev;
  skb->queue_mapping = static_cast<u16>(txq + 1);
  dev_queue_xmit(skb);
}

KTEST(net_sched_mq, qdisc_and_class_dumps_seen_by_a_program) {
  net_device* dev = ktest::open_test_nic(76, 1000, 4);
  KASSERT(dev != nullptr);
  netif_tx_stop_queue(netdev_get_tx_queue(dev, 2));
  const u16 queue_of[] = {0, 1, 1, 3, 2, 2, 3, 3};
  for (u16 txq : queue_of) send_on(dev, txq);

  char index[12];
  snprintf(index, sizeof index, "%d", dev->ifindex);
  ktest::exec_env env;
  ktest::program_run run(env, "tc_dump", index);
  KEXPECT(run.ended);
  // Queue 2 counted the packet offered to it and requeued it; the second
  // waits in its band.
  KEXPECT_STREQ(run.output(),
                "qdisc mq parent ffffffff handle 00000000 refs 1 bytes 420 packets 7 qlen 2 backlog 60 drops 0 "
                "requeues 1\n"
                "qdisc pfifo_fast parent 00000001 handle 00000000 refs 1 bytes 60 packets 1 qlen 0 backlog 0 drops 0 "
                "requeues 0 bands 3 map 1222120011111111\n"
                "qdisc pfifo_fast parent 00000002 handle 00000000 refs 1 bytes 120 packets 2 qlen 0 backlog 0 drops 0 "
                "requeues 0 bands 3 map 1222120011111111\n"
                "qdisc pfifo_fast parent 00000003 handle 00000000 refs 1 bytes 60 packets 1 qlen 2 backlog 60 drops 0 "
                "requeues 1 bands 3 map 1222120011111111\n"
                "qdisc pfifo_fast parent 00000004 handle 00000000 refs 1 bytes 180 packets 3 qlen 0 backlog 0 drops 0 "
                "requeues 0 bands 3 map 1222120011111111\n"
                "class mq parent ffffffff handle 00000001 leaf 00000000 bytes 60 packets 1 qlen 0 backlog 0 drops 0 "
                "requeues 0\n"
                "class mq parent ffffffff handle 00000002 leaf 00000000 bytes 120 packets 2 qlen 0 backlog 0 drops 0 "
                "requeues 0\n"
                "class mq parent ffffffff handle 00000003 leaf 00000000 bytes 60 packets 1 qlen 2 backlog 60 drops 0 "
                "requeues 1\n"
                "class mq parent ffffffff handle 00000004 leaf 00000000 bytes 180 packets 3 qlen 0 backlog 0 drops 0 "
                "requeues 0\n"
                "tc: ok\n");
  KEXPECT_EQ(run.status, 0);
  ktest::remove_test_nic(dev);
}

}  // namespace
}  // namespace zelvo
