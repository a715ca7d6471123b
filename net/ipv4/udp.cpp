// UDP: the port table, binding and automatic ports, sending with corking,
// receiving with checksum checks, and ICMP errors for connected sockets.
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/poll.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net/udp.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/random.h>
#include <zelvo/slab.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "inet_proc_table.h"

namespace zelvo {

u32 udp_statistics[UDP_MIB_MAX];
u32 udplite_statistics[UDP_MIB_MAX];
udp_table udp_table_v4;
udp_table udplite_table;
int sysctl_udp_mem[3];
int sysctl_udp_rmem_min = 4096;
int sysctl_udp_wmem_min = 4096;
u32 uhash_entries;
int sysctl_local_ports[2] = {32768, 61000};

namespace {

atomic_t udp_memory_allocated;

bool is_lite(const sock* sk) { return sk->sk_protocol == IPPROTO_UDPLITE; }
udp_table* table_of(bool lite) { return lite ? &udplite_table : &udp_table_v4; }
udp_hash_slot* hslot(const udp_table* t, u16 port) { return &t->hash[port & t->mask]; }

// UDP-Lite counts in its own table.
void stats_inc(bool lite, udp_stat s) { __atomic_add_fetch(&(lite ? udplite_statistics : udp_statistics)[s], 1, __ATOMIC_RELAXED); }

// The bytes a UDP-Lite sock's checksum covers of a datagram of len bytes,
// and the length field that says so (0: all of it).
u32 lite_coverage(const udp_inet_sock* up, u32 len, u16* field) {
  *field = static_cast<u16>(len);
  if (!(up->lite_flags & UDPLITE_SEND_CC)) return len;
  if (!up->lite_send_coverage) {
    *field = 0;
    return len;
  }
  if (up->lite_send_coverage < len) {
    *field = up->lite_send_coverage;
    return up->lite_send_coverage;
  }
  return len;
}

namespace {

// Sends a finished datagram and counts it.
int send_udp_datagram(sk_buff* skb, bool lite) {
  sock* sk = skb->sk;
  inet_sock* inet = inet_sk(sk);
  int err = ip_send_skb(sock_net(sk), skb);
  if (!err) {
    stats_inc(lite, UDP_MIB_OUTDATAGRAMS);
  } else if (err == -ENOBUFS && !inet->recv_errors) {
    // A full device queue is a lost datagram, not an error, unless the
    // sock asked for error reports.
    stats_inc(lite, UDP_MIB_SNDBUFERRORS);
    err = 0;
  }
  return err;
}

}  // namespace

// Fills the header and checksum of a made datagram and sends it. The sum
// is taken in software over all its pieces (unless a segmentation packet
// leaves it to the device); fl4 holds the final destination, which the
// pseudo-header covers even under a source route.
int udp_send_skb(sk_buff* skb, flow_key* fl4) {
  sock* sk = skb->sk;
  inet_sock* inet = inet_sk(sk);
  bool lite = is_lite(sk);
  auto offset = static_cast<int>(skb_transport_header(skb) - skb->data);
  u32 len = skb->len - static_cast<u32>(offset);
  udphdr* uh = udp_hdr(skb);
  uh->source = inet->inet_sport;
  uh->dest = fl4->dest_port;
  uh->len = cpu_to_be16(static_cast<u16>(len));
  uh->check = 0;
  u32 covered = len;
  if (lite) {
    // Always summed, over the coverage only; the pseudo-header has the full length.
    u16 field;
    covered = lite_coverage(udp_sk(sk), len, &field);
    uh->len = cpu_to_be16(field);
  }
  if (!lite && !sk->sk_no_check && skb->ip_summed == CHECKSUM_PARTIAL && !skb_shinfo(skb)->frag_list) {
    // Left to whoever cuts the datagram (the device or the segmentation
    // before it): the pseudo-header's sum is in place, the rest is summed
    // from the UDP header on.
    uh->check = static_cast<u16>(~csum_tcpudp_magic(fl4->saddr, fl4->daddr, len, IPPROTO_UDP, 0));
    skb->csum_start = static_cast<u16>(skb_transport_header(skb) - skb->head);
    skb->csum_offset = offsetof(udphdr, check);
    return send_udp_datagram(skb, lite);
  }
  if (lite || !sk->sk_no_check) {
    u32 sum = skb_checksum(skb, offset, static_cast<int>(covered), 0);
    uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, len, static_cast<u8>(sk->sk_protocol), sum);
    if (!uh->check) uh->check = 0xFFFF;
  }
  skb->ip_summed = CHECKSUM_NONE;
  return send_udp_datagram(skb, lite);
}

int udp_push_pending_frames(sock* sk) {
  udp_inet_sock* up = udp_sk(sk);
  flow_key* fl4 = &up->inet.cork_fl;
  int err = 0;
  if (sk_buff* skb = __ip_make_skb(sk, fl4, &sk->write_queue, &up->inet.cork)) err = udp_send_skb(skb, fl4);
  up->pending_length = 0;
  up->corked_family = 0;
  return err;
}

void udp_flush_pending_frames(sock* sk) {
  udp_inet_sock* up = udp_sk(sk);
  if (!up->corked_family) return;
  up->pending_length = 0;
  up->corked_family = 0;
  ip_flush_pending_frames(sk);
}

// The copier of a UDP-Lite datagram's data: its checksum is taken over
// the coverage when the datagram is finished, so the data is only copied.
int udplite_getfrag(void* from, char* to, int offset, int len, int, sk_buff*) {
  auto* m = static_cast<msghdr*>(from);
  return memcpy_fromiovecend(reinterpret_cast<u8*>(to), m->msg_iov, offset, len) < 0 ? -EFAULT : 0;
}

// Where and how a send goes: destination, route and parameters.
struct udp_dest {
  u32 daddr;
  u16 dport;
  bool connected;
};

int udp_pick_dest(sock* sk, msghdr* m, udp_dest* d) {
  if (m->msg_name) {
    auto* usin = static_cast<sockaddr_in*>(m->msg_name);
    if (m->msg_namelen < static_cast<int>(sizeof(*usin))) return -EINVAL;
    if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC) return -EAFNOSUPPORT;
    d->daddr = usin->sin_addr;
    d->dport = usin->sin_port;
    if (!d->dport) return -EINVAL;
    d->connected = false;
    return 0;
  }
  if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
  d->daddr = inet_daddr(sk);
  d->dport = inet_dport(sk);
  d->connected = true;
  return 0;
}

