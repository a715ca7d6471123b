// Netlink delivery: the send and receive operations of netlink sockets,
// delivery to one port and to every subscriber of a group, and overrun and
// error reporting.
#include <asm/uaccess.h>
#include <zelvo/net_util.h>
#include <zelvo/bitmap.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/net_filter.h>
#include <zelvo/poll.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/string.h>

#include "af_netlink.h"

namespace zelvo {

namespace {

bool netlink_rcv_full(sock* sk) {
  return atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf ||
         test_bit(NETLINK_CONGESTED, &nlk_sk(sk)->state);
}

// Gives a shared or mostly empty buffer a tight data area before it is
// queued, so that it does not eat a receiver's budget.
sk_buff* netlink_trim(sk_buff* skb, gfp_t allocation) {
  skb_orphan(skb);
  int delta = static_cast<int>(skb->end - skb->tail);
  if (delta * 2 < static_cast<int>(skb->truesize)) return skb;
  if (skb_shared(skb)) {
    sk_buff* nskb = skb_clone(skb, allocation);
    if (!nskb) return skb;
    consume_skb(skb);
    skb = nskb;
  }
  if (!pskb_expand_head(skb, 0, -delta, allocation)) skb->truesize = SKB_TRUESIZE(static_cast<u32>(skb->end - skb->head));
  return skb;
}

void netlink_rcv_wake(sock* sk) {
  netlink_endpoint* nlk = nlk_sk(sk);
  if (skb_queue_empty(&sk->receive_queue)) clear_bit(NETLINK_CONGESTED, &nlk->state);
  if (!test_bit(NETLINK_CONGESTED, &nlk->state)) wake_up_interruptible(&nlk->wait);
}

int netlink_unicast_kernel(sock* sk, sk_buff* skb, sock* ssk) {
  netlink_endpoint* nlk = nlk_sk(sk);
  int ret = -ECONNREFUSED;
  if (nlk->netlink_rcv) {
    ret = static_cast<int>(skb->len);
    skb_set_owner_r(skb, sk);
    NETLINK_CB(skb).sk = ssk;
    nlk->netlink_rcv(skb);
    consume_skb(skb);
  } else {
    kfree_skb(skb);
  }
  sock_put(sk);
  return ret;
}

// Charges the packet to the receiver or waits for room: 0, 1 to look the
// receiver up again, or a negative error (the packet then freed).
int netlink_attachskb(sock* sk, sk_buff* skb, s32* timeo, sock* ssk) {
  netlink_endpoint* nlk = nlk_sk(sk);
  if (netlink_rcv_full(sk)) {
    if (!*timeo) {
      if (!ssk || netlink_is_kernel(ssk)) netlink_overrun(sk);
      sock_put(sk);
      kfree_skb(skb);
      return -EAGAIN;
    }
    waitqueue_entry wait;
    init_waitqueue_entry(&wait, get_current());
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&nlk->wait, &wait);
    if (netlink_rcv_full(sk) && !sock_flag(sk, SOCK_DEAD)) *timeo = schedule_timeout(*timeo);
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&nlk->wait, &wait);
    sock_put(sk);
    if (signal_pending(get_current())) {
      kfree_skb(skb);
      return sock_intr_errno(*timeo);
    }
    return 1;
  }
  skb_set_owner_r(skb, sk);
  return 0;
}

int netlink_sendskb(sock* sk, sk_buff* skb) {
  int len = static_cast<int>(skb->len);
  skb_queue_tail(&sk->receive_queue, skb);
  sk->data_ready(sk, len);
  sock_put(sk);
  return len;
}

// A receiver's socket filter; true when it keeps the packet.
bool filter_accepts(sock* sk, sk_buff* skb) { return sk_filter(sk, skb) == 0; }

struct broadcast_state {
  sock* exclude_sk;
  net* n;
  u32 portid;
  u32 group;
  int failure;
  int delivery_failure;
  int congested;
  int delivered;
  gfp_t allocation;
  sk_buff* skb;
  sk_buff* skb2;
  int (*filter)(sock* dsk, sk_buff* skb, void* data);
  void* filter_data;
};

bool in_group(const netlink_endpoint* nlk, u32 group) {
  return nlk->groups && group - 1 < nlk->ngroups && (nlk->groups[(group - 1) / 32] >> ((group - 1) % 32)) & 1;
}

