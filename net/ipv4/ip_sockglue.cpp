// IP-level socket options, datagram connect, and the error queue shared by
// the datagram transports.
#include <asm/uaccess.h>
#include <zelvo/errqueue.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/igmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include <zelvo/sock.h>
#include <zelvo/string.h>

namespace zelvo {

int ip4_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len) {
  auto* usin = reinterpret_cast<sockaddr_in*>(uaddr);
  inet_sock* inet = inet_sk(sk);
  if (addr_len < static_cast<int>(sizeof(*usin))) return -EINVAL;
  if (usin->sin_family != AF_INET) return -EAFNOSUPPORT;
  sk_dst_reset(sk);
  lock_sock(sk);
  int oif = sk->sk_bound_dev_if;
  u32 saddr = inet->inet_saddr;
  if (ipv4_is_multicast(usin->sin_addr)) {
    if (!oif) oif = inet->mc_index;
    if (!saddr) saddr = inet->mc_addr;
  }
  flow_key fl4;
  flowi4_init_output(&fl4, oif, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE, static_cast<u8>(sk->sk_protocol),
                     inet->transparent ? FLOWI_FLAG_ANYSRC : 0, usin->sin_addr, saddr, usin->sin_port, inet->inet_sport);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
  int err = 0;
  if (IS_ERR(rt)) {
    err = static_cast<int>(PTR_ERR(rt));
  } else if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
    ip_rt_put(rt);
    err = -EACCES;
  } else {
    if (!inet->inet_saddr) inet->inet_saddr = fl4.saddr;
    if (!inet_rcv_saddr(sk)) {
      inet_rcv_saddr(sk) = fl4.saddr;
      // Bound now to the route's source: the sock moves to that address's chain.
      if (sk->sk_prot->rehash) sk->sk_prot->rehash(sk);
    }
    inet_daddr(sk) = fl4.daddr;
    inet_dport(sk) = usin->sin_port;
    sk->sk_state = TCP_ESTABLISHED;
    inet->inet_id = static_cast<u16>(jiffies);
    sk_dst_set(sk, &rt->dst);
  }
  release_sock(sk);
  return err;
}

void ip4_datagram_release_cb(sock* sk) {
  dst_entry* dst = sk_dst_get(sk);
  if (!dst) return;
  const bool still_valid = !dst->obsolete || dst->ops->check(dst, 0);
  dst_release(dst);
  if (still_valid) return;
  const inet_sock* inet = inet_sk(sk);
  // A source-routed sock's packets go to the route's first hop.
  u32 daddr = sk->skc_daddr;
  if (inet->inet_opt && inet->inet_opt->opt.srr) daddr = inet->inet_opt->opt.faddr;
  flow_key fl4;
  flowi4_init_output(&fl4, sk->sk_bound_dev_if, sk->sk_mark, RT_CONN_FLAGS(sk), RT_SCOPE_UNIVERSE,
                     static_cast<u8>(sk->sk_protocol), inet->transparent ? FLOWI_FLAG_ANYSRC : 0, daddr,
                     inet->inet_saddr, sk->skc_dport, inet->inet_sport);
  ipv4_route* rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
  sk_dst_set(sk, IS_ERR(rt) ? nullptr : &rt->dst);
}