// The route of a send: the sock's cached one for a connected send, else a
// lookup (stored in the sock for a connected send). fl4 gets the flow.
ipv4_route* udp_route(sock* sk, flow_key* fl4, u32 faddr, const udp_dest* d, const ip_send_params* ipc, u8 tos) {
  inet_sock* inet = inet_sk(sk);
  ipv4_route* rt = nullptr;
  if (d->connected) rt = reinterpret_cast<ipv4_route*>(sk_dst_get(sk));
  if (rt && rt->dst.obsolete && rt->dst.ops->check(&rt->dst, 0) == nullptr) {
    ip_rt_put(rt);
    rt = nullptr;
  }
  if (rt) {
    *fl4 = flow_key{};
    fl4->saddr = ipc->addr ? ipc->addr : inet_rcv_saddr(sk);
    fl4->daddr = faddr;
    return rt;
  }
  flowi4_init_output(fl4, ipc->oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, static_cast<u8>(sk->sk_protocol),
                     (inet->hdrincl || inet->transparent) ? FLOWI_FLAG_ANYSRC : 0, faddr, ipc->addr, d->dport,
                     inet->inet_sport);
  rt = ip_route_output_flow(sock_net(sk), fl4, sk);
  if (IS_ERR(rt)) {
    if (PTR_ERR(rt) == -ENETUNREACH) ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
    return rt;
  }
  if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
    ip_rt_put(rt);
    return static_cast<ipv4_route*>(ERR_PTR(-EACCES));
  }
  if (d->connected) sk_dst_set(sk, dst_clone(&rt->dst));
  return rt;
}

// Appends to the sock's corked datagram (starting it when fl4 is given):
// under the sock lock. Not corked, the datagram leaves at once.
int udp_append(sock* sk, msghdr* m, int ulen, bool corkreq, ip_getfrag_fn getfrag, ip_send_params* ipc,
               ipv4_route** rtp) {
  udp_inet_sock* up = udp_sk(sk);
  up->pending_length = static_cast<u16>(up->pending_length + ulen);
  int err = ip_append_data(sk, &up->inet.cork_fl, getfrag, m, ulen, sizeof(udphdr), ipc, rtp,
                           corkreq ? m->msg_flags | MSG_MORE : m->msg_flags);
  if (err) udp_flush_pending_frames(sk);
  else if (!corkreq) err = udp_push_pending_frames(sk);
  else if (skb_queue_empty(&sk->write_queue)) up->corked_family = 0;
  return err;
}

int udp_sendmsg_err(sock* sk, int err) {
  if (err == -ENOBUFS || (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))) stats_inc(is_lite(sk), UDP_MIB_SNDBUFERRORS);
  return err;
}

