// IPv4 options on the way out: writing a record into an outgoing header,
// the options a reply to a received packet carries, cutting options for
// fragments, and taking back the per-hop changes of a reply's record.
// Records built here keep their option bytes right behind them.
#include <zelvo/errno.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/string.h>

namespace zelvo {

namespace {

constexpr u8 IPOPT_COPIED = 0x80;

// Copies the option at sptr + offset (offsets from the header start) into
// the reply being built; its offset in the reply.
u8 echo_copy(ip_options* dopt, u8*& dptr, const u8* sptr, u8 offset) {
  u8 optlen = sptr[offset + 1];
  memcpy(dptr, sptr + offset, optlen);
  u8 at = static_cast<u8>(dopt->optlen + sizeof(iphdr));
  dptr += optlen;
  dopt->optlen = static_cast<u8>(dopt->optlen + optlen);
  return at;
}

// The time-stamp slots of the reply: an address and a time when the
// received option still had room (flag 3 only when the next listed
// address is not this host's).
int echo_timestamp(ip_options* dopt, const ip_options* sopt, u8* dptr, net* n) {
  u8 optlen = dptr[1], soffset = dptr[2];
  if (soffset > optlen) return 0;
  if (sopt->ts_needaddr) {
    if (soffset + 3 > optlen) return -EINVAL;
    dopt->ts_needaddr = 1;
    soffset = static_cast<u8>(soffset + 4);
  }
  if (sopt->ts_needtime) {
    if (soffset + 3 > optlen) return -EINVAL;
    if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
      dopt->ts_needtime = 1;
      soffset = static_cast<u8>(soffset + 4);
    } else if (soffset + 7 <= optlen) {
      u32 addr;
      memcpy(&addr, &dptr[soffset - 1], 4);
      if (inet_addr_type(n, addr) != RTN_UNICAST) {
        dopt->ts_needtime = 1;
        soffset = static_cast<u8>(soffset + 8);
      }
    }
  }
  dptr[2] = soffset;
  return 0;
}

// The reply's source route: the hops already passed, in reverse order,
// the last one passed as the first hop, and one free slot at the end for
// the final destination. The sender's own address is left out.
void echo_source_route(ip_options* dopt, const ip_options* sopt, u8*& dptr, const u8* sptr, u32 saddr) {
  const u8* start = sptr + sopt->srr;
  int optlen = start[1];
  int soffset = start[2];
  int doffset = 0;
  u32 faddr = 0;
  if (soffset > optlen) soffset = optlen + 1;
  soffset -= 4;
  if (soffset > 3) {
    memcpy(&faddr, &start[soffset - 1], 4);
    for (soffset -= 4, doffset = 4; soffset > 3; soffset -= 4, doffset += 4)
      memcpy(&dptr[doffset - 1], &start[soffset - 1], 4);
    if (!memcmp(&saddr, &start[soffset + 3], 4)) doffset -= 4;
  }
  if (doffset <= 3) return;
  dopt->faddr = faddr;
  dptr[0] = start[0];
  dptr[1] = static_cast<u8>(doffset + 3);
  dptr[2] = 4;
  dptr += doffset + 3;
  dopt->srr = static_cast<u8>(dopt->optlen + sizeof(iphdr));
  dopt->optlen = static_cast<u8>(dopt->optlen + doffset + 3);
  dopt->is_strictroute = sopt->is_strictroute;
}

}  // namespace

void ip_options_build(sk_buff* skb, const ip_options* opt, u32 daddr, ipv4_route* rt, bool is_frag) {
  u8* iph = skb_network_header(skb);
  ip_options* dopt = &IPCB(skb)->opt;
  memcpy(dopt, opt, sizeof *dopt);
  memcpy(iph + sizeof(iphdr), ip_options_data(const_cast<ip_options*>(opt)), opt->optlen);
  if (dopt->srr) memcpy(iph + dopt->srr + iph[dopt->srr + 1] - 4, &daddr, 4);
  if (!is_frag) {
    if (dopt->rr_needaddr) ip_rt_get_source(iph + dopt->rr + iph[dopt->rr + 2] - 5, skb, rt);
    if (dopt->ts_needaddr) ip_rt_get_source(iph + dopt->ts + iph[dopt->ts + 2] - 9, skb, rt);
    if (dopt->ts_needtime) {
      u32 now = inet_current_timestamp();
      memcpy(iph + dopt->ts + iph[dopt->ts + 2] - 5, &now, 4);
    }
    return;
  }
  if (dopt->rr) {
    memset(iph + dopt->rr, IPOPT_NOOP, iph[dopt->rr + 1]);
    dopt->rr = 0;
    dopt->rr_needaddr = 0;
  }
  if (dopt->ts) {
    memset(iph + dopt->ts, IPOPT_NOOP, iph[dopt->ts + 1]);
    dopt->ts = 0;
    dopt->ts_needaddr = dopt->ts_needtime = 0;
  }
}