void do_one_broadcast(sock* sk, broadcast_state* p) {
  netlink_endpoint* nlk = nlk_sk(sk);
  if (p->exclude_sk == sk) return;
  if (nlk->portid == p->portid || p->group - 1 >= nlk->ngroups || !in_group(nlk, p->group)) return;
  if (sock_net(sk) != p->n) return;
  if (p->failure) {
    netlink_overrun(sk);
    return;
  }
  sock_hold(sk);
  if (!p->skb2) {
    if (atomic_read(&p->skb->users) == 1) {
      p->skb2 = skb_get(p->skb);
      skb_orphan(p->skb2);
    } else {
      p->skb2 = skb_clone(p->skb, p->allocation);
    }
  }
  if (!p->skb2) {
    netlink_overrun(sk);
    p->failure = 1;
    if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR) p->delivery_failure = 1;
  } else if (p->filter && p->filter(sk, p->skb2, p->filter_data)) {
    kfree_skb(p->skb2);
    p->skb2 = nullptr;
  } else if (!filter_accepts(sk, p->skb2)) {
    kfree_skb(p->skb2);
    p->skb2 = nullptr;
  } else if (netlink_rcv_full(sk)) {
    netlink_overrun(sk);
    if (nlk->flags & NETLINK_BROADCAST_SEND_ERROR) p->delivery_failure = 1;
  } else {
    skb_set_owner_r(p->skb2, sk);
    int len = static_cast<int>(p->skb2->len);
    skb_queue_tail(&sk->receive_queue, p->skb2);
    sk->data_ready(sk, len);
    p->congested |= atomic_read(&sk->sk_backlog.rmem_alloc) > (sk->sk_rcvbuf >> 1);
    p->delivered = 1;
    p->skb2 = nullptr;
  }
  sock_put(sk);
}

}  // namespace

void netlink_queue_skb(sock* sk, sk_buff* skb) {
  int len = static_cast<int>(skb->len);
  skb_queue_tail(&sk->receive_queue, skb);
  sk->data_ready(sk, len);
}

void netlink_overrun(sock* sk) {
  netlink_endpoint* nlk = nlk_sk(sk);
  if (!(nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
    if (!test_and_set_bit(NETLINK_CONGESTED, &nlk->state)) {
      sk->sk_err = ENOBUFS;
      sk->sk_error_report(sk);
    }
  }
  atomic_inc(&sk->sk_drops);
}

int netlink_unicast(sock* ssk, sk_buff* skb, u32 portid, int nonblock) {
  skb = netlink_trim(skb, GFP_KERNEL);
  s32 timeo = sock_sndtimeo(ssk, nonblock != 0);
  for (;;) {
    sock* sk = netlink_lookup(sock_net(ssk), static_cast<int>(ssk->sk_protocol), portid);
    if (!sk) {
      kfree_skb(skb);
      return -ECONNREFUSED;
    }
    netlink_endpoint* nlk = nlk_sk(sk);
    if (sk->sk_state == 1 && nlk->dst_portid != nlk_sk(ssk)->portid) {
      sock_put(sk);
      kfree_skb(skb);
      return -ECONNREFUSED;
    }
    if (netlink_is_kernel(sk)) return netlink_unicast_kernel(sk, skb, ssk);
    if (!filter_accepts(sk, skb)) {
      int len = static_cast<int>(skb->len);
      kfree_skb(skb);
      sock_put(sk);
      return len;
    }
    int err = netlink_attachskb(sk, skb, &timeo, ssk);
    if (err == 1) continue;
    if (err) return err;
    return netlink_sendskb(sk, skb);
  }
}

int netlink_broadcast_filtered(sock* ssk, sk_buff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, sk_buff* skb, void* data), void* filter_data) {
  skb = netlink_trim(skb, allocation);
  broadcast_state info = {};
  info.exclude_sk = ssk;
  info.n = sock_net(ssk);
  info.portid = portid;
  info.group = group;
  info.allocation = allocation;
  info.skb = skb;
  info.filter = filter;
  info.filter_data = filter_data;
  netlink_lock_table();
  sock* sk;
  hlist_for_each_entry(sk, &nl_table[ssk->sk_protocol].mc_list, sk_bind_node) do_one_broadcast(sk, &info);
  consume_skb(skb);
  netlink_unlock_table();
  if (info.delivery_failure) {
    kfree_skb(info.skb2);
    return -ENOBUFS;
  }
  consume_skb(info.skb2);
  if (info.delivered) {
    if (info.congested && (allocation & __GFP_WAIT)) cond_resched();
    return 0;
  }
  return -ESRCH;
}

