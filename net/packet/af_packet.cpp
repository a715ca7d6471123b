// Packet sockets: creation, binding to a protocol and a device, the receive
// hook that copies frames to a socket's queue, receive and send through
// the socket calls, the device-name interface (SOCK_PACKET), names,
// ioctls, the device notifier, release and /proc/net/packet. Rings are in
// packet_ring.cpp, options, fanout and memberships in packet_options.cpp.
#include <asm/uaccess.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_filter.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/notifier.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/rculist.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/sockios.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

namespace {

constexpr u32 FIONREAD_CMD = 0x467F;
constexpr u32 OUTQ_CMD = 0x7472;
constexpr u16 ETH_P_8021Q = 0x8100;
constexpr u32 IFF_SUPP_NOFCS = 0x80000;

proto packet_proto = {.obj_size = sizeof(packet_sk), .name = "PACKET"};

// The namespace's packet sockets.
hlist_head packet_sock_list;
mutex sklist_lock;

struct packet_skb_cb {
  u32 origlen;
  union {
    packet_device_address pkt;
    struct {
      packet_link_address ll;
      u8 more_addr[24];  // hardware addresses up to 32 bytes
    } ll;
  } sa;
};
static_assert(sizeof(packet_skb_cb) <= sizeof(sk_buff::cb));
packet_skb_cb* PACKET_SKB_CB(sk_buff* skb) { return reinterpret_cast<packet_skb_cb*>(skb->cb); }

void packet_sock_destruct(struct sock* sk) {
  skb_queue_purge(&sk->sk_error_queue);
  WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
  WARN_ON(atomic_read(&sk->sk_wmem_alloc));
  if (!sock_flag(sk, SOCK_DEAD)) {
    printk(KERN_ERR "Attempt to release alive packet socket: %p\n", static_cast<void*>(sk));
    return;
  }
}

// Frames dropped from a shared buffer get their data start back.
void restore_shared(sk_buff* skb, u8* skb_head, u32 skb_len) {
  if (skb_head != skb->data && skb_shared(skb)) {
    skb->data = skb_head;
    skb->len = skb_len;
  }
}

u32 run_snaplen(struct sock* sk, sk_buff* skb, u32 snaplen) {
  socket_filter* filter = sk->sk_filter;
  if (!filter) return snaplen;
  u32 res = sk_run_filter(skb, filter->insns);
  return res < snaplen ? res : snaplen;
}

int packet_rcv_spkt(sk_buff* skb, net_device* dev, packet_type* pt, net_device*) {
  struct sock* sk = static_cast<struct sock*>(pt->af_packet_priv);
  if (skb->pkt_type == PACKET_LOOPBACK) goto out;
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 0;
  skb_dst_drop(skb);  // queued past the route's life: its reference goes now
  skb_push(skb, static_cast<u32>(skb->data - skb_mac_header(skb)));
  {
    packet_device_address* spkt = &PACKET_SKB_CB(skb)->sa.pkt;
    spkt->spkt_family = dev->type;
    // At most 13 characters and the terminator.
    strlcpy(spkt->spkt_device, dev->name, sizeof spkt->spkt_device);
    spkt->spkt_device[13] = 0;
    spkt->spkt_protocol = skb->protocol;
  }
  if (sock_queue_rcv_skb(sk, skb) == 0) return 0;
out:
  kfree_skb(skb);
  return 0;
}

}  // namespace

packet_link_address* packet_cb_addr(sk_buff* skb) { return &PACKET_SKB_CB(skb)->sa.ll.ll; }

void packet_cb_fill(sk_buff* skb, const packet_link_address* sll, u32 origlen) {
  packet_skb_cb* cb = PACKET_SKB_CB(skb);
  memset(cb, 0, sizeof *cb);
  cb->sa.ll.ll = *sll;
  cb->origlen = origlen;
}

// ---- Hooks -------------------------------------------------------------------------------

void register_prot_hook(struct sock* sk) {
  packet_sk* po = pkt_sk(sk);
  if (po->hooked) return;
  if (po->fanout_grp) __fanout_link(sk, po);
  else dev_add_pack(&po->receive_hook);
  sock_hold(sk);
  po->hooked = 1;
}