namespace {

// A group request as ip_mreq (group, interface address) or ip_mreqn (with
// the interface index too).
int get_mreqn(ip_mreqn* mreq, u32 optval, u32 optlen) {
  constexpr u32 mreq_len = 8;
  if (optlen < mreq_len) return -EINVAL;
  *mreq = {};
  u32 len = optlen >= sizeof(ip_mreqn) ? sizeof(ip_mreqn) : mreq_len;
  return copy_from_user(mreq, optval, len) ? -EFAULT : 0;
}

// The group options take the routing lock themselves, outside the sock's.
int ip_mc_setsockopt(sock* sk, int optname, u32 optval, u32 optlen) {
  ip_mreqn mreq;
  if (int err = get_mreqn(&mreq, optval, optlen)) return err;
  if (optname == IP_ADD_MEMBERSHIP) return ip_mc_join_group(sk, &mreq);
  return ip_mc_leave_group(sk, &mreq);
}

// Joins the group of a source request unless already a member.
int join_for_source(sock* sk, u32 group, u32 address, int ifindex) {
  ip_mreqn mreq{group, address, ifindex};
  int err = ip_mc_join_group(sk, &mreq);
  return err == -EADDRINUSE ? 0 : err;
}

// IP_{UN,}BLOCK_SOURCE and IP_{ADD,DROP}_SOURCE_MEMBERSHIP: one source of
// a group named by interface address.
int ip_mc_source_option(sock* sk, int optname, u32 optval, u32 optlen) {
  ip_mreq_source mreqs;
  if (optlen != sizeof mreqs) return -EINVAL;
  if (copy_from_user(&mreqs, optval, sizeof mreqs)) return -EFAULT;
  switch (optname) {
    case IP_BLOCK_SOURCE:
      return ip_mc_source(1, MCAST_EXCLUDE, sk, &mreqs, 0);
    case IP_UNBLOCK_SOURCE:
      return ip_mc_source(0, MCAST_EXCLUDE, sk, &mreqs, 0);
    case IP_ADD_SOURCE_MEMBERSHIP:
      if (int err = join_for_source(sk, mreqs.imr_multiaddr, mreqs.imr_interface, 0)) return err;
      return ip_mc_source(1, MCAST_INCLUDE, sk, &mreqs, 0);
    default:
      return ip_mc_source(0, MCAST_INCLUDE, sk, &mreqs, 0);
  }
}

// The IPv4 address of a 128-byte socket address, or -1 for another family.
s64 storage_addr(const u8* storage) {
  sockaddr_in sin;
  memcpy(&sin, storage, sizeof sin);
  if (sin.sin_family != AF_INET) return -1;
  return sin.sin_addr;
}

// MCAST_JOIN_GROUP and MCAST_LEAVE_GROUP: a group by interface index.
int ip_mc_group_req(sock* sk, int optname, u32 optval, u32 optlen) {
  u8 req[GROUP_REQ_SIZE];
  if (optlen < sizeof req) return -EINVAL;
  if (copy_from_user(req, optval, sizeof req)) return -EFAULT;
  s64 group = storage_addr(req + 4);
  if (group < 0) return -EINVAL;
  ip_mreqn mreq{static_cast<u32>(group), 0, 0};
  memcpy(&mreq.imr_ifindex, req, 4);
  if (optname == MCAST_JOIN_GROUP) return ip_mc_join_group(sk, &mreq);
  return ip_mc_leave_group(sk, &mreq);
}

// MCAST_{UN,}BLOCK_SOURCE and MCAST_{JOIN,LEAVE}_SOURCE_GROUP.
int ip_mc_group_source_req(sock* sk, int optname, u32 optval, u32 optlen) {
  u8 req[GROUP_SOURCE_REQ_SIZE];
  if (optlen != sizeof req) return -EINVAL;
  if (copy_from_user(req, optval, sizeof req)) return -EFAULT;
  s64 group = storage_addr(req + 4), source = storage_addr(req + 4 + SOCKADDR_STORAGE_SIZE);
  if (group < 0 || source < 0) return -EADDRNOTAVAIL;
  int ifindex;
  memcpy(&ifindex, req, 4);
  ip_mreq_source mreqs{static_cast<u32>(group), 0, static_cast<u32>(source)};
  switch (optname) {
    case MCAST_BLOCK_SOURCE:
      return ip_mc_source(1, MCAST_EXCLUDE, sk, &mreqs, ifindex);
    case MCAST_UNBLOCK_SOURCE:
      return ip_mc_source(0, MCAST_EXCLUDE, sk, &mreqs, ifindex);
    case MCAST_JOIN_SOURCE_GROUP:
      if (int err = join_for_source(sk, mreqs.imr_multiaddr, 0, ifindex)) return err;
      return ip_mc_source(1, MCAST_INCLUDE, sk, &mreqs, ifindex);
    default:
      return ip_mc_source(0, MCAST_INCLUDE, sk, &mreqs, ifindex);
  }
}

// A whole filter's record is copied in; its size is checked first and its
// source count against the length copied.
void* copy_filter_in(u32 optval, u32 optlen, u32 head, int* err) {
  if (optlen < head) {
    *err = -EINVAL;
    return nullptr;
  }
  if (optlen > static_cast<u32>(sysctl_optmem_max)) {
    *err = -ENOBUFS;
    return nullptr;
  }
  void* buf = kmalloc(optlen, GFP_KERNEL);
  if (!buf) {
    *err = -ENOBUFS;
    return nullptr;
  }
  if (copy_from_user(buf, optval, optlen)) {
    kfree(buf);
    *err = -EFAULT;
    return nullptr;
  }
  *err = 0;
  return buf;
}

bool too_many_sources(u32 numsrc, u32 hard_limit) {
  return numsrc >= hard_limit || numsrc > static_cast<u32>(sysctl_igmp_max_msf);
}

// IP_MSFILTER: a whole filter by interface address.
int ip_msfilter_set(sock* sk, u32 optval, u32 optlen) {
  int err;
  auto* msf = static_cast<ip_msfilter*>(copy_filter_in(optval, optlen, sizeof(ip_msfilter), &err));
  if (!msf) return err;
  if (too_many_sources(msf->imsf_numsrc, 0x3FFFFFFC)) err = -ENOBUFS;
  else if (IP_MSFILTER_SIZE(msf->imsf_numsrc) > optlen) err = -EINVAL;
  else err = ip_mc_msfilter(sk, msf, 0);
  kfree(msf);
  return err;
}

// MCAST_MSFILTER: a whole filter by interface index, its socket addresses
// turned into an address filter.
int ip_group_filter_set(sock* sk, u32 optval, u32 optlen) {
  int err;
  auto* gf = static_cast<u8*>(copy_filter_in(optval, optlen, GROUP_FILTER_HEAD, &err));
  if (!gf) return err;
  u32 numsrc, fmode;
  int ifindex;
  memcpy(&numsrc, gf + GF_NUMSRC_OFF, 4);
  memcpy(&fmode, gf + GF_FMODE_OFF, 4);
  memcpy(&ifindex, gf, 4);
  ip_msfilter* msf = nullptr;
  if (too_many_sources(numsrc, 0x1FFFFFF)) err = -ENOBUFS;
  else if (GROUP_FILTER_SIZE(numsrc) > optlen) err = -EINVAL;
  else if (!(msf = static_cast<ip_msfilter*>(kmalloc(IP_MSFILTER_SIZE(numsrc), GFP_KERNEL)))) err = -ENOBUFS;
  s64 group = storage_addr(gf + 4);
  if (!err && group < 0) err = -EADDRNOTAVAIL;
  if (!err) {
    *msf = ip_msfilter{static_cast<u32>(group), 0, fmode, numsrc};
    u32* sources = reinterpret_cast<u32*>(msf + 1);
    for (u32 i = 0; i < numsrc && !err; ++i) {
      s64 addr = storage_addr(gf + GROUP_FILTER_SIZE(i));
      if (addr < 0) err = -EADDRNOTAVAIL;
      else sources[i] = static_cast<u32>(addr);
    }
  }
  if (!err) err = ip_mc_msfilter(sk, msf, ifindex);
  kfree(msf);
  kfree(gf);
  return err;
}

int ip_msfilter_get(sock* sk, u32 optval, u32 optlen, int len) {
  ip_msfilter msf;
  if (len < static_cast<int>(sizeof msf)) return -EINVAL;
  if (copy_from_user(&msf, optval, sizeof msf)) return -EFAULT;
  return ip_mc_msfget(sk, &msf, optval, optlen);
}

int ip_group_filter_get(sock* sk, u32 optval, u32 optlen, int len) {
  u8 head[GROUP_FILTER_HEAD];
  if (len < static_cast<int>(sizeof head)) return -EINVAL;
  if (copy_from_user(head, optval, sizeof head)) return -EFAULT;
  s64 group = storage_addr(head + 4);
  if (group < 0) return -EINVAL;
  int ifindex;
  u32 numsrc;
  memcpy(&ifindex, head, 4);
  memcpy(&numsrc, head + GF_NUMSRC_OFF, 4);
  return ip_mc_gsfget(sk, ifindex, static_cast<u32>(group), numsrc, optval, optlen);
}

// The interface of outgoing multicast: an address, or an ip_mreqn whose
// index (or else address) names it; the any address clears it.
int set_multicast_if(sock* sk, u32 optval, u32 optlen) {
  inet_sock* inet = inet_sk(sk);
  ip_mreqn mreq{};
  if (optlen >= sizeof(ip_mreqn)) {
    if (copy_from_user(&mreq, optval, sizeof mreq)) return -EFAULT;
  } else if (optlen >= sizeof(u32)) {
    if (copy_from_user(&mreq.imr_address, optval, sizeof(u32))) return -EFAULT;
  } else {
    return -EINVAL;
  }
  if (!mreq.imr_ifindex) {
    if (mreq.imr_address == INADDR_ANY) {
      inet->mc_index = 0;
      inet->mc_addr = 0;
      return 0;
    }
    net_device* dev = __ip_dev_find(sock_net(sk), mreq.imr_address, false);
    if (!dev) return -EADDRNOTAVAIL;
    mreq.imr_ifindex = dev->ifindex;
  } else if (!__dev_get_by_index(sock_net(sk), mreq.imr_ifindex)) {
    return -EADDRNOTAVAIL;
  }
  if (sk->sk_bound_dev_if && mreq.imr_ifindex != sk->sk_bound_dev_if) return -EINVAL;
  inet->mc_index = mreq.imr_ifindex;
  inet->mc_addr = mreq.imr_address;
  return 0;
}

// IP_OPTIONS: options every datagram of the sock carries, checked as a
// user's; an empty value removes them.
int ip_set_options(sock* sk, u32 optval, u32 optlen) {
  if (optlen > IP_OPTIONS_MAX) return -EINVAL;
  lock_sock(sk);
  ip_options_rcu* opt = nullptr;
  int err = ip_options_get_from_user(sock_net(sk), &opt, optval, static_cast<int>(optlen));
  if (!err) {
    if (!opt->opt.optlen) {
      kfree(opt);
      opt = nullptr;
    }
    // Senders read the record under the sock lock, which is held here.
    kfree(inet_sk(sk)->inet_opt);
    inet_sk(sk)->inet_opt = opt;
  }
  release_sock(sk);
  return err;
}

}  // namespace

