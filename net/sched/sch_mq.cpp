// The multi-queue root: every transmit queue of the device gets its own
// pfifo_fast child, run on its own; the root only owns the children's
// classes and sums their counters for a dump.
#include <zelvo/errno.h>
#include <zelvo/net_estimator.h>
#include <zelvo/net_sched.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>

#include "../core/dev_internal.h"

namespace zelvo {

namespace {

// The children exist here only between init and attach.
struct mq_sched {
  Qdisc** qdiscs;
};
static_assert(sizeof(mq_sched) <= 8);

mq_sched* mq_priv(Qdisc* sch) { return static_cast<mq_sched*>(sch->priv); }
net_device* mq_dev(Qdisc* sch) { return sch->dev_queue->dev; }

void mq_destroy(Qdisc* sch) {
  mq_sched* priv = mq_priv(sch);
  if (!priv->qdiscs) return;
  net_device* dev = mq_dev(sch);
  for (u32 ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ++ntx) qdisc_destroy(priv->qdiscs[ntx]);
  kfree(priv->qdiscs);
  priv->qdiscs = nullptr;
}

int mq_init(Qdisc* sch) {
  net_device* dev = mq_dev(sch);
  if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1) return -EOPNOTSUPP;
  mq_sched* priv = mq_priv(sch);
  priv->qdiscs = static_cast<Qdisc**>(kcalloc(dev->num_tx_queues, sizeof(Qdisc*), GFP_KERNEL));
  if (!priv->qdiscs) return -ENOMEM;
  for (u32 ntx = 0; ntx < dev->num_tx_queues; ++ntx) {
    Qdisc* q = qdisc_create_dflt(netdev_get_tx_queue(dev, ntx), &pfifo_fast_ops,
                                 TC_H_MAKE(TC_H_MAJ(sch->handle), TC_H_MIN(ntx + 1)));
    if (!q) {
      mq_destroy(sch);
      return -ENOMEM;
    }
    q->flags |= TCQ_F_ONETXQUEUE;
    priv->qdiscs[ntx] = q;
  }
  sch->flags |= TCQ_F_MQROOT;
  return 0;
}

void mq_attach(Qdisc* sch) {
  mq_sched* priv = mq_priv(sch);
  net_device* dev = mq_dev(sch);
  for (u32 ntx = 0; ntx < dev->num_tx_queues; ++ntx)
    qdisc_destroy(dev_graft_qdisc(netdev_get_tx_queue(dev, ntx), priv->qdiscs[ntx]));
  kfree(priv->qdiscs);
  priv->qdiscs = nullptr;
}

// The root's counters are the sum of its children's, each read under the
// child's own lock.
int mq_dump(Qdisc* sch, sk_buff* skb) {
  net_device* dev = mq_dev(sch);
  sch->qlen = 0;
  sch->bytes = 0;
  sch->packets = 0;
  sch->backlog = 0;
  sch->drops = 0;
  sch->requeues = 0;
  sch->overlimits = 0;
  for (u32 ntx = 0; ntx < dev->num_tx_queues; ++ntx) {
    Qdisc* q = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
    spin_lock_bh(&q->lock);
    sch->qlen += q->qlen;
    sch->bytes += q->bytes;
    sch->packets += q->packets;
    sch->backlog += q->backlog;
    sch->drops += q->drops;
    sch->requeues += q->requeues;
    sch->overlimits += q->overlimits;
    spin_unlock_bh(&q->lock);
  }
  return static_cast<int>(skb->len);
}

// Class cl (1-based) is transmit queue cl - 1.
netdev_queue* mq_queue_get(Qdisc* sch, unsigned long cl) {
  net_device* dev = mq_dev(sch);
  unsigned long ntx = cl - 1;
  if (ntx >= dev->num_tx_queues) return nullptr;
  return netdev_get_tx_queue(dev, static_cast<u32>(ntx));
}

netdev_queue* mq_select_queue(Qdisc* sch, const tcmsg* tcm) {
  netdev_queue* dev_queue = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
  return dev_queue ? dev_queue : netdev_get_tx_queue(mq_dev(sch), 0);
}

// Swapping a queue's qdisc on a running device stops its traffic meanwhile.
int mq_graft(Qdisc* sch, unsigned long cl, Qdisc* fresh, Qdisc** old) {
  netdev_queue* dev_queue = mq_queue_get(sch, cl);
  net_device* dev = mq_dev(sch);
  bool running = netif_running(dev);
  if (running) dev_deactivate(dev);
  *old = dev_graft_qdisc(dev_queue, fresh);
  if (fresh) fresh->flags |= TCQ_F_ONETXQUEUE;
  if (running) dev_activate(dev);
  return 0;
}

Qdisc* mq_leaf(Qdisc* sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

unsigned long mq_get(Qdisc* sch, u32 classid) {
  unsigned long ntx = TC_H_MIN(classid);
  return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_put(Qdisc*, unsigned long) {}

int mq_dump_class(Qdisc* sch, unsigned long cl, sk_buff*, tcmsg* tcm) {
  netdev_queue* dev_queue = mq_queue_get(sch, cl);
  tcm->tcm_parent = TC_H_ROOT;
  tcm->tcm_handle |= TC_H_MIN(static_cast<u32>(cl));
  tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
  return 0;
}

int mq_dump_class_stats(Qdisc* sch, unsigned long cl, gnet_dump* d) {
  return qdisc_dump_stats(mq_queue_get(sch, cl)->qdisc_sleeping, d);
}

void mq_walk(Qdisc* sch, qdisc_walker* arg) {
  if (arg->stop) return;
  net_device* dev = mq_dev(sch);
  arg->count = arg->skip;
  for (u32 ntx = static_cast<u32>(arg->skip); ntx < dev->num_tx_queues; ++ntx) {
    if (arg->fn(sch, ntx + 1, arg) < 0) {
      arg->stop = 1;
      break;
    }
    arg->count++;
  }
}

const Qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .get = mq_get,
    .put = mq_put,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

}  // namespace

const Qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};

}  // namespace zelvo