void __unregister_prot_hook(struct sock* sk, bool sync) {
  packet_sk* po = pkt_sk(sk);
  po->hooked = 0;
  if (po->fanout_grp) __fanout_unlink(sk, po);
  else __dev_remove_pack(&po->receive_hook);
  __sock_put(sk);
  if (sync) {
    spin_unlock(&po->hook_lock);
    synchronize_rcu();
    spin_lock(&po->hook_lock);
  }
}

namespace {

void unregister_prot_hook(struct sock* sk, bool sync) {
  if (pkt_sk(sk)->hooked) __unregister_prot_hook(sk, sync);
}

// ---- Receive ----------------------------------------------------------------------------

void fill_link_address(packet_link_address* sll, sk_buff* skb, net_device* dev, net_device* orig_dev, packet_sk* po) {
  sll->sll_family = AF_PACKET;
  sll->sll_hatype = dev->type;
  sll->sll_protocol = skb->protocol;
  sll->sll_pkttype = skb->pkt_type;
  sll->sll_ifindex = po->report_original_device ? orig_dev->ifindex : dev->ifindex;
  sll->sll_halen = 0;
  if (dev->header_ops && dev->header_ops->parse) sll->sll_halen = static_cast<u8>(dev->header_ops->parse(skb, sll->sll_addr));
}

}  // namespace

int packet_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev) {
  struct sock* sk = static_cast<struct sock*>(pt->af_packet_priv);
  packet_sk* po = pkt_sk(sk);
  if (skb->pkt_type == PACKET_LOOPBACK) {
    kfree_skb(skb);
    return 0;
  }
  skb->dev = dev;
  u8* skb_head = skb->data;
  u32 skb_len = skb->len;
  if (dev->header_ops) {
    if (sk->sk_type != SOCK_DGRAM) skb_push(skb, static_cast<u32>(skb->data - skb_mac_header(skb)));
    else if (skb->pkt_type == PACKET_OUTGOING) skb_pull(skb, static_cast<u32>(skb_network_header(skb) - skb->data));
  }
  u32 snaplen = run_snaplen(sk, skb, skb->len);
  if (!snaplen) {
    restore_shared(skb, skb_head, skb_len);
    consume_skb(skb);
    return 0;
  }
  if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf) goto drop_n_acct;
  if (skb_shared(skb)) {
    sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb) goto drop_n_acct;
    if (skb_head != skb->data) {
      skb->data = skb_head;
      skb->len = skb_len;
    }
    consume_skb(skb);
    skb = nskb;
  }
  {
    packet_skb_cb* cb = PACKET_SKB_CB(skb);
    memset(cb, 0, sizeof *cb);
    fill_link_address(&cb->sa.ll.ll, skb, dev, orig_dev, po);
    cb->origlen = skb->len;
    if (snaplen < skb->len) skb_trim(skb, snaplen);
  }
  skb_set_owner_r(skb, sk);
  skb->dev = nullptr;
  skb_dst_drop(skb);  // queued past the route's life: its reference goes now
  {
    spin_irqsave_guard guard(&sk->receive_queue.lock);
    po->stats_packets++;
    skb->dropcount = static_cast<u32>(atomic_read(&sk->sk_drops));
    __skb_queue_tail(&sk->receive_queue, skb);
  }
  sk->data_ready(sk, static_cast<int>(skb->len));
  return 0;

drop_n_acct:
  {
    spin_irqsave_guard guard(&sk->receive_queue.lock);
    po->stats_drops++;
  }
  atomic_inc(&sk->sk_drops);
  restore_shared(skb, skb_head, skb_len);
  kfree_skb(skb);
  return 0;
}

