// Qdiscs and their classes as routing netlink reports them: one message
// per qdisc (kind, options, statistics) and one per class of a qdisc
// that has classes, in dumps over the devices of the asker's namespace.
#include <zelvo/init.h>
#include <zelvo/net_estimator.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_sched.h>
#include <zelvo/netdevice.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sock.h>

namespace zelvo {

int qdisc_dump_stats(Qdisc* q, gnet_dump* d) {
  gnet_stats_basic_packed basic = {q->bytes, q->packets};
  gnet_stats_queue queue = {q->qlen, q->backlog, q->drops, q->requeues, q->overlimits};
  if (gnet_stats_copy_basic(d, &basic) < 0 || gnet_stats_copy_queue(d, &queue) < 0) return -1;
  return 0;
}

namespace {

// Starts a traffic-control message about a qdisc of dev; null when full.
tcmsg* tc_start(sk_buff* skb, const net_device* dev, u32 portid, u32 seq, int event, nlmsghdr** nlh) {
  *nlh = nlmsg_put(skb, portid, seq, event, sizeof(tcmsg), NLM_F_MULTI);
  if (!*nlh) return nullptr;
  auto* tcm = static_cast<tcmsg*>(nlmsg_data(*nlh));
  *tcm = {};
  tcm->tcm_ifindex = dev->ifindex;
  return tcm;
}

// The device is named by the caller: the built-in noqueue serves no
// device of its own.
int tc_fill_qdisc(sk_buff* skb, const net_device* dev, Qdisc* q, u32 portid, u32 seq) {
  nlmsghdr* nlh;
  tcmsg* tcm = tc_start(skb, dev, portid, seq, RTM_NEWQDISC, &nlh);
  if (!tcm) return -1;
  tcm->tcm_parent = q->parent;
  tcm->tcm_handle = q->handle;
  tcm->tcm_info = static_cast<u32>(atomic_read(&q->refcnt));
  gnet_dump d;
  if (nla_put_string(skb, TCA_KIND, q->ops->id) || (q->ops->dump && q->ops->dump(q, skb) < 0) ||
      gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, &q->lock, &d) < 0 ||
      qdisc_dump_stats(q, &d) < 0 || gnet_stats_finish_copy(&d) < 0) {
    nlmsg_cancel(skb, nlh);
    return -1;
  }
  return nlmsg_end(skb, nlh);
}

int tc_fill_tclass(sk_buff* skb, Qdisc* q, unsigned long cl, u32 portid, u32 seq) {
  nlmsghdr* nlh;
  tcmsg* tcm = tc_start(skb, q->dev_queue->dev, portid, seq, RTM_NEWTCLASS, &nlh);
  if (!tcm) return -1;
  tcm->tcm_parent = q->handle;
  tcm->tcm_handle = q->handle;
  const Qdisc_class_ops* cl_ops = q->ops->cl_ops;
  gnet_dump d;
  if (cl_ops->dump(q, cl, skb, tcm) < 0 || nla_put_string(skb, TCA_KIND, q->ops->id) ||
      gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, &q->lock, &d) < 0 ||
      cl_ops->dump_stats(q, cl, &d) < 0 || gnet_stats_finish_copy(&d) < 0) {
    nlmsg_cancel(skb, nlh);
    return -1;
  }
  return nlmsg_end(skb, nlh);
}

// The device's qdiscs in dump order: the root, then the per-queue
// children of a multi-queue root. Null past the last; built-in
// placeholders are not reported.
Qdisc* dev_qdisc_at(net_device* dev, int idx) {
  Qdisc* root = dev->qdisc;
  Qdisc* q = nullptr;
  if (idx == 0) q = root;
  else if ((root->flags & TCQ_F_MQROOT) && static_cast<u32>(idx) <= dev->num_tx_queues)
    q = netdev_get_tx_queue(dev, static_cast<u32>(idx - 1))->qdisc_sleeping;
  return q && q->ops ? q : nullptr;
}
int dev_qdisc_count(net_device* dev) {
  return dev->qdisc->flags & TCQ_F_MQROOT ? 1 + static_cast<int>(dev->num_tx_queues) : 1;
}

// Resumes at device args[0], qdisc args[1] of that device.
int tc_dump_qdisc(sk_buff* skb, netlink_callback* cb) {
  net* n = sock_net(skb->sk);
  int s_idx = cb->args[0], s_q_idx = cb->args[1];
  int idx = 0, q_idx = 0;
  net_device* dev;
  for_each_netdev(n, dev) {
    if (idx < s_idx) {
      idx++;
      continue;
    }
    if (idx > s_idx) s_q_idx = 0;
    int count = dev_qdisc_count(dev);
    for (q_idx = s_q_idx; q_idx < count; ++q_idx) {
      Qdisc* q = dev_qdisc_at(dev, q_idx);
      if (q && tc_fill_qdisc(skb, dev, q, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq) < 0) goto out;
    }
    idx++;
  }
out:
  cb->args[0] = idx;
  cb->args[1] = q_idx;
  return static_cast<int>(skb->len);
}

struct tclass_walker {
  qdisc_walker w;
  sk_buff* skb;
  netlink_callback* cb;
};

int tclass_dump_one(Qdisc* q, unsigned long cl, qdisc_walker* arg) {
  auto* a = reinterpret_cast<tclass_walker*>(arg);
  return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).portid, a->cb->nlh->nlmsg_seq);
}

// The classes of one device (the request's index): args[0] is the qdisc,
// args[1] the class to resume at.
int tc_dump_tclass(sk_buff* skb, netlink_callback* cb) {
  if (nlmsg_len(cb->nlh) < static_cast<int>(sizeof(tcmsg))) return 0;
  auto* tcm = static_cast<const tcmsg*>(nlmsg_data(cb->nlh));
  net_device* dev = __dev_get_by_index(sock_net(skb->sk), tcm->tcm_ifindex);
  if (!dev) return 0;
  int count = dev_qdisc_count(dev);
  for (int t = cb->args[0]; t < count; ++t, cb->args[1] = 0) {
    Qdisc* q = dev_qdisc_at(dev, t);
    cb->args[0] = t;
    if (!q || !q->ops->cl_ops) continue;
    tclass_walker arg = {{0, cb->args[1], 0, tclass_dump_one}, skb, cb};
    q->ops->cl_ops->walk(q, &arg.w);
    cb->args[1] = arg.w.count;
    if (arg.w.stop) return static_cast<int>(skb->len);
  }
  cb->args[0] = count;
  return static_cast<int>(skb->len);
}

}  // namespace

int pktsched_init() {
  static bool done;
  if (done) return 0;
  done = true;
  rtnl_register(AF_UNSPEC, RTM_GETQDISC, nullptr, tc_dump_qdisc, nullptr);
  rtnl_register(AF_UNSPEC, RTM_GETTCLASS, nullptr, tc_dump_tclass, nullptr);
  return 0;
}
subsys_initcall(pktsched_init);

}  // namespace zelvo
