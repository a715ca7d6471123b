// Netlink: kernel sockets, listeners and group broadcast.
#include <zelvo/errno.h>
#include <zelvo/netlink.h>
#include <zelvo/semaphore.h>
#include <zelvo/slab.h>

namespace zelvo {

namespace {

// The bound listeners of every protocol; delivery copies buffers, which
// may sleep, so the table is guarded by a sleeping lock.
semaphore nl_table_sem = {{}, 1};
list_head nl_listeners = {&nl_listeners, &nl_listeners};

bool listens(const sock* sk, int protocol, u32 group) {
  return sk->sk_protocol == protocol && group >= 1 && group <= 32 && (sk->groups & (1u << (group - 1)));
}

}  // namespace

sock* __netlink_kernel_create(net* n, int unit, module*, netlink_kernel_cfg* cfg) {
  if (unit < 0 || unit >= MAX_LINKS) return nullptr;
  auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
  if (!sk) return nullptr;
  sk->sk_net = n;
  sk->sk_protocol = unit;
  sk->kernel = true;
  sk->ngroups = cfg && cfg->groups > 32 ? cfg->groups : 32;
  sk->flags = cfg ? cfg->flags : 0;
  INIT_LIST_HEAD(&sk->node);
  skb_queue_head_init(&sk->sk_receive_queue);
  return sk;
}

void netlink_kernel_release(sock* sk) {
  if (!sk) return;
  skb_queue_purge(&sk->sk_receive_queue);
  kfree(sk);
}

void netlink_bind_listener(sock* sk, net* n, int protocol, u32 groups) {
  sk->sk_net = n;
  sk->sk_protocol = protocol;
  sk->kernel = false;
  sk->groups = groups;
  skb_queue_head_init(&sk->sk_receive_queue);
  down(&nl_table_sem);
  list_add_tail(&sk->node, &nl_listeners);
  up(&nl_table_sem);
}

void netlink_release_listener(sock* sk) {
  down(&nl_table_sem);
  list_del_init(&sk->node);
  up(&nl_table_sem);
  skb_queue_purge(&sk->sk_receive_queue);
}

int netlink_has_listeners(sock* sk, unsigned int group) {
  down(&nl_table_sem);
  int found = 0;
  sock* listener;
  list_for_each_entry(listener, &nl_listeners, node) {
    if (listens(listener, sk->sk_protocol, group)) {
      found = 1;
      break;
    }
  }
  up(&nl_table_sem);
  return found;
}

int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t gfp,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data) {
  bool delivered = false;
  bool failure = false;
  down(&nl_table_sem);
  sock* sk;
  list_for_each_entry(sk, &nl_listeners, node) {
    if (sk == ssk || sock_net(sk) != sock_net(ssk) || !listens(sk, ssk->sk_protocol, group)) continue;
    if (filter && filter(sk, skb, filter_data)) continue;
    if (sk->sk_rcvbuf && sk->sk_receive_queue.qlen >= sk->sk_rcvbuf) {
      failure = true;
      continue;
    }
    sk_buff* copy = skb_clone(skb, gfp);
    if (!copy) {
      failure = true;
      continue;
    }
    NETLINK_CB(copy).portid = portid;
    copy->sk = sk;
    skb_queue_tail(&sk->sk_receive_queue, copy);
    delivered = true;
  }
  up(&nl_table_sem);
  kfree_skb(skb);
  if (failure) return -ENOBUFS;
  return delivered ? 0 : -ESRCH;
}

}  // namespace zelvo
