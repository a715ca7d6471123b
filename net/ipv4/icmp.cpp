// ICMP: answering echo and timestamp requests, handing echo replies to ping sockets and
// errors to the transport that sent the quoted packet, and sending errors
// about received packets.
#include <zelvo/errno.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inetpeer.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

u32 icmp_statistics[ICMP_MIB_MAX];
u32 icmp_msg_in[256];
u32 icmp_msg_out[256];
int sysctl_icmp_echo_ignore_all;
int sysctl_icmp_echo_ignore_broadcasts = 1;
int sysctl_icmp_ratelimit = 1000;
int sysctl_icmp_ratemask = 0x1818;

const icmp_err_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0},
    {EOPNOTSUPP, 0},  {ENETUNREACH, 1},  {EHOSTDOWN, 1},   {64 /* ENONET */, 1},      {ENETUNREACH, 1},
    {EHOSTUNREACH, 1}, {ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
    {EHOSTUNREACH, 1},
};

namespace {

// The largest error message: the quoted packet is cut so that the whole
// reply fits in 576 bytes.
constexpr u32 ICMP_ERR_MAX = 576;

bool icmp_is_error(u8 type) {
  return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
         type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB;
}

struct icmp_copy {
  const u8* data;
  u32 len;
};

int copy_plain(void* from, u8* to, int offset, int len, u32*) {
  auto* c = static_cast<icmp_copy*>(from);
  memcpy(to, c->data + offset, static_cast<size_t>(len));
  return 0;
}

void icmp_fill_check(sk_buff* skb, const ip_datagram*, void*) {
  icmphdr* ih = icmp_hdr(skb);
  ih->checksum = 0;
  ih->checksum = csum_fold(csum_partial(ih, static_cast<int>(skb->tail - skb_transport_header(skb)), 0));
}

// Sends an ICMP message of header ih and payload to daddr from saddr (0:
// chosen by routing), unless the destination's rate limit refuses it.
void icmp_push_reply(net* n, const icmphdr* ih, const u8* payload, u32 len, u32 daddr, u32 saddr, u8 tos) {
  flow_key fl4;
  flowi4_init_output(&fl4, 0, 0, tos & IPTOS_RT_MASK, RT_SCOPE_UNIVERSE, IPPROTO_ICMP, 0, daddr, saddr, 0, 0);
  ipv4_route* rt = ip_route_output_key(n, &fl4);
  if (IS_ERR(rt)) return;
  if (!icmpv4_xrlim_allow(n, rt, &fl4, ih->type, ih->code)) {
    ip_rt_put(rt);
    return;
  }
  ip_datagram d{.sk = nullptr, .rt = rt, .saddr = fl4.saddr, .daddr = fl4.daddr, .protocol = IPPROTO_ICMP,
                .tos = tos, .ttl = sysctl_ip_default_ttl, .df = false};
  icmp_copy c{payload, len};
  // Output errors are messages that could not be built or sent, not the
  // error messages sent.
  if (!ip_send_datagram(&d, ih, sizeof(icmphdr), copy_plain, &c, static_cast<int>(len), icmp_fill_check, nullptr)) {
    icmp_stats_inc(ICMP_MIB_OUTMSGS);
    icmp_out_count(n, ih->type);
  } else {
    icmp_stats_inc(ICMP_MIB_OUTERRORS);
  }
  ip_rt_put(rt);
}

void icmp_echo(sk_buff* skb) {
  if (sysctl_icmp_echo_ignore_all) return;
  icmphdr reply = *icmp_hdr(skb);
  reply.type = ICMP_ECHOREPLY;
  reply.checksum = 0;
  const iphdr* iph = ip_hdr(skb);
  icmp_push_reply(dev_net(skb_dst(skb)->dev), &reply, skb->data, skb->len, iph->saddr,
                  skb_rtable(skb)->rt_flags & RTCF_BROADCAST ? 0 : iph->daddr, iph->tos);
}

// A timestamp request: the reply carries the sender's originate time and
// the time of day, in milliseconds since midnight UT, as both the receive
// and the transmit time.
void icmp_timestamp(sk_buff* skb) {
  u32 times[3];
  if (skb_copy_bits(skb, 0, &times[0], 4)) {
    icmp_stats_inc(ICMP_MIB_INERRORS);
    return;
  }
  timespec now;
  getnstimeofday(&now);
  const u32 ms = static_cast<u32>(now.tv_sec % 86400) * 1000u + static_cast<u32>(now.tv_nsec / 1000000);
  times[1] = times[2] = cpu_to_be32(ms);
  icmphdr reply = *icmp_hdr(skb);
  reply.type = ICMP_TIMESTAMPREPLY;
  reply.code = 0;
  reply.checksum = 0;
  const iphdr* iph = ip_hdr(skb);
  icmp_push_reply(dev_net(skb_dst(skb)->dev), &reply, reinterpret_cast<const u8*>(times), sizeof times, iph->saddr,
                  skb_rtable(skb)->rt_flags & RTCF_BROADCAST ? 0 : iph->daddr, iph->tos);
}

// An error about a packet we sent: the transport that sent it gets to see it.
void icmp_unreach(sk_buff* skb) {
  const icmphdr* ih = icmp_hdr(skb);
  if (skb->len < sizeof(iphdr)) {
    icmp_stats_inc(ICMP_MIB_INERRORS);
    return;
  }
  const iphdr* quoted = reinterpret_cast<const iphdr*>(skb->data);
  if (quoted->ihl() < 5 || skb->len < quoted->ihl() * 4u + 8) {
    icmp_stats_inc(ICMP_MIB_INERRORS);
    return;
  }
  u32 info = 0;
  if (ih->type == ICMP_DEST_UNREACH) {
    if (ih->code > NR_ICMP_UNREACH) return;
    // A next-hop MTU of 0 tells nothing; with path-MTU discovery off the
    // transports are told no MTU at all.
    if (ih->code == ICMP_FRAG_NEEDED && !sysctl_ip_no_pmtu_disc) {
      info = be16_to_cpu(ih->un.frag.mtu);
      if (!info) return;
    } else if (ih->code == ICMP_FRAG_NEEDED && net_msg_warn && net_ratelimit()) {
      const u32 daddr = quoted->daddr;
      printk(KERN_INFO "icmp: %pI4: fragmentation needed and DF set\n", &daddr);
    } else if (ih->code == ICMP_SR_FAILED && net_msg_warn && net_ratelimit()) {
      const u32 daddr = quoted->daddr;
      printk(KERN_INFO "icmp: %pI4: Source Route Failed\n", &daddr);
    }
  } else if (ih->type == ICMP_REDIRECT) {
    info = be32_to_cpu(ih->un.gateway);
  } else if (ih->type == ICMP_PARAMETERPROB) {
    info = be32_to_cpu(ih->un.gateway) >> 24;
  }
  int protocol = quoted->protocol;
  raw_icmp_error(skb, protocol, info);
  const inet_protocol* ipprot = __atomic_load_n(&inet_protos[protocol], __ATOMIC_ACQUIRE);
  if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, info);
}

}  // namespace