void ip_sock_options(sock* sk, ip_options_rcu* copy) {
  lock_sock(sk);
  if (const ip_options_rcu* opt = inet_sk(sk)->inet_opt) *copy = *opt;
  else memset(&copy->opt, 0, sizeof copy->opt);
  release_sock(sk);
}

namespace {

// The options as the application gave them: the first hop back in front
// of a source route.
int ip_get_options(sock* sk, u32 optval, u32 optlen, int len) {
  ip_options_rcu copy{};
  ip_sock_options(sk, &copy);
  if (copy.opt.optlen) ip_options_undo(&copy.opt);
  if (len > copy.opt.optlen) len = copy.opt.optlen;
  if (put_user(len, optlen)) return -EFAULT;
  return len && copy_to_user(optval, copy.data, static_cast<u32>(len)) ? -EFAULT : 0;
}

constexpr u8 ECN_BITS = 3;

// IP_UNICAST_IF: the device unicast sends leave by when nothing else
// names one; the index comes in network byte order.
int set_unicast_if(sock* sk, u32 optval, u32 optlen) {
  if (optlen != sizeof(u32)) return -EINVAL;
  u32 raw;
  if (get_user(raw, optval)) return -EFAULT;
  int ifindex = static_cast<int>(be32_to_cpu(raw));
  inet_sock* inet = inet_sk(sk);
  if (!ifindex) {
    inet->uc_index = 0;
    return 0;
  }
  if (!__dev_get_by_index(sock_net(sk), ifindex)) return -EADDRNOTAVAIL;
  if (sk->sk_bound_dev_if) return -EINVAL;
  inet->uc_index = ifindex;
  return 0;
}

// IP_PKTOPTIONS on a stream sock: the control messages the sock asked for,
// built from what it holds itself (a stream has no single packet to show),
// written into the caller's buffer; the length becomes the bytes used.
int ip_get_pktoptions(sock* sk, u32 optval, u32 optlen, int len) {
  if (sk->sk_type != SOCK_STREAM) return -ENOPROTOOPT;
  inet_sock* inet = inet_sk(sk);
  msghdr m{};
  m.msg_control_user = optval;
  m.msg_controllen = static_cast<u32>(len);
  lock_sock(sk);
  int err = 0;
  if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
    const u32 bound = inet_rcv_saddr(sk);
    const struct { s32 ifindex; u32 spec_dst, addr; } info = {inet->mc_index, bound, bound};
    err = put_cmsg(&m, SOL_IP, IP_PKTINFO, sizeof info, &info);
  }
  if (!err && (inet->cmsg_flags & IP_CMSG_TTL)) {
    int ttl = inet->mc_ttl;
    err = put_cmsg(&m, SOL_IP, IP_TTL, sizeof ttl, &ttl);
  }
  if (!err && (inet->cmsg_flags & IP_CMSG_TOS)) err = put_cmsg(&m, SOL_IP, IP_TOS, 1, &inet->rcv_tos);
  release_sock(sk);
  if (err) return err;
  len -= static_cast<int>(m.msg_controllen);
  return put_user(len, optlen) ? -EFAULT : 0;
}

}  // namespace