int netlink_set_err(sock* ssk, u32 portid, u32 group, int code) {
  int ret = 0;
  read_lock(&nl_table_lock);
  sock* sk;
  hlist_for_each_entry(sk, &nl_table[ssk->sk_protocol].mc_list, sk_bind_node) {
    netlink_endpoint* nlk = nlk_sk(sk);
    if (sk == ssk || sock_net(sk) != sock_net(ssk) || nlk->portid == portid || !in_group(nlk, group)) continue;
    if (code == -ENOBUFS && (nlk->flags & NETLINK_RECV_NO_ENOBUFS)) {
      ret++;
      continue;
    }
    sk->sk_err = -code;
    sk->sk_error_report(sk);
  }
  read_unlock(&nl_table_lock);
  return ret;
}

int netlink_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
  struct sock* sk = sock->sk;
  netlink_endpoint* nlk = nlk_sk(sk);
  if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  u32 dst_portid, dst_group;
  if (m->msg_namelen) {
    auto* addr = static_cast<sockaddr_nl*>(m->msg_name);
    if (m->msg_namelen < static_cast<int>(sizeof(sockaddr_nl)) || addr->nl_family != AF_NETLINK) return -EINVAL;
    dst_portid = addr->nl_pid;
    dst_group = addr->nl_groups ? static_cast<u32>(__builtin_ffs(static_cast<int>(addr->nl_groups))) : 0;
    if ((dst_group || dst_portid) && !netlink_capable(sock, NL_CFG_F_NONROOT_SEND)) return -EPERM;
  } else {
    dst_portid = nlk->dst_portid;
    dst_group = nlk->dst_group;
  }
  if (!nlk->portid) {
    int err = netlink_autobind(sock);
    if (err) return err;
  }
  if (len > static_cast<size_t>(sk->sndbuf) - 32) return -EMSGSIZE;
  sk_buff* skb = alloc_skb(static_cast<u32>(len), GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  NETLINK_CB(skb).portid = nlk->portid;
  NETLINK_CB(skb).dst_group = dst_group;
  const cred* c = current_cred();
  NETLINK_CB(skb).creds = {static_cast<u32>(get_current()->tgid), c->uid.val, c->gid.val};
  if (memcpy_fromiovec(skb_put(skb, static_cast<u32>(len)), m->msg_iov, static_cast<int>(len))) {
    kfree_skb(skb);
    return -EFAULT;
  }
  int err = cap_netlink_send(sk, skb);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  if (dst_group) {
    atomic_inc(&skb->users);
    netlink_broadcast(sk, skb, dst_portid, dst_group, GFP_KERNEL);
  }
  return netlink_unicast(sk, skb, dst_portid, (m->msg_flags & MSG_DONTWAIT) != 0);
}

int netlink_recvmsg(kiocb*, socket* sock, msghdr* m, size_t len, int flags) {
  struct sock* sk = sock->sk;
  netlink_endpoint* nlk = nlk_sk(sk);
  if (flags & static_cast<int>(MSG_OOB)) return -EOPNOTSUPP;
  int err = 0;
  sk_buff* skb = skb_recv_datagram(sk, static_cast<u32>(flags), flags & static_cast<int>(MSG_DONTWAIT), &err);
  if (!skb) return err;
  size_t data_skb_len = skb->len;
  size_t copied = data_skb_len;
  if (len < copied) {
    m->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  skb_reset_transport_header(skb);
  err = skb_copy_datagram_iovec(skb, 0, m->msg_iov, static_cast<int>(copied));
  if (m->msg_name) {
    auto* addr = static_cast<sockaddr_nl*>(m->msg_name);
    addr->nl_family = AF_NETLINK;
    addr->nl_pad = 0;
    addr->nl_pid = NETLINK_CB(skb).portid;
    addr->nl_groups = NETLINK_CB(skb).dst_group ? 1u << (NETLINK_CB(skb).dst_group - 1) : 0;
    m->msg_namelen = sizeof(*addr);
  }
  if (nlk->flags & NETLINK_RECV_PKTINFO) {
    u32 group = NETLINK_CB(skb).dst_group;
    put_cmsg(m, SOL_NETLINK, NETLINK_PKTINFO, sizeof group, &group);
  }
  sock_recv_creds(m, sock, &NETLINK_CB(skb).creds);
  if (flags & static_cast<int>(MSG_TRUNC)) copied = data_skb_len;
  skb_free_datagram(sk, skb);
  if (nlk->cb && atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf / 2) {
    int ret = netlink_dump(sk);
    if (ret) {
      sk->sk_err = -ret;
      sk->sk_error_report(sk);
    }
  }
  netlink_rcv_wake(sk);
  return err ? err : static_cast<int>(copied);
}

}  // namespace zelvo