int udp_sendmsg(kiocb*, sock* sk, msghdr* m, size_t len) {
  inet_sock* inet = inet_sk(sk);
  udp_inet_sock* up = udp_sk(sk);
  bool corkreq = up->cork_option || (m->msg_flags & MSG_MORE);
  ip_getfrag_fn getfrag = is_lite(sk) ? udplite_getfrag : ip_generic_getfrag;
  if (len > 0xFFFF) return -EMSGSIZE;
  if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  int ulen = static_cast<int>(len);
  ip_send_params ipc{};
  ipv4_route* rt = nullptr;
  if (up->corked_family) {
    // Data joins the pending datagram; its destination was fixed by the first part.
    lock_sock(sk);
    if (up->corked_family) {
      int err = up->corked_family != AF_INET ? -EINVAL : udp_append(sk, m, ulen, corkreq, getfrag, &ipc, &rt);
      release_sock(sk);
      return err ? udp_sendmsg_err(sk, err) : ulen;
    }
    release_sock(sk);
  }
  ulen += sizeof(udphdr);
  udp_dest d;
  if (int err = udp_pick_dest(sk, m, &d)) return err;
  ipc.addr = inet->inet_saddr;
  ipc.oif = sk->sk_bound_dev_if;
  ip_options_rcu sock_opt{};
  bool own_opt;
  if (int err = ip_send_options(sk, m, &ipc, &sock_opt, &own_opt)) return err;
  if (m->msg_controllen) d.connected = false;
  // A source route flies to its first hop; daddr stays the final
  // destination, which the UDP checksum covers.
  u32 faddr = d.daddr;
  if (ipc.opt && ipc.opt->opt.srr) {
    if (!d.daddr) {
      if (own_opt) kfree(ipc.opt);
      return -EINVAL;
    }
    faddr = ipc.opt->opt.faddr;
    d.connected = false;
  }
  u8 tos = RT_CONN_FLAGS(sk);
  if ((m->msg_flags & MSG_DONTROUTE) || sock_flag(sk, SOCK_LOCALROUTE) || (ipc.opt && ipc.opt->opt.is_strictroute)) {
    tos |= RTO_ONLINK;
    d.connected = false;
  }
  if (ipv4_is_multicast(d.daddr)) {
    if (!ipc.oif) ipc.oif = inet->mc_index;
    if (!ipc.addr) ipc.addr = inet->mc_addr;
    d.connected = false;
  } else if (!ipc.oif) {
    ipc.oif = inet->uc_index;
  }
  flow_key fl4;
  rt = udp_route(sk, &fl4, faddr, &d, &ipc, tos);
  int err = 0;
  if (IS_ERR(rt)) {
    err = static_cast<int>(PTR_ERR(rt));
    rt = nullptr;
  } else if ((m->msg_flags & MSG_PROBE) && len == 0) {
    // Only the route was asked for.
  } else {
    if (!fl4.saddr) fl4.saddr = inet_select_addr(rt->dst.dev, d.daddr, RT_SCOPE_UNIVERSE);
    fl4.daddr = d.daddr;
    fl4.dest_port = d.dport;
    fl4.source_port = inet->inet_sport;
    if (ipc.opt) ipc.addr = d.daddr;  // the final destination of a source route
    if (!corkreq) {
      sk_buff* skb = ip_make_skb(sk, &fl4, getfrag, m, ulen, sizeof(udphdr), &ipc, &rt, m->msg_flags);
      if (IS_ERR(skb)) err = static_cast<int>(PTR_ERR(skb));
      else if (skb) err = udp_send_skb(skb, &fl4);
    } else {
      lock_sock(sk);
      if (up->corked_family) {
        // Another sender started a datagram meanwhile.
        release_sock(sk);
        err = -EINVAL;
      } else {
        inet->cork_fl = fl4;
        up->corked_family = AF_INET;
        up->pending_length = 0;
        err = udp_append(sk, m, ulen, true, getfrag, &ipc, &rt);
        release_sock(sk);
      }
    }
  }
  ip_rt_put(rt);
  if (own_opt) kfree(ipc.opt);
  return err ? udp_sendmsg_err(sk, err) : static_cast<int>(len);
}

// Page sends (sendfile, splice): the page joins the pending datagram
// without a copy, starting one on a connected socket when none is
// pending; the datagram leaves unless more data is announced or the socket
// is corked.
int udp_sendpage(sock* sk, page* pg, int offset, size_t size, int flags) {
  inet_sock* inet = inet_sk(sk);
  udp_inet_sock* up = udp_sk(sk);
  if (!up->corked_family) {
    // An empty corked send on the socket's own destination.
    msghdr m{};
    m.msg_flags = static_cast<u32>(flags) | MSG_MORE;
    int err = udp_sendmsg(nullptr, sk, &m, 0);
    if (err < 0) return err;
  }
  lock_sock(sk);
  if (!up->corked_family) {
    release_sock(sk);
    if (net_ratelimit()) printk(KERN_DEBUG "UDP: udp cork app bug 3\n");
    return -EINVAL;
  }
  int ret = ip_append_page(sk, &inet->cork_fl, pg, offset, size, static_cast<u32>(flags));
  if (ret == -EOPNOTSUPP) {
    release_sock(sk);
    return static_cast<int>(sock_no_sendpage(sk->sk_socket, pg, offset, size, flags));
  }
  if (ret < 0) {
    udp_flush_pending_frames(sk);
  } else {
    up->pending_length = static_cast<u16>(up->pending_length + size);
    if (!(up->cork_option || (flags & MSG_MORE))) ret = udp_push_pending_frames(sk);
    if (!ret) ret = static_cast<int>(size);
  }
  release_sock(sk);
  return ret;
}