// The received packet's bytes are only read: the reply's free source-route
// slot gets the final destination when the reply is built.
int ip_options_echo(ip_options* dopt, sk_buff* skb) {
  memset(dopt, 0, sizeof *dopt);
  u8* dptr = ip_options_data(dopt);
  memset(dptr, 0, IP_OPTIONS_MAX);
  const ip_options* sopt = &IPCB(skb)->opt;
  if (!sopt->optlen) return 0;
  const u8* sptr = skb_network_header(skb);
  if (sopt->rr) {
    u8* ropt = dptr;
    dopt->rr = echo_copy(dopt, dptr, sptr, sopt->rr);
    u8 optlen = ropt[1], soffset = ropt[2];
    if (sopt->rr_needaddr && soffset <= optlen) {
      if (soffset + 3 > optlen) return -EINVAL;
      ropt[2] = static_cast<u8>(soffset + 4);
      dopt->rr_needaddr = 1;
    }
  }
  if (sopt->ts) {
    u8* topt = dptr;
    dopt->ts = echo_copy(dopt, dptr, sptr, sopt->ts);
    net* n = skb->dev ? dev_net(skb->dev) : &init_net;
    if (int err = echo_timestamp(dopt, sopt, topt, n)) return err;
  }
  if (sopt->srr) echo_source_route(dopt, sopt, dptr, sptr, ip_hdr(skb)->saddr);
  if (sopt->cipso) dopt->cipso = echo_copy(dopt, dptr, sptr, sopt->cipso);
  while (dopt->optlen & 3) {
    *dptr++ = IPOPT_END;
    dopt->optlen++;
  }
  return 0;
}

void ip_options_fragment(sk_buff* skb) {
  u8* optptr = skb_network_header(skb) + sizeof(iphdr);
  ip_options* opt = &IPCB(skb)->opt;
  int l = opt->optlen;
  // End of list ends the walk like the end of the bytes: the record-route
  // and time-stamp offsets must not point at what is now no-operation.
  while (l > 0) {
    if (*optptr == IPOPT_END) break;
    if (*optptr == IPOPT_NOOP) {
      l--;
      optptr++;
      continue;
    }
    if (l < 2) return;
    int optlen = optptr[1];
    if (optlen < 2 || optlen > l) return;
    if (!(*optptr & IPOPT_COPIED)) memset(optptr, IPOPT_NOOP, static_cast<size_t>(optlen));
    l -= optlen;
    optptr += optlen;
  }
  opt->ts = 0;
  opt->rr = 0;
  opt->rr_needaddr = 0;
  opt->ts_needaddr = 0;
  opt->ts_needtime = 0;
}

void ip_options_undo(ip_options* opt) {
  u8* data = ip_options_data(opt) - sizeof(iphdr);
  if (opt->srr) {
    u8* optptr = data + opt->srr;
    memmove(optptr + 7, optptr + 3, static_cast<size_t>(optptr[1] - 7));
    memcpy(optptr + 3, &opt->faddr, 4);
  }
  if (opt->rr_needaddr) {
    u8* optptr = data + opt->rr;
    optptr[2] = static_cast<u8>(optptr[2] - 4);
    memset(&optptr[optptr[2] - 1], 0, 4);
  }
  if (opt->ts) {
    u8* optptr = data + opt->ts;
    if (opt->ts_needtime) {
      optptr[2] = static_cast<u8>(optptr[2] - 4);
      memset(&optptr[optptr[2] - 1], 0, 4);
      if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC) optptr[2] = static_cast<u8>(optptr[2] - 4);
    }
    if (opt->ts_needaddr) {
      optptr[2] = static_cast<u8>(optptr[2] - 4);
      memset(&optptr[optptr[2] - 1], 0, 4);
    }
  }
}

}  // namespace zelvo
