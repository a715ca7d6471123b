// Ping sockets: unprivileged ICMP echo. A datagram sock of protocol 1 owns
// an echo identifier (its "port"); requests go out with that identifier
// and replies carrying it come back to the sock.
#include <zelvo/cred.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/panic.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/sched.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "inet_proc_table.h"

namespace zelvo {

u32 sysctl_ping_group_range[2] = {1, 0};

namespace {

constexpr int PING_HTABLE_SIZE = 64;
hlist_head ping_hash[PING_HTABLE_SIZE];
rwlock ping_lock;
u16 ping_port_rover;

hlist_head* ping_chain(u16 ident) { return &ping_hash[ident & (PING_HTABLE_SIZE - 1)]; }

bool ident_taken(sock* sk, u16 ident) {
  sock* sk2;
  hlist_for_each_entry(sk2, ping_chain(ident), sk_node) {
    if (sk2 != sk && sk2->skc_num == ident && !(sk2->sk_reuse && sk->sk_reuse)) return true;
  }
  return false;
}

int ping_v4_get_port(sock* sk, u16 ident) {
  _raw_write_lock_bh(&ping_lock);
  if (!ident) {
    u16 result = ping_port_rover + 1;
    bool found = false;
    for (u32 i = 0; i < 65536; ++i, ++result) {
      if (!result) ++result;
      if (!ident_taken(sk, result)) {
        found = true;
        break;
      }
    }
    if (!found) {
      _raw_write_unlock_bh(&ping_lock);
      return 1;
    }
    ping_port_rover = ident = result;
  } else if (ident_taken(sk, ident)) {
    _raw_write_unlock_bh(&ping_lock);
    return 1;
  }
  inet_num(sk) = ident;
  if (hlist_unhashed(&sk->sk_node)) {
    sock_hold(sk);
    hlist_add_head(&sk->sk_node, ping_chain(ident));
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
  }
  _raw_write_unlock_bh(&ping_lock);
  return 0;
}

void ping_v4_unhash(sock* sk) {
  if (hlist_unhashed(&sk->sk_node)) return;
  _raw_write_lock_bh(&ping_lock);
  hlist_del_init(&sk->sk_node);
  inet_num(sk) = 0;
  inet_sk(sk)->inet_sport = 0;
  sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
  _raw_write_unlock_bh(&ping_lock);
  sock_put(sk);
}

void ping_v4_hash(sock*) { BUG(); }

sock* ping_lookup(u16 ident, u32 daddr, int dif) {
  read_lock(&ping_lock);
  sock* sk;
  hlist_for_each_entry(sk, ping_chain(ident), sk_node) {
    if (sk->skc_num != ident) continue;
    if (sk->skc_rcv_saddr && sk->skc_rcv_saddr != daddr) continue;
    if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif) continue;
    sock_hold(sk);
    read_unlock(&ping_lock);
    return sk;
  }
  read_unlock(&ping_lock);
  return nullptr;
}

int ping_init_sock(sock*) {
  u32 low = sysctl_ping_group_range[0], high = sysctl_ping_group_range[1];
  const cred* c = current_cred();
  u32 gid = from_kgid(nullptr, c->egid);
  if (gid >= low && gid <= high) return 0;
  const group_info* gi = c->group_info;
  for (int i = 0; gi && i < gi->ngroups; ++i) {
    u32 g = from_kgid(nullptr, GROUP_AT(const_cast<group_info*>(gi), i));
    if (g >= low && g <= high) return 0;
  }
  return -EACCES;
}

int ping_bind(sock* sk, sockaddr* uaddr, int addr_len) {
  auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
  if (addr_len < static_cast<int>(sizeof(*addr))) return -EINVAL;
  inet_sock* inet = inet_sk(sk);
  u32 type = inet_addr_type(sock_net(sk), addr->sin_addr);
  bool nonlocal = sysctl_ip_nonlocal_bind || inet->freebind || inet->transparent;
  if (addr->sin_addr && (nonlocal ? (type == RTN_BROADCAST || type == RTN_MULTICAST) : type != RTN_LOCAL))
    return -EADDRNOTAVAIL;
  lock_sock(sk);
  int err = -EINVAL;
  if (!inet_num(sk)) {
    inet_rcv_saddr(sk) = inet->inet_saddr = addr->sin_addr;
    if (sk->sk_prot->get_port(sk, be16_to_cpu(addr->sin_port))) {
      inet_rcv_saddr(sk) = inet->inet_saddr = 0;
      err = -EADDRINUSE;
    } else {
      if (addr->sin_addr) sk->user_locks |= SOCK_BINDADDR_LOCK;
      if (addr->sin_port) sk->user_locks |= SOCK_BINDPORT_LOCK;
      inet->inet_sport = cpu_to_be16(inet_num(sk));
      inet_daddr(sk) = 0;
      inet_dport(sk) = 0;
      sk_dst_reset(sk);
      err = 0;
    }
  }
  release_sock(sk);
  return err;
}

// The source of an echo request: the header the kernel wrote (with the
// sock's identifier) and the sender's message, past the header the user
// gave.
struct ping_source {
  icmphdr ih;
  msghdr* m;
};

int ping_getfrag(void* from, char* to, int offset, int len, int, sk_buff*) {
  auto* src = static_cast<ping_source*>(from);
  auto* dst = reinterpret_cast<u8*>(to);
  if (offset == 0) {
    memcpy(dst, &src->ih, sizeof(icmphdr));
    dst += sizeof(icmphdr);
    offset = sizeof(icmphdr);
    len -= static_cast<int>(sizeof(icmphdr));
  }
  // The user's header was already taken from the vectors.
  return memcpy_fromiovecend(dst, src->m->msg_iov, offset - static_cast<int>(sizeof(icmphdr)), len) < 0 ? -EFAULT : 0;
}

// Sums the ICMP message over the packets of the sock's corked datagram
// (every piece but the last is a multiple of 8 bytes) and sends it.
int ping_push_pending_frames(sock* sk, flow_key* fl4) {
  sk_buff* first = skb_peek(&sk->write_queue);
  if (!first) return 0;
  u32 sum = 0;
  sk_buff* skb;
  skb_queue_walk(&sk->write_queue, skb) {
    sum = csum_add(sum, csum_partial(skb_transport_header(skb), static_cast<int>(skb->tail - skb_transport_header(skb)), 0));
  }
  icmp_hdr(first)->checksum = csum_fold(sum);
  return ip_push_pending_frames(sk, fl4);
}

int ping_sendmsg(kiocb*, sock* sk, msghdr* m, size_t len) {
  inet_sock* inet = inet_sk(sk);
  if (len > 0xFFFF) return -EMSGSIZE;
  if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  if (len < sizeof(icmphdr)) return -EINVAL;
  icmphdr user;
  if (memcpy_fromiovec(reinterpret_cast<u8*>(&user), m->msg_iov, sizeof user)) return -EFAULT;
  if (user.type != ICMP_ECHO || user.code != 0) return -EINVAL;
  u32 daddr;
  if (m->msg_name) {
    auto* usin = static_cast<sockaddr_in*>(m->msg_name);
    if (m->msg_namelen < static_cast<int>(sizeof(*usin)) || usin->sin_family != AF_INET) return -EINVAL;
    daddr = usin->sin_addr;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet_daddr(sk);
  }
  u8 tos = RT_CONN_FLAGS(sk);
  if (m->msg_flags & MSG_DONTROUTE) tos |= RTO_ONLINK;
  int oif = sk->sk_bound_dev_if;
  u32 saddr = inet->inet_saddr;
  if (ipv4_is_multicast(daddr)) {
    if (!oif) oif = inet->mc_index;
    if (!saddr) saddr = inet->mc_addr;
  } else if (!oif) {
    oif = inet->uc_index;
  }
  flow_key fl4;
  flowi4_init_output(&fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, IPPROTO_ICMP, 0, daddr, saddr, 0, 0);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
  if (IS_ERR(rt)) {
    int err = static_cast<int>(PTR_ERR(rt));
    if (err == -ENETUNREACH) ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
    return err;
  }
  int err = 0;
  if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
    err = -EACCES;
  } else {
    ping_source src{};
    src.ih.type = user.type;
    src.ih.code = user.code;
    src.ih.un.echo.id = inet->inet_sport;
    src.ih.un.echo.sequence = user.un.echo.sequence;
    src.m = m;
    ip_send_params ipc{.addr = saddr, .oif = oif, .opt = nullptr, .tx_flags = 0};
    fl4.daddr = daddr;
    lock_sock(sk);
    err = ip_append_data(sk, &fl4, ping_getfrag, &src, static_cast<int>(len), 0, &ipc, &rt, m->msg_flags);
    if (err) ip_flush_pending_frames(sk);
    else err = ping_push_pending_frames(sk, &fl4);
    release_sock(sk);
    if (!err) icmp_out_count(sock_net(sk), user.type);
  }
  ip_rt_put(rt);
  return err ? err : static_cast<int>(len);
}