int udp_recvmsg(kiocb*, sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len) {
  if (flags & MSG_ERRQUEUE) return ip_recv_error(sk, m, static_cast<int>(len), addr_len);
  int err;
  sk_buff* skb = skb_recv_datagram(sk, static_cast<u32>(flags), noblock, &err);
  if (!skb) return err;
  u32 ulen = skb->len - static_cast<u32>(sizeof(udphdr));
  u32 copied = static_cast<u32>(len);
  if (copied > ulen) copied = ulen;
  else if (copied < ulen) m->msg_flags |= MSG_TRUNC;
  err = skb_copy_datagram_iovec(skb, sizeof(udphdr), m->msg_iov, static_cast<int>(copied));
  if (err) {
    skb_free_datagram(sk, skb);
    return err;
  }
  __sock_recv_ts_and_drops(m, sk, skb);
  if (m->msg_name) {
    auto* sin = static_cast<sockaddr_in*>(m->msg_name);
    *sin = sockaddr_in{};
    sin->sin_family = AF_INET;
    sin->sin_port = udp_hdr(skb)->source;
    sin->sin_addr = ip_hdr(skb)->saddr;
    *addr_len = sizeof(*sin);
  }
  ip_cmsg_recv(m, skb);
  int ret = flags & MSG_TRUNC ? static_cast<int>(ulen) : static_cast<int>(copied);
  skb_free_datagram(sk, skb);
  return ret;
}

int udp_disconnect(sock* sk, int) {
  inet_sock* inet = inet_sk(sk);
  sk->sk_state = TCP_CLOSE;
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk->sk_bound_dev_if = 0;
  bool forget_addr = !(sk->user_locks & SOCK_BINDADDR_LOCK) && inet_rcv_saddr(sk);
  if (forget_addr) inet->inet_saddr = inet_rcv_saddr(sk) = 0;
  if (!(sk->user_locks & SOCK_BINDPORT_LOCK)) {
    sk->sk_prot->unhash(sk);
    inet->inet_sport = 0;
  } else if (forget_addr && sk->sk_prot->rehash) {
    // The port stays bound to the wildcard now: datagrams to any local
    // address must find the sock on the wildcard's address chain.
    sk->sk_prot->rehash(sk);
  }
  sk_dst_reset(sk);
  return 0;
}

void udp_lib_close(sock* sk, long) { sk_common_release(sk); }

namespace {

// Off until a sock first asks for an encapsulation type, so that the
// receive and destroy paths cost nothing without one.
bool udp_encap_needed;

}  // namespace

// A corked datagram dies with its sock; an encapsulation is told.
void udp_destroy_sock(sock* sk) {
  lock_sock(sk);
  udp_flush_pending_frames(sk);
  release_sock(sk);
  udp_inet_sock* up = udp_sk(sk);
  if (__atomic_load_n(&udp_encap_needed, __ATOMIC_ACQUIRE) && up->encap_mode && up->encap_destroy_hook)
    up->encap_destroy_hook(sk);
}

namespace {

// Queues a datagram that passed the sock's checks, counting it.
int __udp_queue_rcv_skb(sock* sk, sk_buff* skb) {
  bool lite = is_lite(sk);
  ipv4_pktinfo_prepare(skb);
  int rc = sock_queue_rcv_skb(sk, skb);
  if (rc < 0) {
    stats_inc(lite, UDP_MIB_INERRORS);
    if (rc == -ENOMEM) stats_inc(lite, UDP_MIB_RCVBUFERRORS);
    kfree_skb(skb);
    return -1;
  }
  stats_inc(lite, UDP_MIB_INDATAGRAMS);
  return 0;
}

}  // namespace

void udp_encap_enable() { __atomic_store_n(&udp_encap_needed, true, __ATOMIC_RELEASE); }

int udp_queue_rcv_skb(sock* sk, sk_buff* skb) {
  bool lite = is_lite(sk);
  if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
    // Traffic the inbound policy refuses (unprotected where protection
    // is required) is a counted drop, like any other the sock refuses.
    stats_inc(lite, UDP_MIB_INERRORS);
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return -1;
  }
  udp_inet_sock* up = udp_sk(sk);
  if (__atomic_load_n(&udp_encap_needed, __ATOMIC_ACQUIRE) && up->encap_mode && skb->len > sizeof(udphdr) &&
      up->encap_receive_hook) {
    // The hook took the datagram (ESP, a keep-alive) unless it says 1;
    // minus a protocol asks for the packet to go on to that protocol.
    int ret = up->encap_receive_hook(sk, skb);
    if (ret <= 0) {
      stats_inc(lite, UDP_MIB_INDATAGRAMS);
      return -ret;
    }
  }
  // A UDP-Lite sock that asked for a receive coverage refuses datagrams
  // covered by less (partial coverage where it wants full, or too little).
  if (lite && (up->lite_flags & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov &&
      (!up->lite_recv_coverage || UDP_SKB_CB(skb)->cscov < up->lite_recv_coverage)) {
    stats_inc(lite, UDP_MIB_INERRORS);
    kfree_skb(skb);
    return -1;
  }
  return __udp_queue_rcv_skb(sk, skb);
}