bool icmpv4_xrlim_allow(net* n, ipv4_route* rt, const flow_key* fl4, int type, int code) {
  // Unknown types, path-MTU signals (losing one stalls a connection) and
  // local traffic pass freely; only the types in the mask cost tokens.
  if (type > NR_ICMP_TYPES) return true;
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) return true;
  if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK)) return true;
  const int mask = __atomic_load_n(&sysctl_icmp_ratemask, __ATOMIC_RELAXED);
  if (!((1 << type) & mask)) return true;
  inet_peer* peer = inet_getpeer_v4(net_ipv4_peers(n), fl4->daddr, 1);
  bool rc = inet_peer_xrlim_allow(peer, __atomic_load_n(&sysctl_icmp_ratelimit, __ATOMIC_RELAXED));
  if (peer) inet_putpeer(peer);
  return rc;
}

void icmp_out_count(net*, u8 type) { __atomic_add_fetch(&icmp_msg_out[type], 1, __ATOMIC_RELAXED); }

int icmp_rcv(sk_buff* skb) {
  icmp_stats_inc(ICMP_MIB_INMSGS);
  if (skb->len < sizeof(icmphdr) || csum_fold(csum_partial(skb->data, static_cast<int>(skb->len), 0))) {
    icmp_stats_inc(ICMP_MIB_CSUMERRORS);
    icmp_stats_inc(ICMP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
  }
  const icmphdr* ih = icmp_hdr(skb);
  u8 type = ih->type;
  __atomic_add_fetch(&icmp_msg_in[type], 1, __ATOMIC_RELAXED);
  __skb_pull(skb, sizeof(icmphdr));
  ipv4_route* rt = skb_rtable(skb);
  if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
    // Only echo and timestamp requests are answered when sent to a group,
    // and not while that is switched off; anything else is an error.
    if ((type == ICMP_ECHO || type == ICMP_TIMESTAMP) && sysctl_icmp_echo_ignore_broadcasts) goto error;
    if (type != ICMP_ECHO && type != ICMP_TIMESTAMP && type != ICMP_ADDRESS && type != ICMP_ADDRESSREPLY) goto error;
  }
  switch (type) {
    case ICMP_ECHO:
      icmp_echo(skb);
      break;
    case ICMP_ECHOREPLY:
      ping_rcv(skb);
      break;
    case ICMP_TIMESTAMP:
      icmp_timestamp(skb);
      break;
    default:
      if (icmp_is_error(type)) icmp_unreach(skb);
      else if (type > NR_ICMP_TYPES) icmp_stats_inc(ICMP_MIB_INERRORS);
      break;
  }
  consume_skb(skb);
  return 0;
error:
  icmp_stats_inc(ICMP_MIB_INERRORS);
  kfree_skb(skb);
  return 0;
}