int ip_setsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level == SOL_SOCKET) return sock_setsockopt(sk->sk_socket, level, optname, optval, optlen);
  if (level != SOL_IP) return -ENOPROTOOPT;
  if (optname == IP_ADD_MEMBERSHIP || optname == IP_DROP_MEMBERSHIP) {
    if (sk->sk_type == SOCK_STREAM) return -EPROTO;
    return ip_mc_setsockopt(sk, optname, optval, optlen);
  }
  switch (optname) {
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP:
      return ip_mc_source_option(sk, optname, optval, optlen);
    case IP_MSFILTER:
      return ip_msfilter_set(sk, optval, optlen);
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP:
      return ip_mc_group_req(sk, optname, optval, optlen);
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
      return ip_mc_group_source_req(sk, optname, optval, optlen);
    case MCAST_MSFILTER:
      return ip_group_filter_set(sk, optval, optlen);
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
      if (!capable(CAP_NET_ADMIN)) return -EPERM;
      return xfrm_user_policy(sk, optname, optval, optlen);
    default:
      break;
  }
  inet_sock* inet = inet_sk(sk);
  if (optname == IP_OPTIONS) return ip_set_options(sk, optval, optlen);
  int val = 0;
  if (optlen >= sizeof(int)) {
    if (get_user(val, optval)) return -EFAULT;
  } else if (optlen >= 1) {
    u8 c;
    if (get_user(c, optval)) return -EFAULT;
    val = c;
  }
  // The list has its own lock, taken with bottom halves off.
  if (optname == IP_ROUTER_ALERT) return ip_ra_control(sk, val != 0, nullptr);
  lock_sock(sk);
  int err = 0;
  switch (optname) {
    case IP_TOS: {
      // The ECN bits of a stream belong to its congestion control.
      u8 tos = static_cast<u8>(val);
      if (sk->sk_type == SOCK_STREAM) tos = static_cast<u8>((tos & ~ECN_BITS) | (inet->tos & ECN_BITS));
      if (tos != inet->tos) {
        inet->tos = tos;
        sk->sk_priority = rt_tos2priority(tos);
        sk_dst_reset(sk);
      }
      break;
    }
    case IP_TTL:
      if (optlen < 1) err = -EINVAL;
      else if (val != -1 && (val < 1 || val > 255)) err = -EINVAL;
      else inet->uc_ttl = static_cast<s16>(val);
      break;
    case IP_HDRINCL:
      if (sk->sk_type != SOCK_RAW) err = -ENOPROTOOPT;
      else inet->hdrincl = val ? 1 : 0;
      break;
    case IP_MTU_DISCOVER:
      if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_PROBE) err = -EINVAL;
      else inet->pmtudisc = static_cast<u8>(val);
      break;
    case IP_RECVERR:
      inet->recv_errors = val ? 1 : 0;
      if (!val) skb_queue_purge(&sk->sk_error_queue);
      break;
    case IP_PKTINFO:
      if (val) inet->cmsg_flags |= IP_CMSG_PKTINFO;
      else inet->cmsg_flags &= ~IP_CMSG_PKTINFO;
      break;
    case IP_RECVTTL:
      if (val) inet->cmsg_flags |= IP_CMSG_TTL;
      else inet->cmsg_flags &= ~IP_CMSG_TTL;
      break;
    case IP_RECVTOS:
      if (val) inet->cmsg_flags |= IP_CMSG_TOS;
      else inet->cmsg_flags &= ~IP_CMSG_TOS;
      break;
    case IP_RECVOPTS:
      if (val) inet->cmsg_flags |= IP_CMSG_RECVOPTS;
      else inet->cmsg_flags &= ~IP_CMSG_RECVOPTS;
      break;
    case IP_RETOPTS:
      if (val) inet->cmsg_flags |= IP_CMSG_RETOPTS;
      else inet->cmsg_flags &= ~IP_CMSG_RETOPTS;
      break;
    case IP_FREEBIND:
      if (optlen < 1) err = -EINVAL;
      else inet->freebind = val ? 1 : 0;
      break;
    case IP_TRANSPARENT:
      // A transparent sock sends from and binds to addresses of other hosts.
      if (!capable(CAP_NET_RAW) && !capable(CAP_NET_ADMIN)) err = -EPERM;
      else if (optlen < 1) err = -EINVAL;
      else inet->transparent = val ? 1 : 0;
      break;
    case IP_MINTTL:
      if (optlen < 1 || val < 0 || val > 255) err = -EINVAL;
      else inet->min_ttl = static_cast<u8>(val);
      break;
    case IP_MULTICAST_TTL:
      if (val == -1) val = 1;
      if (val < 0 || val > 255) err = -EINVAL;
      else inet->mc_ttl = static_cast<u8>(val);
      break;
    case IP_MULTICAST_LOOP:
      if (optlen < 1) err = -EINVAL;
      else inet->mc_loop = val ? 1 : 0;
      break;
    case IP_MULTICAST_ALL:
      if (optlen < 1) err = -EINVAL;
      else inet->mc_all = val ? 1 : 0;
      break;
    case IP_MULTICAST_IF:
      if (sk->sk_type == SOCK_STREAM) err = -EINVAL;
      else err = set_multicast_if(sk, optval, optlen);
      break;
    case IP_UNICAST_IF:
      err = set_unicast_if(sk, optval, optlen);
      break;
    case IP_NODEFRAG:
      if (sk->sk_type != SOCK_RAW) err = -ENOPROTOOPT;
      else inet->nodefrag = val ? 1 : 0;
      break;
    default:
      err = -ENOPROTOOPT;
      break;
  }
  release_sock(sk);
  return err;
}

