// Raw IPv4 sockets: every sock bound to a protocol gets a copy of each
// packet of that protocol (header included); senders build the header or
// give their own.
#include <asm/uaccess.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/panic.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/string.h>

#include "inet_proc_table.h"

namespace zelvo {

namespace {

constexpr int RAW_HTABLE_SIZE = 256;
// Raw socks chained by protocol number AND 255 (a raw sock's local port
// number holds its protocol).
struct raw_hashinfo {
  rwlock lock;
  hlist_head ht[RAW_HTABLE_SIZE];
};
raw_hashinfo raw_v4_hashinfo;

hlist_head* raw_chain(int protocol) { return &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)]; }
sock* raw_sock_at(hlist_node* node) { return node ? hlist_entry(node, sock, sk_node) : nullptr; }

// A raw sock: the inet sock plus, for ICMP socks, the types kept from it.
struct raw_sock {
  inet_sock inet;
  u32 icmp_filter;  // bit t set: ICMP type t (below 32) is not delivered
};
raw_sock* raw_sk(sock* sk) { return reinterpret_cast<raw_sock*>(sk); }

// Whether an ICMP sock's filter keeps this packet (data at its ICMP header)
// from it; a packet whose type cannot be read is kept from every ICMP sock.
bool raw_icmp_filtered(sock* sk, sk_buff* skb) {
  u8 type;
  if (skb_copy_bits(skb, 0, &type, 1)) return true;
  return type < 32 && (raw_sk(sk)->icmp_filter & (1u << type));
}

bool raw_match(const sock* sk, int protocol, u32 raddr, u32 laddr, int dif) {
  return sk->skc_num == protocol && (!sk->skc_daddr || sk->skc_daddr == raddr) &&
         (!sk->skc_rcv_saddr || sk->skc_rcv_saddr == laddr) && (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif);
}

// The first sock from sk on along its chain that takes packets of protocol
// from raddr to laddr arriving on device dif; null when none does.
sock* __raw_v4_lookup(sock* sk, int protocol, u32 raddr, u32 laddr, int dif) {
  for (; sk; sk = raw_sock_at(sk->sk_node.next))
    if (raw_match(sk, protocol, raddr, laddr, dif)) return sk;
  return nullptr;
}

sock* raw_next_sock(sock* sk) { return raw_sock_at(sk->sk_node.next); }

void raw_hash_sk(sock* sk) {
  _raw_write_lock_bh(&raw_v4_hashinfo.lock);
  hlist_add_head(&sk->sk_node, raw_chain(sk->skc_num));
  sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
  _raw_write_unlock_bh(&raw_v4_hashinfo.lock);
}

void raw_unhash_sk(sock* sk) {
  _raw_write_lock_bh(&raw_v4_hashinfo.lock);
  if (!hlist_unhashed(&sk->sk_node)) {
    hlist_del_init(&sk->sk_node);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
  }
  _raw_write_unlock_bh(&raw_v4_hashinfo.lock);
}