void icmp_err(sk_buff* skb, u32 info) {
  // Errors quoting our own ICMP messages concern ping sockets only.
  const iphdr* quoted = reinterpret_cast<const iphdr*>(skb->data);
  const u8* inner = skb->data + quoted->ihl() * 4;
  if (inner[0] == ICMP_ECHO && inner[1] == 0) {
    ping_err(skb, info);
    return;
  }
  // About an echo reply of ours: the route to the quoted host learns.
  if (inner[0] != ICMP_ECHOREPLY) return;
  const u8 type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
    ipv4_update_pmtu(skb, dev_net(skb->dev), info, 0, 0, IPPROTO_ICMP, 0);
  else if (type == ICMP_REDIRECT)
    ipv4_redirect(skb, dev_net(skb->dev), 0, 0, IPPROTO_ICMP, 0);
}

void icmp_send(sk_buff* skb_in, int type, int code, u32 info) {
  ipv4_route* rt = skb_rtable(skb_in);
  if (!rt) return;
  const iphdr* iph = ip_hdr(skb_in);
  u8* nh = skb_network_header(skb_in);
  if (nh < skb_in->head || nh + sizeof(iphdr) > skb_in->tail) return;
  if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) return;
  if (skb_in->pkt_type != PACKET_HOST) return;
  // Never about a fragment other than the first, nor about an ICMP error.
  if (iph->frag_off & cpu_to_be16(IP_OFFSET)) return;
  if (iph->protocol == IPPROTO_ICMP) {
    const u8* inner = nh + iph->ihl() * 4;
    if (inner + 1 > skb_in->tail) return;
    if (*inner > NR_ICMP_TYPES || icmp_is_error(*inner)) return;
  }
  icmphdr ih{};
  ih.type = static_cast<u8>(type);
  ih.code = static_cast<u8>(code);
  ih.un.gateway = cpu_to_be32(info);
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
    ih.un.gateway = 0;
    ih.un.frag.mtu = cpu_to_be16(static_cast<u16>(info));
  } else if (type == ICMP_PARAMETERPROB) {
    ih.un.gateway = cpu_to_be32(info << 24);
  }
  u32 room = ICMP_ERR_MAX - sizeof(iphdr) - sizeof(icmphdr);
  u32 len = static_cast<u32>(skb_in->tail - nh);
  if (len > room) len = room;
  u32 saddr = iph->daddr;
  if (!(rt->rt_flags & RTCF_LOCAL)) saddr = 0;
  net_device* dev = rt->dst.dev;
  icmp_push_reply(dev_net(dev), &ih, nh, len, iph->saddr, saddr, (iph->tos & 0x1E) | 0xC0);
}

int icmp_init() { return 0; }

}  // namespace zelvo