int ip_getsockopt(sock* sk, int level, int optname, u32 optval, u32 optlen) {
  if (level == SOL_SOCKET) return sock_getsockopt(sk->sk_socket, level, optname, optval, optlen);
  if (level != SOL_IP) return -EOPNOTSUPP;
  inet_sock* inet = inet_sk(sk);
  int len;
  if (get_user(len, optlen)) return -EFAULT;
  if (len < 0) return -EINVAL;
  if (optname == IP_MSFILTER) return ip_msfilter_get(sk, optval, optlen, len);
  if (optname == IP_OPTIONS) return ip_get_options(sk, optval, optlen, len);
  if (optname == MCAST_MSFILTER) return ip_group_filter_get(sk, optval, optlen, len);
  if (optname == IP_PKTOPTIONS) return ip_get_pktoptions(sk, optval, optlen, len);
  int val;
  switch (optname) {
    case IP_TOS: val = inet->tos; break;
    case IP_TTL: val = inet->uc_ttl < 0 ? sysctl_ip_default_ttl : inet->uc_ttl; break;
    case IP_HDRINCL: val = inet->hdrincl; break;
    case IP_MTU_DISCOVER: val = inet->pmtudisc; break;
    case IP_RECVERR: val = inet->recv_errors; break;
    case IP_PKTINFO: val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0; break;
    case IP_RECVTTL: val = (inet->cmsg_flags & IP_CMSG_TTL) != 0; break;
    case IP_RECVTOS: val = (inet->cmsg_flags & IP_CMSG_TOS) != 0; break;
    case IP_RECVOPTS: val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0; break;
    case IP_RETOPTS: val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0; break;
    case IP_FREEBIND: val = inet->freebind; break;
    case IP_TRANSPARENT: val = inet->transparent; break;
    case IP_MINTTL: val = inet->min_ttl; break;
    case IP_MULTICAST_TTL: val = inet->mc_ttl; break;
    case IP_MULTICAST_LOOP: val = inet->mc_loop; break;
    case IP_MULTICAST_ALL: val = inet->mc_all; break;
    case IP_NODEFRAG: val = inet->nodefrag; break;
    case IP_UNICAST_IF: val = static_cast<int>(cpu_to_be32(static_cast<u32>(inet->uc_index))); break;
    case IP_MTU: {
      dst_entry* dst = sk_dst_get(sk);
      if (!dst) return -ENOTCONN;
      val = static_cast<int>(dst_mtu(dst));
      dst_release(dst);
      break;
    }
    default:
      return -ENOPROTOOPT;
  }
  if (len < static_cast<int>(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
    u8 c = static_cast<u8>(val);
    len = 1;
    if (put_user(len, optlen) || copy_to_user(optval, &c, 1)) return -EFAULT;
    return 0;
  }
  if (len > static_cast<int>(sizeof(int))) len = sizeof(int);
  if (put_user(len, optlen) || copy_to_user(optval, &val, static_cast<u32>(len))) return -EFAULT;
  return 0;
}

// Queues the error with the quoted packet's payload (from payload on, when
// given) as its data; the reader learns the quoted destination from it.
void ip_icmp_error(sock* sk, sk_buff* skb, int err, u16 port, u32 info, u8* payload) {
  sk_buff* e = skb_clone(skb, GFP_ATOMIC);
  if (!e) return;
  auto* serr = reinterpret_cast<sock_exterr_skb*>(e->cb);
  const icmphdr* ih = icmp_hdr(skb);
  serr->ee = sock_extended_err{static_cast<u32>(err), SO_EE_ORIGIN_ICMP, ih->type, ih->code, 0, info, 0};
  // The quoted header's destination, from the start of the outer header.
  serr->addr_offset = static_cast<u16>(skb->data - skb_network_header(skb) + 16);
  serr->port = port;
  if (payload && payload >= e->data && payload <= e->data + e->len) __skb_pull(e, static_cast<u32>(payload - e->data));
  if (sock_queue_err_skb(sk, e)) kfree_skb(e);
}

void ip_local_error(sock* sk, int err, u32 daddr, u16 port, u32 info) {
  if (!inet_sk(sk)->recv_errors) return;
  sk_buff* skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
  if (!skb) return;
  skb_reset_network_header(skb);
  auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
  memset(iph, 0, sizeof *iph);
  iph->daddr = daddr;
  auto* serr = reinterpret_cast<sock_exterr_skb*>(skb->cb);
  serr->ee = sock_extended_err{static_cast<u32>(err), SO_EE_ORIGIN_LOCAL, 0, 0, 0, info, 0};
  serr->addr_offset = static_cast<u16>(offsetof(iphdr, daddr));
  serr->port = port;
  // The entry carries no data: only the header with the destination.
  __skb_pull(skb, sizeof(iphdr));
  skb_reset_transport_header(skb);
  if (sock_queue_err_skb(sk, skb)) kfree_skb(skb);
}

int ip_recv_error(sock* sk, msghdr* m, int len, int* addr_len) {
  sk_buff* skb = skb_dequeue(&sk->sk_error_queue);
  if (!skb) return -EAGAIN;
  auto* serr = reinterpret_cast<sock_exterr_skb*>(skb->cb);
  int copied = static_cast<int>(skb->len);
  if (copied > len) {
    m->msg_flags |= MSG_TRUNC;
    copied = len;
  }
  int err = skb_copy_datagram_iovec(skb, 0, m->msg_iov, copied);
  if (!err && m->msg_name) {
    auto* sin = static_cast<sockaddr_in*>(m->msg_name);
    *sin = sockaddr_in{};
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, skb_network_header(skb) + serr->addr_offset, 4);
    sin->sin_port = serr->port;
    *addr_len = sizeof(*sin);
  }
  if (!err) {
    struct {
      sock_extended_err ee;
      sockaddr_in offender;
    } errhdr{};
    errhdr.ee = serr->ee;
    // Only an ICMP report has a sender to name; a local one leaves it blank.
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
      errhdr.offender.sin_family = AF_INET;
      errhdr.offender.sin_addr = ip_hdr(skb)->saddr;
    }
    put_cmsg(m, SOL_IP, IP_RECVERR, sizeof(errhdr), &errhdr);
    m->msg_flags |= MSG_ERRQUEUE;
    err = copied;
  }
  kfree_skb(skb);
  return err;
}