namespace {

int packet_recvmsg(kiocb*, socket* sock, msghdr* m, size_t len, int flags) {
  struct sock* sk = sock->sk;
  if (static_cast<u32>(flags) & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC | MSG_ERRQUEUE))
    return -EINVAL;
  if (flags & MSG_ERRQUEUE) {
    sk_buff* skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb) return -EAGAIN;
    u32 copied = skb->len < len ? skb->len : static_cast<u32>(len);
    if (copied < skb->len) m->msg_flags |= MSG_TRUNC;
    int err = skb_copy_datagram_iovec(skb, 0, m->msg_iov, static_cast<int>(copied));
    m->msg_flags |= MSG_ERRQUEUE;
    kfree_skb(skb);
    return err ? err : static_cast<int>(copied);
  }
  int err = 0;
  sk_buff* skb = skb_recv_datagram(sk, static_cast<u32>(flags), flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  packet_sk* po = pkt_sk(sk);
  int vnet_hdr_len = 0;
  if (po->virtio_header_mode) {
    // Frames are never segmented here: an all-zero header with the
    // checksum state.
    if (len < 10) {
      skb_free_datagram(sk, skb);
      return -EINVAL;
    }
    u8 vh[10] = {};
    if (skb->ip_summed == CHECKSUM_UNNECESSARY) vh[0] = 2;
    if (memcpy_toiovec(m->msg_iov, vh, 10)) {
      skb_free_datagram(sk, skb);
      return -EFAULT;
    }
    len -= 10;
    vnet_hdr_len = 10;
  }
  if (m->msg_name) m->msg_namelen = sock->type == SOCK_PACKET ? static_cast<int>(sizeof(packet_device_address))
                                                             : packet_cb_addr(skb)->sll_halen + 12;
  u32 copied = skb->len;
  if (copied > len) {
    copied = static_cast<u32>(len);
    m->msg_flags |= MSG_TRUNC;
  }
  err = skb_copy_datagram_iovec(skb, 0, m->msg_iov, static_cast<int>(copied));
  if (!err) {
    __sock_recv_ts_and_drops(m, sk, skb);
    if (m->msg_name) {
      // The name never reads past the address the control block holds.
      if (m->msg_namelen > static_cast<int>(sizeof(PACKET_SKB_CB(skb)->sa)))
        m->msg_namelen = sizeof(PACKET_SKB_CB(skb)->sa);
      memcpy(m->msg_name, &PACKET_SKB_CB(skb)->sa, static_cast<size_t>(m->msg_namelen));
    }
    if (po->want_aux_record) {
      packet_aux_record aux = {};
      aux.tp_status = TP_STATUS_USER;
      if (skb->ip_summed == CHECKSUM_PARTIAL) aux.tp_status |= TP_STATUS_CSUMNOTREADY;
      aux.tp_len = PACKET_SKB_CB(skb)->origlen;
      aux.tp_snaplen = skb->len;
      aux.tp_mac = 0;
      aux.tp_net = static_cast<u16>(skb_network_header(skb) - skb->data);
      if (skb->vlan_tci & 0x1000) {
        aux.tp_vlan_tci = skb->vlan_tci & ~0x1000;
        aux.tp_status |= TP_STATUS_VLAN_VALID;
      }
      put_cmsg(m, SOL_PACKET, PACKET_AUXDATA_CMSG, sizeof aux, &aux);
    }
    err = vnet_hdr_len + static_cast<int>((flags & MSG_TRUNC) ? skb->len : copied);
  }
  skb_free_datagram(sk, skb);
  return err;
}

// ---- Send -------------------------------------------------------------------------------------