namespace {

// UDP_ENCAP: no type and the ESP types hand datagrams to IPsec's receiver
// (which passes everything on while the type is 0); the last type is only
// recorded.
int set_encap(udp_inet_sock* up, int val) {
  switch (val) {
    case 0:
    case UDP_ENCAP_ESPINUDP_NON_IKE:
    case UDP_ENCAP_ESPINUDP:
      up->encap_receive_hook = xfrm4_udp_encap_rcv;
      [[fallthrough]];
    case UDP_ENCAP_RECORD_ONLY:
      up->encap_mode = static_cast<u16>(val);
      udp_encap_enable();
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

}  // namespace

// The options of levels UDP and UDP-Lite; push sends what uncorking releases.
int udp_lib_setsockopt(sock* sk, int, int optname, u32 optval, u32 optlen, int (*push_pending_frames)(sock*)) {
  if (optlen < sizeof(int)) return -EINVAL;
  int val;
  if (get_user(val, optval)) return -EFAULT;
  switch (optname) {
    case UDP_CORK:
      lock_sock(sk);
      if (val) {
        udp_sk(sk)->cork_option = 1;
      } else {
        udp_sk(sk)->cork_option = 0;
        push_pending_frames(sk);
      }
      release_sock(sk);
      return 0;
    case UDP_ENCAP:
      return set_encap(udp_sk(sk), val);
    case UDPLITE_SEND_CSCOV:
    case UDPLITE_RECV_CSCOV: {
      if (!is_lite(sk)) return -ENOPROTOOPT;
      // 0 covers everything; 1 to 7 would not cover the header.
      if (val != 0 && val < 8) val = 8;
      else if (val > 0xFFFF) val = 0xFFFF;
      udp_inet_sock* up = udp_sk(sk);
      if (optname == UDPLITE_SEND_CSCOV) {
        up->lite_send_coverage = static_cast<u16>(val);
        up->lite_flags |= UDPLITE_SEND_CC;
      } else {
        up->lite_recv_coverage = static_cast<u16>(val);
        up->lite_flags |= UDPLITE_RECV_CC;
      }
      return 0;
    }
    default:
      return -ENOPROTOOPT;
  }
}

int udp_lib_getsockopt(sock* sk, int, int optname, u32 optval, u32 optlen) {
  int len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;
  int val;
  if (optname == UDP_CORK) val = static_cast<int>(udp_sk(sk)->cork_option);
  else if (optname == UDP_ENCAP) val = udp_sk(sk)->encap_mode;
  else if (optname == UDPLITE_SEND_CSCOV && is_lite(sk)) val = udp_sk(sk)->lite_send_coverage;
  else if (optname == UDPLITE_RECV_CSCOV && is_lite(sk)) val = udp_sk(sk)->lite_recv_coverage;
  else return -ENOPROTOOPT;
  if (len > 4) len = 4;
  if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<u32>(len))) return -EFAULT;
  return 0;
}

int udp_setsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_UDP && level != IPPROTO_UDPLITE) return ip_setsockopt(sk, level, optname, optval, optlen);
  return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
}

int udp_getsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_UDP && level != IPPROTO_UDPLITE) return ip_getsockopt(sk, level, optname, optval, optlen);
  return udp_lib_getsockopt(sk, level, optname, optval, optlen);
}

int udp_ioctl(sock* sk, int cmd, u32 arg) {
  switch (cmd) {
    case 0x467F: {  // FIONREAD: the payload of the next datagram
      spin_lock_bh(&sk->receive_queue.lock);
      sk_buff* skb = skb_peek(&sk->receive_queue);
      int amount = skb ? static_cast<int>(skb->len - sizeof(udphdr)) : 0;
      spin_unlock_bh(&sk->receive_queue.lock);
      return put_user(amount, arg) ? -EFAULT : 0;
    }
    case 0x7472: {  // TIOCOUTQ: bytes not yet sent
      int amount = sk_wmem_alloc_get(sk);
      return put_user(amount, arg) ? -EFAULT : 0;
    }
    default:
      return -ENOIOCTLCMD;
  }
}

}  // namespace

proto udp_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = udp_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .memory_allocated = &udp_memory_allocated,
    .obj_size = sizeof(udp_inet_sock),
    .name = "UDP",
};

namespace {

// The checksum coverage of a received datagram: UDP covers what its length
// field says (the datagram is cut to it), UDP-Lite what its coverage field
// says of an uncut datagram. 0 when the header is malformed.
u32 receive_coverage(sk_buff* skb, bool lite) {
  udphdr* uh = udp_hdr(skb);
  u32 field = be16_to_cpu(uh->len);
  if (!lite) {
    if (field > skb->len || field < sizeof(udphdr)) return 0;
    // A paged datagram is cut across its pieces.
    if (field < skb->len && (skb_is_nonlinear(skb) ? ___pskb_trim(skb, field) : (skb_trim(skb, field), 0))) return 0;
    return field;
  }
  if (field > skb->len || !uh->check) return 0;
  if (!field) field = skb->len;
  else if (field < sizeof(udphdr)) return 0;
  UDP_SKB_CB(skb)->cscov = static_cast<u16>(field);
  UDP_SKB_CB(skb)->partial_cov = field < skb->len;
  return field;
}

namespace {

constexpr unsigned MCAST_BATCH = 64;

// Whether a sock takes a group or broadcast datagram of this flow.
bool udp_mcast_match(sock* sk, u16 hnum, u32 saddr, u16 sport, u32 daddr, int dif) {
  if (sk->skc_num != hnum) return false;
  if (sk->skc_daddr && sk->skc_daddr != saddr) return false;
  if (sk->skc_dport && sk->skc_dport != sport) return false;
  if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != daddr) return false;
  if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) return false;
  return ip_mc_sf_allow(sk, daddr, saddr, dif);
}