namespace {

// The options a reply to skb would carry, as a program gives them back
// to IP_OPTIONS (a source route's first hop in front); when they cannot be
// built the caller learns of it by the control-truncated flag.
void put_reply_options(msghdr* m, sk_buff* skb) {
  ip_options_rcu reply{};
  if (ip_options_echo(&reply.opt, skb)) {
    m->msg_flags |= MSG_CTRUNC;
    return;
  }
  ip_options_undo(&reply.opt);
  put_cmsg(m, SOL_IP, IP_RETOPTS, reply.opt.optlen, reply.data);
}

}  // namespace

void ipv4_pktinfo_prepare(sk_buff* skb) {
  in_pktinfo_cb* info = PKTINFO_SKB_CB(skb);
  const ipv4_route* rt = skb_rtable(skb);
  // An input route names no interface of its own: the receiving device's.
  info->ifindex = rt ? (rt->rt_iif ? rt->rt_iif : skb->skb_iif) : 0;
  info->spec_dst = rt ? fib_compute_spec_dst(skb) : 0;
}

void ip_cmsg_recv(msghdr* m, sk_buff* skb) {
  inet_sock* inet = inet_sk(skb->sk);
  if (!inet) return;
  if (inet->cmsg_flags & IP_CMSG_PKTINFO) {
    const in_pktinfo_cb* pi = PKTINFO_SKB_CB(skb);
    const struct { s32 ifindex; u32 spec_dst, addr; } info = {pi->ifindex, pi->spec_dst, ip_hdr(skb)->daddr};
    put_cmsg(m, SOL_IP, IP_PKTINFO, sizeof info, &info);
  }
  if (inet->cmsg_flags & IP_CMSG_TTL) {
    int ttl = ip_hdr(skb)->ttl;
    put_cmsg(m, SOL_IP, IP_TTL, sizeof ttl, &ttl);
  }
  if (inet->cmsg_flags & IP_CMSG_TOS) put_cmsg(m, SOL_IP, IP_TOS, 1, &ip_hdr(skb)->tos);
  const u8 optlen = IPCB(skb)->opt.optlen;
  if ((inet->cmsg_flags & IP_CMSG_RECVOPTS) && optlen)
    put_cmsg(m, SOL_IP, IP_RECVOPTS, optlen, skb_network_header(skb) + sizeof(iphdr));
  if ((inet->cmsg_flags & IP_CMSG_RETOPTS) && optlen) put_reply_options(m, skb);
}

}  // namespace zelvo