int raw_rcv_skb(sock* sk, sk_buff* skb) {
  ipv4_pktinfo_prepare(skb);
  if (sock_queue_rcv_skb(sk, skb) < 0) {
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  return NET_RX_SUCCESS;
}

// A packet with the sender's own header: only its checksum, length and
// (when zero) identification and source are filled in.
int raw_send_hdrinc(sock* sk, msghdr* m, size_t length, ipv4_route* rt) {
  if (length > rt->dst.dev->mtu) return -EMSGSIZE;
  if (length < sizeof(iphdr)) return -EINVAL;
  net_device* dev = rt->dst.dev;
  u32 hlen = (dev->hard_header_len + 15u) & ~15u;
  sk_buff* skb = sock_wmalloc(sk, static_cast<u32>(length) + hlen + 15, 0, GFP_KERNEL);
  if (!skb) return -ENOBUFS;
  skb_reserve(skb, static_cast<int>(hlen));
  skb_reset_network_header(skb);
  u8* p = skb_put(skb, static_cast<u32>(length));
  if (memcpy_fromiovec(p, m->msg_iov, static_cast<int>(length))) {
    kfree_skb(skb);
    return -EFAULT;
  }
  iphdr* iph = ip_hdr(skb);
  u32 iphlen = iph->ihl() * 4u;
  if (iph->ihl() < 5 || iphlen > length) {
    kfree_skb(skb);
    return -EINVAL;
  }
  skb->transport_header = static_cast<u16>(skb->network_header + iphlen);
  if (!iph->saddr) iph->saddr = inet_select_addr(dev, iph->daddr, RT_SCOPE_UNIVERSE);
  if (!iph->id) ip_select_ident(iph, rt, sk);
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  skb_dst_set(skb, dst_clone(&rt->dst));
  iph->tot_len = cpu_to_be16(static_cast<u16>(skb->len));
  iph->check = 0;
  iph->check = ip_fast_csum(iph, iph->ihl());
  return ip_send_hdrinc(skb);
}

int raw_sendmsg(kiocb*, sock* sk, msghdr* m, size_t len) {
  inet_sock* inet = inet_sk(sk);
  if (len > 0xFFFF) return -EMSGSIZE;
  if (m->msg_flags & MSG_OOB) return -EOPNOTSUPP;
  u32 daddr;
  if (m->msg_name) {
    auto* usin = static_cast<sockaddr_in*>(m->msg_name);
    if (m->msg_namelen < static_cast<int>(sizeof(*usin))) return -EINVAL;
    if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC) return -EAFNOSUPPORT;
    daddr = usin->sin_addr;
  } else {
    if (sk->sk_state != TCP_ESTABLISHED) return -EDESTADDRREQ;
    daddr = inet_daddr(sk);
  }
  ip_send_params ipc{};
  ip_options_rcu sock_opt{};
  bool own_opt;
  if (int err = ip_send_options(sk, m, &ipc, &sock_opt, &own_opt)) return err;
  u32 final_daddr = daddr;
  if (ipc.opt) {
    int err = 0;
    // The application's own header has no room for the sock's options.
    if (inet->hdrincl) err = -EINVAL;
    else if (ipc.opt->opt.srr && !daddr) err = -EINVAL;
    if (err) {
      if (own_opt) kfree(ipc.opt);
      return err;
    }
    if (ipc.opt->opt.srr) daddr = ipc.opt->opt.faddr;
  }
  u8 tos = RT_CONN_FLAGS(sk);
  if (m->msg_flags & MSG_DONTROUTE) tos |= RTO_ONLINK;
  int oif = ipc.oif ? ipc.oif : sk->sk_bound_dev_if;
  u32 saddr = ipc.addr ? ipc.addr : inet->inet_saddr;
  if (ipv4_is_multicast(daddr)) {
    if (!oif) oif = inet->mc_index;
    if (!saddr) saddr = inet->mc_addr;
  } else if (!oif) {
    oif = inet->uc_index;
  }
  flow_key fl4;
  flowi4_init_output(&fl4, oif, sk->sk_mark, tos, RT_SCOPE_UNIVERSE,
                     inet->hdrincl ? IPPROTO_RAW : static_cast<u8>(sk->sk_protocol),
                     inet->hdrincl || inet->transparent ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr, 0, 0);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
  if (IS_ERR(rt)) {
    if (own_opt) kfree(ipc.opt);
    int err = static_cast<int>(PTR_ERR(rt));
    if (err == -ENETUNREACH) ip_stats_inc(IPSTATS_MIB_OUTNOROUTES);
    return err;
  }
  int err;
  if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
    err = -EACCES;
  } else if (inet->hdrincl) {
    err = raw_send_hdrinc(sk, m, len, rt);
  } else {
    // The options' source route ends at the address the application named.
    ipc.addr = final_daddr;
    lock_sock(sk);
    // Each send is one datagram: raw socks keep nothing corked.
    err = ip_append_data(sk, &fl4, ip_generic_getfrag, m, static_cast<int>(len), 0, &ipc, &rt,
                         m->msg_flags & ~MSG_MORE);
    if (err) ip_flush_pending_frames(sk);
    else err = ip_push_pending_frames(sk, &fl4);
    release_sock(sk);
  }
  if (own_opt) kfree(ipc.opt);
  ip_rt_put(rt);
  return err ? err : static_cast<int>(len);
}

int raw_recvmsg(kiocb*, sock* sk, msghdr* m, size_t len, int noblock, int flags, int* addr_len) {
  if (flags & MSG_OOB) return -EOPNOTSUPP;
  if (flags & MSG_ERRQUEUE) return ip_recv_error(sk, m, static_cast<int>(len), addr_len);
  int err;
  sk_buff* skb = skb_recv_datagram(sk, static_cast<u32>(flags), noblock, &err);
  if (!skb) return err;
  u32 copied = skb->len;
  if (len < copied) {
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
      *addr_len = sizeof(*sin);
    }
    ip_cmsg_recv(m, skb);
    err = flags & MSG_TRUNC ? static_cast<int>(skb->len) : static_cast<int>(copied);
  }
  skb_free_datagram(sk, skb);
  return err;
}

int raw_bind(sock* sk, sockaddr* uaddr, int addr_len) {
  auto* addr = reinterpret_cast<sockaddr_in*>(uaddr);
  if (sk->sk_state != TCP_CLOSE || addr_len < static_cast<int>(sizeof(sockaddr_in))) return -EINVAL;
  u32 type = inet_addr_type(sock_net(sk), addr->sin_addr);
  if (addr->sin_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST) return -EADDRNOTAVAIL;
  inet_rcv_saddr(sk) = inet_sk(sk)->inet_saddr = addr->sin_addr;
  if (type == RTN_MULTICAST || type == RTN_BROADCAST) inet_sk(sk)->inet_saddr = 0;
  sk_dst_reset(sk);
  return 0;
}