int ping_recvmsg(kiocb*, sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len) {
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  *addr_len = sizeof(sockaddr_in);
  if (flags & MSG_ERRQUEUE) return ip_recv_error(sk, m, static_cast<int>(len), addr_len);
  int err;
  sk_buff* skb = skb_recv_datagram(sk, static_cast<u32>(flags), noblock, &err);
  if (!skb) return err;
  u32 copied = skb->len;
  if (copied > len) {
    m->msg_flags |= MSG_TRUNC;
    copied = static_cast<u32>(len);
  }
  err = skb_copy_datagram_iovec(skb, 0, m->msg_iov, static_cast<int>(copied));
  if (!err) {
    if (m->msg_name) {
      auto* sin = static_cast<sockaddr_in*>(m->msg_name);
      *sin = sockaddr_in{};
      sin->sin_family = AF_INET;
      sin->sin_addr = ip_hdr(skb)->saddr;
    }
    ip_cmsg_recv(m, skb);
    err = static_cast<int>(copied);
  }
  skb_free_datagram(sk, skb);
  return err;
}

int ping_queue_rcv_skb(sock* sk, sk_buff* skb) {
  ipv4_pktinfo_prepare(skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return -1;
  }
  return 0;
}

void ping_close(sock* sk, long) { sk_common_release(sk); }