// A copy to each sock of a batch; the last sock of the last batch gets
// the datagram itself.
void flush_stack(sock** stack, unsigned count, sk_buff* skb, sock* final_sk, bool lite) {
  for (unsigned i = 0; i < count; ++i) {
    sk_buff* copy = stack[i] == final_sk ? skb : skb_clone(skb, GFP_ATOMIC);
    if (!copy) {
      atomic_inc(&stack[i]->sk_drops);
      stats_inc(lite, UDP_MIB_RCVBUFERRORS);
      stats_inc(lite, UDP_MIB_INERRORS);
      continue;
    }
    udp_queue_rcv_skb(stack[i], copy);
  }
}

// Delivers a group or broadcast datagram to every sock that takes it.
int __udp4_lib_mcast_deliver(const udp_table* t, sk_buff* skb, const iphdr* iph, const udphdr* uh, int dif, bool lite) {
  const u16 hnum = be16_to_cpu(uh->dest);
  udp_hash_slot* slot = hslot(t, hnum);
  sock* stack[MCAST_BATCH];
  unsigned count = 0;
  spin_lock(&slot->lock);
  sock* sk;
  hlist_for_each_entry(sk, &slot->head, sk_node) {
    if (!udp_mcast_match(sk, hnum, iph->saddr, uh->source, iph->daddr, dif)) continue;
    if (count == MCAST_BATCH) {
      flush_stack(stack, count, skb, nullptr, lite);
      count = 0;
    }
    stack[count++] = sk;
  }
  for (unsigned i = 0; i < count; ++i) sock_hold(stack[i]);
  spin_unlock(&slot->lock);
  if (!count) {
    consume_skb(skb);
    return 0;
  }
  flush_stack(stack, count, skb, stack[count - 1], lite);
  for (unsigned i = 0; i < count; ++i) sock_put(stack[i]);
  return 0;
}

}  // namespace

int __udp4_lib_rcv(sk_buff* skb, bool lite) {
  if (!pskb_may_pull(skb, sizeof(udphdr))) goto drop;
  {
    udphdr* uh = udp_hdr(skb);
    UDP_SKB_CB(skb)->cscov = 0;
    UDP_SKB_CB(skb)->partial_cov = 0;
    u32 covered = receive_coverage(skb, lite);
    if (!covered) goto short_packet;
    const iphdr* iph = ip_hdr(skb);
    // Summed over every piece: a paged datagram holds only its header
    // in the linear part.
    const auto offset = static_cast<int>(skb_transport_header(skb) - skb->data);
    // A datagram of this host whose checksum was left to the device (it
    // came back through lo) was never on a wire: nothing to verify.
    if (uh->check && skb->ip_summed != CHECKSUM_PARTIAL && csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, lite ? IPPROTO_UDPLITE : IPPROTO_UDP,
                                       skb_checksum(skb, offset, static_cast<int>(covered), 0))) {
      stats_inc(lite, UDP_MIB_CSUMERRORS);
      goto drop;
    }
    // Known good from here on: polling does not sum it again.
    if (skb->ip_summed == CHECKSUM_NONE) skb->ip_summed = CHECKSUM_UNNECESSARY;
    ipv4_route* rt = skb_rtable(skb);
    if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
      return __udp4_lib_mcast_deliver(table_of(lite), skb, iph, uh, static_cast<int>(IPCB(skb)->iif), lite);
    sock* sk = __udp4_lib_lookup(dev_net(skb->dev), iph->saddr, uh->source, iph->daddr, uh->dest,
                                 static_cast<int>(IPCB(skb)->iif), table_of(lite));
    if (sk) {
      int ret = udp_queue_rcv_skb(sk, skb);
      sock_put(sk);
      // A decapsulated packet goes on to the protocol inside.
      return ret > 0 ? -ret : 0;
    }
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) goto drop;
    stats_inc(lite, UDP_MIB_NOPORTS);
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
  }
short_packet:
drop:
  stats_inc(lite, UDP_MIB_INERRORS);
  kfree_skb(skb);
  return 0;
}