int packet_snd(socket* sock, msghdr* m, size_t len) {
  struct sock* sk = sock->sk;
  packet_sk* po = pkt_sk(sk);
  auto* saddr = static_cast<packet_link_address*>(m->msg_name);
  net_device* dev = nullptr;
  u16 proto;
  const u8* addr = nullptr;
  if (!saddr) {
    proto = po->bound_protocol;
    dev = dev_get_by_index(sock_net(sk), po->bound_ifindex);
  } else {
    if (m->msg_namelen < static_cast<int>(sizeof(packet_link_address))) return -EINVAL;
    if (m->msg_namelen < saddr->sll_halen + 12) return -EINVAL;
    proto = saddr->sll_protocol;
    addr = saddr->sll_addr;
    dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
  }
  if (!dev) return -ENXIO;
  int err;
  sk_buff* skb = nullptr;
  int reserve = sock->type == SOCK_RAW ? dev->hard_header_len : 0;
  u32 extra = 0;
  u32 hlen, tlen;
  err = -ENETDOWN;
  if (!(dev->flags & IFF_UP)) goto out;
  err = -EINVAL;
  if (po->virtio_header_mode) {
    // Offload requests need a device that segments; none here does.
    if (len < 10) goto out;
    u8 vh[10];
    err = memcpy_fromiovec(vh, m->msg_iov, 10);
    if (err) goto out;
    len -= 10;
    err = -EINVAL;
    if (vh[1] != 0) goto out;
  }
  if (sock_flag(sk, SOCK_NOFCS)) {
    err = -EPROTONOSUPPORT;
    if (!(dev->priv_flags & IFF_SUPP_NOFCS)) goto out;
    extra = 4;
  }
  err = -EMSGSIZE;
  if (len > dev->mtu + static_cast<u32>(reserve) + 4 + extra) goto out;
  hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  tlen = dev->needed_tailroom;
  skb = sock_alloc_send_skb(sk, static_cast<u32>(hlen + tlen + len), (m->msg_flags & MSG_DONTWAIT) != 0, &err);
  if (!skb) goto out;
  skb_reserve(skb, static_cast<int>(hlen));
  skb_reset_network_header(skb);
  if (sock->type == SOCK_DGRAM && dev->header_ops && dev->header_ops->create) {
    if (dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, static_cast<u32>(len)) < 0) {
      err = -EINVAL;
      goto out_free;
    }
  }
  if (sock->type == SOCK_RAW) {
    // The user's frame starts with the link-layer header.
    skb->network_header = static_cast<u16>(skb->network_header + reserve);
  }
  err = memcpy_fromiovec(skb_put(skb, static_cast<u32>(len)), m->msg_iov, static_cast<int>(len));
  if (err) goto out_free;
  if (len > dev->mtu + static_cast<u32>(reserve) + extra) {
    // Only a VLAN-tagged frame may carry the tag's four bytes more.
    const u8* frame = skb->data;
    err = -EMSGSIZE;
    if (sock->type != SOCK_RAW || len < 14 || be16_to_cpu(static_cast<u16>(frame[12] | frame[13] << 8)) != ETH_P_8021Q)
      goto out_free;
  }
  skb->protocol = proto;
  skb->dev = dev;
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  if (sock->type == SOCK_RAW) skb_reset_mac_header(skb);
  err = dev_queue_xmit(skb);
  if (err > 0 && err != 2) err = -ENOBUFS;
  else if (err >= 0) err = 0;
  dev_put(dev);
  return err ? err : static_cast<int>(len) + (po->virtio_header_mode ? 10 : 0);

out_free:
  kfree_skb(skb);
out:
  dev_put(dev);
  return err;
}

int packet_sendmsg(kiocb*, socket* sock, msghdr* m, size_t len) {
  packet_sk* po = pkt_sk(sock->sk);
  if (po->transmit_ring.pg_vec) return tpacket_snd(po, m);
  return packet_snd(sock, m, len);
}

int packet_sendmsg_spkt(kiocb*, socket* sock, msghdr* m, size_t len) {
  struct sock* sk = sock->sk;
  auto* saddr = static_cast<packet_device_address*>(m->msg_name);
  if (!saddr) return -ENOTCONN;
  if (m->msg_namelen < static_cast<int>(sizeof(sockaddr))) return -EINVAL;
  u16 proto = m->msg_namelen == sizeof(packet_device_address) ? saddr->spkt_protocol : 0;
  saddr->spkt_device[13] = 0;
  net_device* dev = dev_get_by_name(sock_net(sk), saddr->spkt_device);
  if (!dev) return -ENODEV;
  int err = -ENETDOWN;
  u32 extra = 0;
  sk_buff* skb = nullptr;
  if (!(dev->flags & IFF_UP)) goto out;
  if (sock_flag(sk, SOCK_NOFCS)) {
    err = -EPROTONOSUPPORT;
    if (!(dev->priv_flags & IFF_SUPP_NOFCS)) goto out;
    extra = 4;
  }
  err = -EMSGSIZE;
  if (len > dev->mtu + dev->hard_header_len + 4 + extra) goto out;
  {
    u32 hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
    skb = sock_wmalloc(sk, static_cast<u32>(len + hlen + dev->needed_tailroom), 0, GFP_KERNEL);
    err = -ENOBUFS;
    if (!skb) goto out;
    skb_reserve(skb, static_cast<int>(hlen));
    skb_reset_network_header(skb);
    if (dev->header_ops) {
      skb->data -= dev->hard_header_len;
      skb->tail -= dev->hard_header_len;
      if (len < dev->hard_header_len) skb_reset_network_header(skb);
    }
    err = memcpy_fromiovec(skb_put(skb, static_cast<u32>(len)), m->msg_iov, static_cast<int>(len));
    if (err) goto out_free;
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + extra) {
      const u8* frame = skb->data;
      if (len < 14 || be16_to_cpu(static_cast<u16>(frame[12] | frame[13] << 8)) != ETH_P_8021Q) goto out_free;
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    skb_reset_mac_header(skb);
    err = dev_queue_xmit(skb);
    dev_put(dev);
    return err > 0 && err != 2 ? -ENOBUFS : static_cast<int>(len);
  }
out_free:
  kfree_skb(skb);
out:
  dev_put(dev);
  return err;
}