void raw_close(sock* sk, long) {
  // Off the router-alert list first: no forwarded packet may reach a sock
  // being released.
  ip_ra_control(sk, 0, nullptr);
  raw_unhash_sk(sk);
  sk_common_release(sk);
}

int raw_disconnect(sock* sk, int) {
  sk->sk_state = TCP_CLOSE;
  inet_daddr(sk) = 0;
  inet_dport(sk) = 0;
  sk->sk_bound_dev_if = 0;
  sk_dst_reset(sk);
  return 0;
}

// A send that failed half-way may have left a datagram corked.
void raw_destroy(sock* sk) {
  lock_sock(sk);
  ip_flush_pending_frames(sk);
  release_sock(sk);
}

int raw_init(sock* sk) {
  if (inet_num(sk) == IPPROTO_ICMP) raw_sk(sk)->icmp_filter = 0;
  return 0;
}

int raw_setsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_RAW) return ip_setsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER) return -ENOPROTOOPT;
  if (inet_num(sk) != IPPROTO_ICMP) return -EOPNOTSUPP;
  // A shorter value replaces only the filter's first bytes.
  u32 len = optlen < sizeof(u32) ? optlen : sizeof(u32);
  return copy_from_user(&raw_sk(sk)->icmp_filter, optval, len) ? -EFAULT : 0;
}

int raw_getsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level != SOL_RAW) return ip_getsockopt(sk, level, optname, optval, optlen);
  if (optname != ICMP_FILTER) return -ENOPROTOOPT;
  if (inet_num(sk) != IPPROTO_ICMP) return -EOPNOTSUPP;
  int len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;
  if (len > 4) len = 4;
  if (put_user(len, optlen) || copy_to_user(optval, &raw_sk(sk)->icmp_filter, static_cast<u32>(len))) return -EFAULT;
  return 0;
}

int raw_ioctl(sock* sk, int cmd, u32 arg) {
  switch (cmd) {
    case 0x7472:  // TIOCOUTQ: bytes not yet sent
      return put_user(sk_wmem_alloc_get(sk), arg) ? -EFAULT : 0;
    case 0x467F: {  // FIONREAD: the whole next packet, its IP header included
      spin_lock_bh(&sk->receive_queue.lock);
      sk_buff* skb = skb_peek(&sk->receive_queue);
      int amount = skb ? static_cast<int>(skb->len) : 0;
      spin_unlock_bh(&sk->receive_queue.lock);
      return put_user(amount, arg) ? -EFAULT : 0;
    }
    default:
      return -ENOIOCTLCMD;
  }
}

}  // namespace

proto raw_prot = {
    .close = raw_close,
    .connect = ip4_datagram_connect,
    .disconnect = raw_disconnect,
    .ioctl = raw_ioctl,
    .init = raw_init,
    .destroy = raw_destroy,
    .setsockopt = raw_setsockopt,
    .getsockopt = raw_getsockopt,
    .sendmsg = raw_sendmsg,
    .recvmsg = raw_recvmsg,
    .bind = raw_bind,
    .backlog_rcv = raw_rcv_skb,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw_sock),
    .name = "RAW",
};

int raw_rcv(sock* sk, sk_buff* skb) {
  if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
    atomic_inc(&sk->sk_drops);
    kfree_skb(skb);
    return NET_RX_DROP;
  }
  // The sock sees the whole packet, header included.
  skb_push(skb, static_cast<u32>(skb->data - skb_network_header(skb)));
  return raw_rcv_skb(sk, skb);
}

int raw_local_deliver(sk_buff* skb, int protocol) {
  const iphdr* iph = ip_hdr(skb);
  int delivered = 0;
  const int dif = static_cast<int>(IPCB(skb)->iif);
  read_lock(&raw_v4_hashinfo.lock);
  sock* sk = raw_sock_at(raw_chain(protocol)->first);
  for (; (sk = __raw_v4_lookup(sk, protocol, iph->saddr, iph->daddr, dif)); sk = raw_next_sock(sk)) {
    delivered = 1;
    if (protocol == IPPROTO_ICMP && raw_icmp_filtered(sk, skb)) continue;
    sk_buff* clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) raw_rcv(sk, clone);
  }
  read_unlock(&raw_v4_hashinfo.lock);
  return delivered;
}