void __udp4_lib_err(sk_buff* skb, u32 info, bool lite) {
  const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
  const udphdr* uh = reinterpret_cast<const udphdr*>(skb->data + iph->ihl() * 4);
  const icmphdr* ih = icmp_hdr(skb);
  sock* sk = __udp4_lib_lookup(&init_net, iph->daddr, uh->dest, iph->saddr, uh->source,
                               skb->dev ? skb->dev->ifindex : 0, table_of(lite));
  if (!sk) {
    icmp_stats_inc(ICMP_MIB_INERRORS);
    return;
  }
  int err = EHOSTUNREACH;
  bool harderr = false;
  switch (ih->type) {
    case ICMP_TIME_EXCEEDED:
      err = EHOSTUNREACH;
      break;
    case ICMP_SOURCE_QUENCH:
      goto out;
    case ICMP_REDIRECT:
      ipv4_sk_redirect(skb, sk);
      goto out;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      harderr = true;
      break;
    case ICMP_DEST_UNREACH:
      if (ih->code == ICMP_FRAG_NEEDED) {
        ipv4_sk_update_pmtu(skb, sk, info);
        if (inet_sk(sk)->pmtudisc != IP_PMTUDISC_DONT) {
          err = EMSGSIZE;
          harderr = true;
          break;
        }
        goto out;
      }
      if (ih->code <= NR_ICMP_UNREACH) {
        harderr = icmp_err_convert[ih->code].fatal;
        err = icmp_err_convert[ih->code].errno_;
      }
      break;
    default:
      break;
  }
  // Without extended errors only a connected sock hears of hard errors.
  if (!inet_sk(sk)->recv_errors) {
    if (!harderr || sk->sk_state != TCP_ESTABLISHED) goto out;
  } else {
    ip_icmp_error(sk, skb, err, uh->dest, info, const_cast<u8*>(reinterpret_cast<const u8*>(uh + 1)));
  }
  sk->sk_err = err;
  sk->sk_error_report(sk);
out:
  sock_put(sk);
}

int udplite_sk_init(sock* sk) {
  udp_sk(sk)->lite_flags = UDPLITE_BIT;
  return 0;
}

const inet_protocol udplite_protocol = {.handler = udplite_rcv, .err_handler = udplite_err, .no_policy = 1,
                                        .netns_ok = 1};

inet_protosw udplite4_protosw = {.type = SOCK_DGRAM, .protocol = IPPROTO_UDPLITE, .prot = &udplite_prot,
                                 .ops = &inet_dgram_ops, .flags = INET_PROTOSW_PERMANENT};

}  // namespace

int udp_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, false); }
int udplite_rcv(sk_buff* skb) { return __udp4_lib_rcv(skb, true); }
void udp_err(sk_buff* skb, u32 info) { __udp4_lib_err(skb, info, false); }
void udplite_err(sk_buff* skb, u32 info) { __udp4_lib_err(skb, info, true); }

// UDP-Lite is UDP with its own port table and counters, a mandatory
// checksum that may cover only the front of a datagram, and no
// protocol-wide memory accounting.
proto udplite_prot = {
    .close = udp_lib_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_disconnect,
    .ioctl = udp_ioctl,
    .init = udplite_sk_init,
    .destroy = udp_destroy_sock,
    .setsockopt = udp_setsockopt,
    .getsockopt = udp_getsockopt,
    .sendmsg = udp_sendmsg,
    .recvmsg = udp_recvmsg,
    .sendpage = udp_sendpage,
    .backlog_rcv = udp_queue_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = udp_lib_hash,
    .unhash = udp_lib_unhash,
    .rehash = udp_v4_rehash,
    .get_port = udp_v4_get_port,
    .clear_sk = sk_prot_clear_portaddr_nulls,
    .obj_size = sizeof(udp_inet_sock),
    .name = "UDP-Lite",
};

void udplite4_register() {
  udp_table_init(&udplite_table, "UDP-Lite");
  if (proto_register(&udplite_prot, 1)) {
    printk(KERN_CRIT "UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
    return;
  }
  if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0) {
    proto_unregister(&udplite_prot);
    printk(KERN_CRIT "UDPLite: %s: Cannot add UDP-Lite protocol\n", "udplite4_register");
    return;
  }
  inet_register_protosw(&udplite4_protosw);
  if (udplite_proc_init()) printk(KERN_ERR "UDPLite: %s: Cannot register /proc!\n", "udplite4_register");
}

void udp_table_init(udp_table* table, const char*) {
  u32 slots = uhash_entries ? uhash_entries : 256;
  if (slots < 256) slots = 256;
  if (slots > 65536) slots = 65536;
  slots = 1u << (31 - __builtin_clz(slots));
  table->hash = static_cast<udp_hash_slot*>(kzalloc(2 * sizeof(udp_hash_slot) * slots, GFP_KERNEL));
  if (!table->hash) panic("UDP: failed to allocate the port table\n");
  table->hash2 = table->hash + slots;
  table->mask = slots - 1;
  table->log = static_cast<u32>(__builtin_ctz(slots));
}

void udp_init() {
  udp_table_init(&udp_table_v4, "UDP");
  int limit = 128;
  sysctl_udp_mem[0] = limit / 4 * 3;
  sysctl_udp_mem[1] = limit;
  sysctl_udp_mem[2] = sysctl_udp_mem[0] * 2;
  sysctl_udp_rmem_min = sysctl_udp_wmem_min = 4096;
}

