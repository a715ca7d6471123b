// IPv4 options of received packets and of users: parsing and checking
// them, recording where each is, and filling the record-route and
// time-stamp slots that ask for this host's address or the time. A
// malformed option earns a packet's sender a parameter problem pointing at
// the offending byte, and a user EINVAL.
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <asm/uaccess.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/inet_device.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net_util.h>
#include <zelvo/netdevice.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

namespace zelvo {

u32 inet_current_timestamp() {
  u32 secs = get_seconds() % 86400;
  return cpu_to_be32(secs * 1000);
}

namespace {

void put_be32(u8* p, u32 v_net) { memcpy(p, &v_net, 4); }

// CIPSO: a domain of interpretation and tags, each with a length byte. A
// tag whose length runs past the option is the problem, and so is a tag of
// length 0, which would never move the walk on; a lone type byte at the
// end, with no length byte, is a problem at that byte.
int cipso_validate(const u8* opt, int optlen) {
  if (optlen < 8) return 1;
  if (!opt[2] && !opt[3] && !opt[4] && !opt[5]) return 2;
  int pos = 6;
  while (pos < optlen) {
    if (pos + 1 >= optlen) return pos;
    int tag_len = opt[pos + 1];
    if (tag_len == 0 || tag_len > optlen - pos) return pos + 1;
    pos += tag_len;
  }
  return 0;
}

}  // namespace

// With a packet the options follow its IP header; without one they are a
// user's, behind opt, and user rules apply: source routes start at their
// first address (which becomes the first hop), nothing is filled in, and
// options beyond the common ones need CAP_NET_RAW.
int ip_options_compile(net* n, ip_options* opt, sk_buff* skb) {
  const bool from_user = !skb;
  u8* iph = from_user ? ip_options_data(opt) - sizeof(iphdr) : skb_network_header(skb);
  ipv4_route* routed = from_user ? nullptr : skb_rtable(skb);
  u8* optptr = iph + sizeof(iphdr);
  int l = opt->optlen;
  u8* pp_ptr = nullptr;
  u32 spec = 0;
  bool have_spec = false;
  auto host_addr = [&]() {
    if (!have_spec) {
      spec = fib_compute_spec_dst(skb);
      have_spec = true;
    }
    return spec;
  };

  for (; l > 0;) {
    u8 type = *optptr;
    if (type == IPOPT_END) {
      for (optptr++, l--; l > 0; optptr++, l--) {
        if (*optptr) {
          *optptr = 0;
          opt->is_changed = 1;
        }
      }
      break;
    }
    if (type == IPOPT_NOOP) {
      l--;
      optptr++;
      continue;
    }
    if (l < 2) {
      pp_ptr = optptr;
      goto error;
    }
    int optlen = optptr[1];
    if (optlen < 2 || optlen > l) {
      pp_ptr = optptr;
      goto error;
    }
    switch (type) {
      case IPOPT_SSRR:
      case IPOPT_LSRR:
        if (optlen < 3) {
          pp_ptr = optptr + 1;
          goto error;
        }
        if (optptr[2] < 4) {
          pp_ptr = optptr + 2;
          goto error;
        }
        if (opt->srr) {
          pp_ptr = optptr;
          goto error;
        }
        if (from_user) {
          if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) return -EINVAL;
          memcpy(&opt->faddr, &optptr[3], 4);
          if (optlen > 7) memmove(&optptr[3], &optptr[7], static_cast<size_t>(optlen - 7));
        }
        opt->is_strictroute = type == IPOPT_SSRR;
        opt->srr = static_cast<u8>(optptr - iph);
        break;
      case IPOPT_RR:
        if (opt->rr) {
          pp_ptr = optptr;
          goto error;
        }
        if (optlen < 3) {
          pp_ptr = optptr + 1;
          goto error;
        }
        if (optptr[2] < 4) {
          pp_ptr = optptr + 2;
          goto error;
        }
        if (optptr[2] <= optlen) {
          if (optptr[2] + 3 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          if (routed) {
            put_be32(&optptr[optptr[2] - 1], host_addr());
            opt->is_changed = 1;
          }
          optptr[2] += 4;
          opt->rr_needaddr = 1;
        }
        opt->rr = static_cast<u8>(optptr - iph);
        break;
      case IPOPT_TIMESTAMP: {
        if (opt->ts) {
          pp_ptr = optptr;
          goto error;
        }
        if (optlen < 4) {
          pp_ptr = optptr + 1;
          goto error;
        }
        if (optptr[2] < 5) {
          pp_ptr = optptr + 2;
          goto error;
        }
        if (optptr[2] <= optlen) {
          u8* slot = nullptr;
          if (optptr[2] + 3 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          switch (optptr[3] & 0xF) {
            case IPOPT_TS_TSONLY:
              if (!from_user) slot = &optptr[optptr[2] - 1];
              opt->ts_needtime = 1;
              optptr[2] += 4;
              break;
            case IPOPT_TS_TSANDADDR:
              if (optptr[2] + 7 > optlen) {
                pp_ptr = optptr + 2;
                goto error;
              }
              if (routed) {
                put_be32(&optptr[optptr[2] - 1], host_addr());
                slot = &optptr[optptr[2] + 3];
              }
              opt->ts_needaddr = opt->ts_needtime = 1;
              optptr[2] += 8;
              break;
            case IPOPT_TS_PRESPEC: {
              if (optptr[2] + 7 > optlen) {
                pp_ptr = optptr + 2;
                goto error;
              }
              u32 addr;
              memcpy(&addr, &optptr[optptr[2] - 1], 4);
              if (inet_addr_type(n, addr) == RTN_UNICAST) break;
              if (!from_user) slot = &optptr[optptr[2] + 3];
              opt->ts_needtime = 1;
              optptr[2] += 8;
              break;
            }
            default:
              if (from_user && !capable(CAP_NET_RAW)) {
                pp_ptr = optptr + 3;
                goto error;
              }
              break;
          }
          if (slot) {
            put_be32(slot, inet_current_timestamp());
            opt->is_changed = 1;
          }
        } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
          u32 overflow = optptr[3] >> 4;
          if (overflow == 15) {
            pp_ptr = optptr + 3;
            goto error;
          }
          if (!from_user) {
            optptr[3] = static_cast<u8>((optptr[3] & 0xF) | ((overflow + 1) << 4));
            opt->is_changed = 1;
          }
        }
        opt->ts = static_cast<u8>(optptr - iph);
        break;
      }
      case IPOPT_RA:
        if (optlen < 4) {
          pp_ptr = optptr + 1;
          goto error;
        }
        if (optptr[2] == 0 && optptr[3] == 0) opt->router_alert = static_cast<u8>(optptr - iph);
        break;
      case IPOPT_CIPSO: {
        if (opt->cipso || (from_user && !capable(CAP_NET_RAW))) {
          pp_ptr = optptr;
          goto error;
        }
        opt->cipso = static_cast<u8>(optptr - iph);
        int bad = cipso_validate(optptr, optlen);
        if (bad) {
          pp_ptr = optptr + bad;
          goto error;
        }
        break;
      }
      default:
        if (from_user && !capable(CAP_NET_RAW)) {
          pp_ptr = optptr;
          goto error;
        }
        break;
    }
    l -= optlen;
    optptr += optlen;
  }
  return 0;

error:
  if (skb) icmp_send(skb, ICMP_PARAMETERPROB, 0, static_cast<u32>(pp_ptr - iph));
  return -EINVAL;
}

namespace {

// Every record has room for the longest options.
ip_options_rcu* ip_options_get_alloc() {
  return static_cast<ip_options_rcu*>(kzalloc(sizeof(ip_options_rcu), GFP_KERNEL));
}

// Pads the copied bytes with end-of-list to a multiple of 4, compiles them
// and puts the record in place of the old one.
int ip_options_get_finish(net* n, ip_options_rcu** optp, ip_options_rcu* o, int optlen) {
  while (optlen & 3) o->data[optlen++] = IPOPT_END;
  o->opt.optlen = static_cast<u8>(optlen);
  if (optlen && ip_options_compile(n, &o->opt, nullptr)) {
    kfree(o);
    return -EINVAL;
  }
  kfree(*optp);
  *optp = o;
  return 0;
}

}  // namespace

int ip_options_get(net* n, ip_options_rcu** optp, const u8* data, int optlen) {
  if (optlen < 0 || optlen > IP_OPTIONS_MAX) return -EINVAL;
  ip_options_rcu* o = ip_options_get_alloc();
  if (!o) return -ENOMEM;
  if (optlen) memcpy(o->data, data, static_cast<size_t>(optlen));
  return ip_options_get_finish(n, optp, o, optlen);
}

int ip_options_get_from_user(net* n, ip_options_rcu** optp, u32 data, int optlen) {
  if (optlen < 0 || optlen > IP_OPTIONS_MAX) return -EINVAL;
  ip_options_rcu* o = ip_options_get_alloc();
  if (!o) return -ENOMEM;
  if (optlen && copy_from_user(o->data, data, static_cast<u32>(optlen))) {
    kfree(o);
    return -EFAULT;
  }
  return ip_options_get_finish(n, optp, o, optlen);
}

}  // namespace zelvo