void raw_icmp_error(sk_buff* skb, int protocol, u32 info) {
  const iphdr* quoted = reinterpret_cast<const iphdr*>(skb->data);
  const icmphdr* ih = icmp_hdr(skb);
  const int dif = skb->dev ? skb->dev->ifindex : 0;
  read_lock(&raw_v4_hashinfo.lock);
  sock* sk = raw_sock_at(raw_chain(protocol)->first);
  for (; (sk = __raw_v4_lookup(sk, protocol, quoted->daddr, quoted->saddr, dif)); sk = raw_next_sock(sk)) {
    if (ih->type == ICMP_REDIRECT) {
      ipv4_sk_redirect(skb, sk);
      continue;
    }
    int err = 0;
    bool harderr = false;
    if (ih->type == ICMP_DEST_UNREACH && ih->code <= NR_ICMP_UNREACH) {
      err = icmp_err_convert[ih->code].errno_;
      harderr = icmp_err_convert[ih->code].fatal;
    } else if (ih->type == ICMP_PARAMETERPROB) {
      err = EPROTO;
      harderr = true;
    } else if (ih->type == ICMP_TIME_EXCEEDED) {
      err = EHOSTUNREACH;
    }
    if (!err) continue;
    if (inet_sk(sk)->recv_errors) ip_icmp_error(sk, skb, err, 0, info, nullptr);
    if (inet_sk(sk)->recv_errors || (harderr && sk->sk_state == TCP_ESTABLISHED)) {
      sk->sk_err = err;
      sk->sk_error_report(sk);
    }
  }
  read_unlock(&raw_v4_hashinfo.lock);
}

}  // namespace zelvo

// ---- /proc/net/raw ------------------------------------------------------------------

namespace zelvo {

namespace {

// The walk over a raw table: the chain of the sock last shown.
struct raw_iter_state {
  seq_net_private p;
  int bucket;
  raw_hashinfo* h;
};
raw_iter_state* raw_seq_private(seq_file* seq) { return static_cast<raw_iter_state*>(seq->priv); }

sock* raw_get_first(seq_file* seq) {
  raw_iter_state* state = raw_seq_private(seq);
  for (state->bucket = 0; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
    if (hlist_head* chain = &state->h->ht[state->bucket]; chain->first) return hlist_entry(chain->first, sock, sk_node);
  }
  return nullptr;
}

// The sock after sk, moving on to the next non-empty chain at a chain's end.
sock* raw_get_next(seq_file* seq, sock* sk) {
  raw_iter_state* state = raw_seq_private(seq);
  if (sock* next = raw_next_sock(sk)) return next;
  while (++state->bucket < RAW_HTABLE_SIZE) {
    if (hlist_head* chain = &state->h->ht[state->bucket]; chain->first) return hlist_entry(chain->first, sock, sk_node);
  }
  return nullptr;
}

sock* raw_get_idx(seq_file* seq, s64 pos) {
  sock* sk = raw_get_first(seq);
  while (sk && pos-- > 0) sk = raw_get_next(seq, sk);
  return sk;
}

// The table stays read-locked from start to stop, so a sock shown cannot go.
void* raw_seq_start(seq_file* seq, s64* pos) {
  read_lock(&raw_seq_private(seq)->h->lock);
  return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void* raw_seq_next(seq_file* seq, void* v, s64* pos) {
  ++*pos;
  return v == SEQ_START_TOKEN ? raw_get_first(seq) : raw_get_next(seq, static_cast<sock*>(v));
}

void raw_seq_stop(seq_file* seq, void*) { read_unlock(&raw_seq_private(seq)->h->lock); }

int raw_seq_show(seq_file* seq, void* v) {
  if (v == SEQ_START_TOKEN) {
    seq_printf(seq, "%s\n", INET_DGRAM_HEADER);
    return 0;
  }
  auto* sk = static_cast<sock*>(v);
  inet_dgram_sock_line(seq, INET_RAW_FMT, raw_seq_private(seq)->bucket, sk, sk->skc_num, 0);
  return 0;
}

const seq_operations raw_seq_ops = {
    .start = raw_seq_start, .stop = raw_seq_stop, .next = raw_seq_next, .show = raw_seq_show};

int raw_seq_open(inode* ino, file* f, raw_hashinfo* h, const seq_operations* ops) {
  int err = seq_open_net(ino, f, ops, sizeof(raw_iter_state));
  if (err < 0) return err;
  raw_seq_private(static_cast<seq_file*>(f->private_data))->h = h;
  return 0;
}

int raw_v4_seq_open(inode* ino, file* f) { return raw_seq_open(ino, f, &raw_v4_hashinfo, &raw_seq_ops); }
const file_operations raw_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = raw_v4_seq_open, .release = seq_release_net};

}  // namespace

int raw_proc_init() {
  if (!init_net.proc_net) return 0;
  return proc_create("raw", 0444, init_net.proc_net, &raw_seq_fops) ? 0 : -ENOMEM;
}

}  // namespace zelvo