namespace {

// Whether a queued datagram's checksum holds over the bytes it covers. One
// the receive path verified, one of this host whose sum was left to the
// device, and one without a sum hold without summing.
bool udp_queued_csum_good(sk_buff* skb) {
  if (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->ip_summed == CHECKSUM_PARTIAL || !udp_hdr(skb)->check) return true;
  const iphdr* iph = ip_hdr(skb);
  const auto offset = static_cast<int>(skb_transport_header(skb) - skb->data);
  u32 covered = UDP_SKB_CB(skb)->cscov ? UDP_SKB_CB(skb)->cscov : skb->len;
  if (covered > skb->len) return false;
  if (csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, iph->protocol,
                        skb_checksum(skb, offset, static_cast<int>(covered), 0)))
    return false;
  skb->ip_summed = CHECKSUM_UNNECESSARY;
  return true;
}

}  // namespace

int first_packet_length(sock* sk) {
  skb_queue* rcvq = &sk->receive_queue;
  skb_queue bad;
  __skb_queue_head_init(&bad);
  spin_lock_bh(&rcvq->lock);
  sk_buff* skb;
  while ((skb = skb_peek(rcvq)) && !udp_queued_csum_good(skb)) {
    stats_inc(is_lite(sk), UDP_MIB_INERRORS);
    atomic_inc(&sk->sk_drops);
    __skb_unlink(skb, rcvq);
    __skb_queue_tail(&bad, skb);
  }
  int length = skb ? static_cast<int>(skb->len) : 0;
  spin_unlock_bh(&rcvq->lock);
  // Freed outside the queue's lock: freeing gives the memory back to the sock.
  if (!skb_queue_empty(&bad)) {
    bool slow = lock_sock_fast(sk);
    __skb_queue_purge(&bad);
    if (sk_has_account(sk) && sk->sk_forward_alloc > 4096) __sk_mem_reclaim(sk);
    unlock_sock_fast(sk, slow);
  }
  return length;
}

u32 udp_poll(file* f, socket* sock, poll_table* wait) {
  u32 mask = datagram_poll(f, sock, wait);
  struct sock* sk = sock->sk;
  // A blocking reader is told of data only when a good datagram waits, so
  // that its read does not block on a queue of bad ones (dropped here).
  // Ping socks share these operations; their queues hold ICMP messages.
  bool udp = sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE;
  bool blocking = !f || !(f->f_flags & O_NONBLOCK);
  if (udp && (mask & POLLRDNORM) && blocking && !(sk->sk_shutdown & RCV_SHUTDOWN) && !first_packet_length(sk))
    mask &= ~(POLLIN | POLLRDNORM);
  return mask;
}

}  // namespace zelvo

// ---- /proc/net/udp ------------------------------------------------------------------

namespace zelvo {

namespace {

int udp_table_show(seq_file* seq, const udp_table* t) {
  seq_printf(seq, "%-127s\n", INET_DGRAM_HEADER);
  for (u32 slot = 0; slot <= t->mask; ++slot) {
    udp_hash_slot* hs = &t->hash[slot];
    if (!hs->count) continue;
    spin_lock_bh(&hs->lock);
    sock* sk;
    hlist_for_each_entry(sk, &hs->head, sk_node) {
      inet_dgram_sock_line(seq, INET_DGRAM_PADDED_FMT, static_cast<int>(slot), sk, be16_to_cpu(inet_sk(sk)->inet_sport),
                           be16_to_cpu(sk->skc_dport));
    }
    spin_unlock_bh(&hs->lock);
  }
  return 0;
}

int udp4_seq_show(seq_file* seq, void*) { return udp_table_show(seq, &udp_table_v4); }
int udplite4_seq_show(seq_file* seq, void*) { return udp_table_show(seq, &udplite_table); }
int udp_seq_open(inode* ino, file* f) { return single_open_net(ino, f, udp4_seq_show); }
int udplite_seq_open(inode* ino, file* f) { return single_open_net(ino, f, udplite4_seq_show); }
const file_operations udp_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = udp_seq_open, .release = single_release_net};
const file_operations udplite_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = udplite_seq_open, .release = single_release_net};

// A port table's file under /proc/net.
struct udp_seq_afinfo {
  const char* name;
  const file_operations* seq_fops;
};
udp_seq_afinfo udp4_seq_afinfo = {.name = "udp", .seq_fops = &udp_seq_fops};
udp_seq_afinfo udplite4_seq_afinfo = {.name = "udplite", .seq_fops = &udplite_seq_fops};

}  // namespace

int udp_proc_register(net* n, udp_seq_afinfo* afinfo) {
  if (!n->proc_net) return 0;
  return proc_create(afinfo->name, 0444, n->proc_net, afinfo->seq_fops) ? 0 : -ENOMEM;
}

void udp_proc_unregister(net* n, udp_seq_afinfo* afinfo) {
  if (n->proc_net) remove_proc_entry(afinfo->name, n->proc_net);
}

int udp_proc_init() { return udp_proc_register(&init_net, &udp4_seq_afinfo); }
void udp4_proc_exit() { udp_proc_unregister(&init_net, &udp4_seq_afinfo); }

int udplite_proc_init() { return udp_proc_register(&init_net, &udplite4_seq_afinfo); }

}  // namespace zelvo