int udp_like_disconnect(sock* sk, int) {
  sk->sk_state = TCP_CLOSE;
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk->sk_bound_dev_if = 0;
  if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) inet_sk(sk)->inet_saddr = inet_rcv_saddr(sk) = 0;
  if (!(sk->user_locks & SOCK_BINDPORT_LOCK)) sk->sk_prot->unhash(sk);
  sk_dst_reset(sk);
  return 0;
}

}  // namespace

proto ping_prot = {
    .close = ping_close,
    .connect = ip4_datagram_connect,
    .disconnect = udp_like_disconnect,
    .init = ping_init_sock,
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .sendmsg = ping_sendmsg,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .hash = ping_v4_hash,
    .unhash = ping_v4_unhash,
    .get_port = ping_v4_get_port,
    .obj_size = sizeof(inet_sock),
    .name = "PING",
};

void ping_init() {}

void ping_rcv(sk_buff* skb) {
  // The reply as the sock sees it starts at the ICMP header.
  skb_push(skb, sizeof(icmphdr));
  const icmphdr* ih = icmp_hdr(skb);
  sock* sk = ping_lookup(be16_to_cpu(ih->un.echo.id), ip_hdr(skb)->daddr, static_cast<int>(IPCB(skb)->iif));
  if (sk) {
    sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) ping_queue_rcv_skb(sk, clone);
    sock_put(sk);
  }
  skb_pull(skb, sizeof(icmphdr));
}

void ping_err(sk_buff* skb, u32 info) {
  const iphdr* quoted = reinterpret_cast<const iphdr*>(skb->data);
  const icmphdr* qih = reinterpret_cast<const icmphdr*>(skb->data + quoted->ihl() * 4);
  const icmphdr* ih = icmp_hdr(skb);
  sock* sk = ping_lookup(be16_to_cpu(qih->un.echo.id), quoted->saddr, skb->dev ? skb->dev->ifindex : 0);
  if (!sk) return;
  int err;
  bool harderr = false;
  switch (ih->type) {
    case ICMP_SOURCE_QUENCH:
      err = EREMOTEIO;
      break;
    case ICMP_DEST_UNREACH:
      if (ih->code == ICMP_FRAG_NEEDED) {
        if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_DONT) goto out;
        err = EMSGSIZE;
        harderr = true;
      } else if (ih->code <= NR_ICMP_UNREACH) {
        err = icmp_err_convert[ih->code].errno_;
        harderr = icmp_err_convert[ih->code].fatal;
      } else {
        err = EHOSTUNREACH;
      }
      break;
    case ICMP_REDIRECT:
      ipv4_sk_redirect(skb, sk);
      err = EREMOTEIO;
      break;
    case ICMP_PARAMETERPROB:
      err = EPROTO;
      harderr = true;
      break;
    default:
      err = EHOSTUNREACH;
      break;
  }
  if (inet_sk(sk)->recv_errors) {
    ip_icmp_error(sk, skb, err, 0, info, nullptr);
  } else if (!harderr || sk->sk_state != TCP_ESTABLISHED) {
    goto out;
  }
  sk->sk_err = err;
  sk->sk_error_report(sk);
out:
  sock_put(sk);
}

}  // namespace zelvo

// ---- /proc/net/icmp -----------------------------------------------------------------

namespace zelvo {

namespace {

int ping_seq_show(seq_file* seq, void*) {
  seq_printf(seq, "%-127s\n", INET_DGRAM_HEADER);
  read_lock(&ping_lock);
  for (int slot = 0; slot < PING_HTABLE_SIZE; ++slot) {
    sock* sk;
    hlist_for_each_entry(sk, &ping_hash[slot], sk_node) {
      inet_dgram_sock_line(seq, INET_DGRAM_PADDED_FMT, slot, sk, be16_to_cpu(inet_sk(sk)->inet_sport),
                           be16_to_cpu(sk->skc_dport));
    }
  }
  read_unlock(&ping_lock);
  return 0;
}

int ping_seq_open(inode* ino, file* f) { return single_open_net(ino, f, ping_seq_show); }
const file_operations ping_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = ping_seq_open, .release = single_release_net};

}  // namespace

int ping_proc_init() {
  if (!init_net.proc_net) return 0;
  return proc_create("icmp", 0444, init_net.proc_net, &ping_seq_fops) ? 0 : -ENOMEM;
}

}  // namespace zelvo