namespace zelvo {

namespace {

// The packet-info control message of a send: the output interface and the
// source address to use.
struct cmsg_pktinfo {
  s32 ifindex;
  u32 spec_dst;
  u32 addr;
};

int ip_cmsg_send_one(net* n, const cmsghdr* c, const u8* payload, ip_send_params* ipc) {
  u32 len = c->cmsg_len - static_cast<u32>(sizeof(cmsghdr));
  switch (c->cmsg_type) {
    case IP_RETOPTS:
      if (len > IP_OPTIONS_MAX) len = IP_OPTIONS_MAX;
      return ip_options_get(n, &ipc->opt, payload, static_cast<int>(len));
    case IP_PKTINFO: {
      if (c->cmsg_len != CMSG_LEN(sizeof(cmsg_pktinfo))) return -EINVAL;
      cmsg_pktinfo info;
      memcpy(&info, payload, sizeof info);
      ipc->oif = info.ifindex;
      ipc->addr = info.spec_dst;
      return 0;
    }
    default:
      return -EINVAL;
  }
}

}  // namespace

int ip_cmsg_send(net* n, msghdr* m, ip_send_params* ipc) {
  const auto* ctl = static_cast<const u8*>(m->msg_control);
  u32 total = ctl ? m->msg_controllen : 0;
  for (u32 at = 0; at + sizeof(cmsghdr) <= total;) {
    cmsghdr c;
    memcpy(&c, ctl + at, sizeof c);
    if (c.cmsg_len < sizeof(cmsghdr) || c.cmsg_len > total - at) return -EINVAL;
    if (c.cmsg_level == SOL_IP) {
      if (int err = ip_cmsg_send_one(n, &c, ctl + at + sizeof(cmsghdr), ipc)) return err;
    }
    at += CMSG_ALIGN(c.cmsg_len);
  }
  return 0;
}

int ip_send_options(sock* sk, msghdr* m, ip_send_params* ipc, ip_options_rcu* sock_opt, bool* own_opt) {
  *own_opt = false;
  if (m->msg_controllen) {
    int err = ip_cmsg_send(sock_net(sk), m, ipc);
    if (err) {
      kfree(ipc->opt);
      ipc->opt = nullptr;
      return err;
    }
    *own_opt = ipc->opt != nullptr;
  }
  if (!ipc->opt) {
    ip_sock_options(sk, sock_opt);
    if (sock_opt->opt.optlen) ipc->opt = sock_opt;
  }
  return 0;
}

}  // namespace zelvo