// ---- Binding ----------------------------------------------------------------------------------

int packet_do_bind(struct sock* sk, net_device* dev, u16 protocol) {
  packet_sk* po = pkt_sk(sk);
  if (po->fanout_grp) {
    if (dev) dev_put(dev);
    return -EINVAL;
  }
  lock_sock(sk);
  spin_lock(&po->hook_lock);
  unregister_prot_hook(sk, true);
  po->bound_protocol = protocol;
  po->receive_hook.type = protocol;
  if (po->receive_hook.dev) dev_put(po->receive_hook.dev);
  po->receive_hook.dev = dev;
  po->bound_ifindex = dev ? dev->ifindex : 0;
  if (protocol) {
    if (!dev || (dev->flags & IFF_UP)) {
      register_prot_hook(sk);
    } else {
      sk->sk_err = ENETDOWN;
      if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
    }
  }
  spin_unlock(&po->hook_lock);
  release_sock(sk);
  return 0;
}

int packet_bind(socket* sock, sockaddr* uaddr, int addr_len) {
  auto* sll = reinterpret_cast<packet_link_address*>(uaddr);
  struct sock* sk = sock->sk;
  if (addr_len < static_cast<int>(sizeof(packet_link_address)) || sll->sll_family != AF_PACKET) return -EINVAL;
  net_device* dev = nullptr;
  if (sll->sll_ifindex) {
    dev = dev_get_by_index(sock_net(sk), sll->sll_ifindex);
    if (!dev) return -ENODEV;
  }
  return packet_do_bind(sk, dev, sll->sll_protocol ? sll->sll_protocol : pkt_sk(sk)->bound_protocol);
}

int packet_bind_spkt(socket* sock, sockaddr* uaddr, int addr_len) {
  struct sock* sk = sock->sk;
  if (addr_len != static_cast<int>(sizeof(sockaddr))) return -EINVAL;
  char name[15];
  memcpy(name, uaddr->sa_data, 14);
  name[14] = 0;
  net_device* dev = dev_get_by_name(sock_net(sk), name);
  if (!dev) return -ENODEV;
  return packet_do_bind(sk, dev, pkt_sk(sk)->bound_protocol);
}

// ---- Names, ioctl, poll -----------------------------------------------------------------------

int packet_getname_spkt(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer) {
  if (peer) return -EOPNOTSUPP;
  struct sock* sk = sock->sk;
  uaddr->sa_family = AF_PACKET;
  memset(uaddr->sa_data, 0, sizeof uaddr->sa_data);
  net_device* dev = dev_get_by_index(sock_net(sk), pkt_sk(sk)->bound_ifindex);
  if (dev) {
    strlcpy(uaddr->sa_data, dev->name, sizeof uaddr->sa_data);
    dev_put(dev);
  }
  *uaddr_len = sizeof(sockaddr);
  return 0;
}

int packet_getname(socket* sock, sockaddr* uaddr, int* uaddr_len, int peer) {
  if (peer) return -EOPNOTSUPP;
  struct sock* sk = sock->sk;
  packet_sk* po = pkt_sk(sk);
  auto* sll = reinterpret_cast<packet_link_address*>(uaddr);
  memset(sll, 0, sizeof *sll);
  sll->sll_family = AF_PACKET;
  sll->sll_ifindex = po->bound_ifindex;
  sll->sll_protocol = po->bound_protocol;
  sll->sll_pkttype = 0;
  net_device* dev = dev_get_by_index(sock_net(sk), po->bound_ifindex);
  if (dev) {
    sll->sll_hatype = dev->type;
    sll->sll_halen = dev->addr_len;
    memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len < 8 ? dev->addr_len : 8);
    dev_put(dev);
  }
  *uaddr_len = 12 + sll->sll_halen;
  return 0;
}

int packet_ioctl(socket* sock, u32 cmd, u32 arg) {
  struct sock* sk = sock->sk;
  switch (cmd) {
    case OUTQ_CMD:
      return put_user(static_cast<s32>(sk_wmem_alloc_get(sk)), arg);
    case FIONREAD_CMD: {
      s32 amount = 0;
      {
        spin_irqsave_guard guard(&sk->receive_queue.lock);
        if (sk_buff* skb = skb_peek(&sk->receive_queue)) amount = static_cast<s32>(skb->len);
      }
      return put_user(amount, arg);
    }
    case SIOCGSTAMP:
      return sock_get_timestamp(sk, arg);
    case SIOCGSTAMPNS:
      return sock_get_timestampns(sk, arg);
    default:
      return -ENOIOCTLCMD;
  }
}

u32 packet_poll(file* f, socket* sock, poll_table* wait) {
  u32 mask = datagram_poll(f, sock, wait);
  return mask | packet_ring_poll(pkt_sk(sock->sk));
}

// ---- Device events and release -----------------------------------------------------------

int packet_notifier(notifier_block*, u32 msg, void* ptr) {
  auto* dev = static_cast<net_device*>(ptr);
  rcu_read_lock();
  packet_sk* po;
  hlist_for_each_entry(po, &packet_sock_list, list_link) {
    struct sock* sk = &po->sk;
    switch (msg) {
      case NETDEV_UNREGISTER:
        for (packet_membership* ml = po->memberships; ml; ml = ml->next)
          packet_dev_mclist_down(dev, ml);
        [[fallthrough]];
      case NETDEV_DOWN:
        if (dev->ifindex == po->bound_ifindex) {
          spin_lock(&po->hook_lock);
          if (po->hooked) {
            __unregister_prot_hook(sk, false);
            sk->sk_err = ENETDOWN;
            if (!sock_flag(sk, SOCK_DEAD)) sk->sk_error_report(sk);
          }
          if (msg == NETDEV_UNREGISTER) {
            po->bound_ifindex = -1;
            if (po->receive_hook.dev) dev_put(po->receive_hook.dev);
            po->receive_hook.dev = nullptr;
          }
          spin_unlock(&po->hook_lock);
        }
        break;
      case NETDEV_UP:
        if (dev->ifindex == po->bound_ifindex) {
          spin_lock(&po->hook_lock);
          if (po->bound_protocol) register_prot_hook(sk);
          spin_unlock(&po->hook_lock);
        }
        break;
      default:
        break;
    }
  }
  rcu_read_unlock();
  return 0;
}

notifier_block packet_netdev_notifier = {.notifier_call = packet_notifier, .next = nullptr, .priority = 0};

int packet_release(socket* sock) {
  struct sock* sk = sock->sk;
  if (!sk) return 0;
  packet_sk* po = pkt_sk(sk);
  mutex_lock(&sklist_lock);
  hlist_del_rcu(&po->list_link);
  __sock_put(sk);
  mutex_unlock(&sklist_lock);
  sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
  spin_lock(&po->hook_lock);
  unregister_prot_hook(sk, false);
  if (po->receive_hook.dev) {
    dev_put(po->receive_hook.dev);
    po->receive_hook.dev = nullptr;
  }
  spin_unlock(&po->hook_lock);
  packet_flush_mclist(sk);
  tpacket_req3 req = {};
  if (po->receive_ring.pg_vec) packet_set_ring(sk, &req, true, false);
  if (po->transmit_ring.pg_vec) packet_set_ring(sk, &req, true, true);
  fanout_release(sk);
  synchronize_rcu();
  sock_orphan(sk);
  sock->sk = nullptr;
  skb_queue_purge(&sk->receive_queue);
  sock_put(sk);
  return 0;
}

}  // namespace

// ---- Operation tables and creation --------------------------------------------------------

namespace {

const socket_ops packet_ops_spkt = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind_spkt,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname_spkt,
    .poll = datagram_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = packet_sendmsg_spkt,
    .recvmsg = packet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

const socket_ops packet_ops = {
    .family = AF_PACKET,
    .owner = nullptr,
    .release = packet_release,
    .bind = packet_bind,
    .connect = sock_no_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = packet_getname,
    .poll = packet_poll,
    .ioctl = packet_ioctl,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = packet_setsockopt,
    .getsockopt = packet_getsockopt,
    .sendmsg = packet_sendmsg,
    .recvmsg = packet_recvmsg,
    .mmap = packet_mmap,
    .sendpage = sock_no_sendpage,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

int packet_create(net* n, socket* sock, int protocol, int) {
  if (!ns_capable(current_user_ns(), CAP_NET_RAW)) return -EPERM;
  if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET) return -ESOCKTNOSUPPORT;
  sock->state = SS_UNCONNECTED;
  struct sock* sk = sk_alloc(n, AF_PACKET, GFP_KERNEL, &packet_proto);
  if (!sk) return -ENOBUFS;
  sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
  sock_init_data(sock, sk);
  packet_sk* po = pkt_sk(sk);
  sk->sk_family = AF_PACKET;
  po->bound_protocol = static_cast<u16>(protocol);
  sk->sk_destruct = packet_sock_destruct;
  spin_lock_init(&po->hook_lock);
  mutex_init(&po->pg_vec_lock);
  po->receive_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
  po->receive_hook.af_packet_priv = sk;
  INIT_LIST_HEAD(&po->receive_hook.list);
  if (protocol) {
    po->receive_hook.type = static_cast<u16>(protocol);
    register_prot_hook(sk);
  }
  mutex_lock(&sklist_lock);
  sock_hold(sk);
  hlist_add_head_rcu(&po->list_link, &packet_sock_list);
  mutex_unlock(&sklist_lock);
  sock_prot_inuse_add(n, &packet_proto, 1);
  return 0;
}

const family_ops packet_family_ops = {.family = AF_PACKET, .create = packet_create, .owner = nullptr};

// ---- /proc/net/packet -----------------------------------------------------------------------

int packet_seq_show(seq_file* seq, void*) {
  seq_puts(seq, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n");
  rcu_read_lock();
  packet_sk* po;
  hlist_for_each_entry(po, &packet_sock_list, list_link) {
    struct sock* s = &po->sk;
    u32 uid = sock_i_uid(s).val;
    unsigned long ino = sock_i_ino(s);
    seq_printf(seq, "%pK %-6d %-4d %04x   %-5d %1d %-6u %-6u %-6lu\n", static_cast<void*>(s),
               atomic_read(&s->sk_refcnt), static_cast<int>(s->sk_type), be16_to_cpu(po->bound_protocol),
               po->bound_ifindex, po->hooked ? 1 : 0, static_cast<u32>(atomic_read(&s->sk_backlog.rmem_alloc)),
               uid == 0xFFFFFFFFu ? static_cast<u32>(overflowuid) : uid, ino);
  }
  rcu_read_unlock();
  return 0;
}

int packet_seq_open(inode* ino, file* f) { return single_open_net(ino, f, packet_seq_show); }

const file_operations packet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = packet_seq_open,
    .release = single_release_net,
};

int packet_net_init(net* n) {
  mutex_init(&sklist_lock);
  INIT_HLIST_HEAD(&packet_sock_list);
  if (n->proc_net && !proc_create("packet", 0, n->proc_net, &packet_seq_fops)) return -ENOMEM;
  return 0;
}

void packet_net_exit(net* n) {
  if (n->proc_net) remove_proc_entry("packet", n->proc_net);
}

pernet_operations packet_net_ops = {.init = packet_net_init, .exit = packet_net_exit};

}  // namespace

namespace {
// Tests bring the family up again after start-up did.
bool packet_registered;
}  // namespace

int packet_init() {
  if (packet_registered) return 0;
  int rc = proto_register(&packet_proto, 0);
  if (rc) return rc;
  sock_register(&packet_family_ops);
  register_pernet_subsys(&packet_net_ops);
  register_netdevice_notifier(&packet_netdev_notifier);
  packet_registered = true;
  return 0;
}
device_initcall(packet_init);

void packet_exit() {
  if (!packet_registered) return;
  unregister_netdevice_notifier(&packet_netdev_notifier);
  unregister_pernet_subsys(&packet_net_ops);
  sock_unregister(AF_PACKET);
  proto_unregister(&packet_proto);
  packet_registered = false;
}

}  // namespace zelvo
