// What an encapsulation mode is given on a tunnel-mode association: the
// outer header's fields on the way in, the inner header's fields on the
// way out (after the size check a tunnel's entry makes), each through
// IPv4's extract functions, with a tunnel mode of the test's own.
#include <zelvo/errno.h>
#include <zelvo/errqueue.h>
#include <zelvo/ktest.h>
#include <zelvo/net/icmp.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>

#include "../ipv4/ktest_inet.h"

namespace zelvo {
namespace {

using ktest::LOOPBACK;

// What the test's mode was called with.
struct mode_calls {
  xfrm_mode_skb_cb cb;
  int strips;
  int adds;
};
mode_calls seen;

int strip_outer(xfrm_state*, sk_buff* skb) {
  seen.cb = *XFRM_MODE_SKB_CB(skb);
  seen.strips++;
  skb_reset_network_header(skb);
  return 0;
}

int add_outer(xfrm_state*, sk_buff* skb) {
  seen.cb = *XFRM_MODE_SKB_CB(skb);
  seen.adds++;
  return 0;
}

xfrm_mode test_tunnel = {.strip_header = strip_outer,
                         .input = xfrm_prepare_input,
                         .add_header = add_outer,
                         .output = xfrm4_prepare_output,
                         .family_record = nullptr,
                         .owner = nullptr,
                         .number = XFRM_MODE_TUNNEL,
                         .flags = XFRM_MODE_FLAG_TUNNEL};

// A tunnel-mode association for IPv4 inner traffic bound to the test's mode.
struct tunnel_fixture {
  xfrm_state* x;
  tunnel_fixture() {
    ktest::inet_up();
    seen = {};
    KASSERT(xfrm_register_mode(&test_tunnel, AF_INET) == 0);
    x = xfrm_state_alloc(nullptr);
    x->family = AF_INET;
    x->selector.family = AF_INET;
    x->mode = XFRM_MODE_TUNNEL;
    x->inner_encap = x->outer_encap = &test_tunnel;
  }
  ~tunnel_fixture() {
    x->inner_encap = x->outer_encap = nullptr;  // the modes hold no module here
    xfrm_state_put(x);
    xfrm_state_flush_work();
    xfrm_unregister_mode(&test_tunnel, AF_INET);
  }
};

// An IPv4 packet of len bytes from and to lo's address, with ihl words of
// header, the header at the data's start.
sk_buff* ipv4_packet(u32 len, u8 ihl, u8 proto, u16 frag_off) {
  sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
  skb_reserve(skb, 64);
  memset(skb_put(skb, len), 0, len);
  skb_reset_network_header(skb);
  iphdr* iph = ip_hdr(skb);
  iph->ihl_version = static_cast<u8>(0x40 | ihl);
  iph->tos = 0x28;
  iph->tot_len = cpu_to_be16(static_cast<u16>(len));
  iph->id = cpu_to_be16(0x1234);
  iph->frag_off = cpu_to_be16(frag_off);
  iph->ttl = 9;
  iph->protocol = proto;
  iph->saddr = LOOPBACK;
  iph->daddr = LOOPBACK;
  return skb;
}

KTEST(xfrm_mode, input_gives_the_mode_the_outer_header) {
  tunnel_fixture f;
  // An outer header with 4 bytes of options in front of the inner packet;
  // the transform left the data at the inner packet.
  sk_buff* skb = ipv4_packet(24 + 40, 6, IPPROTO_ESP, IP_DF);
  __skb_pull(skb, 24);
  XFRM_MODE_SKB_CB(skb)->protocol = IPPROTO_IPIP;
  KEXPECT_EQ(xfrm_prepare_input(f.x, skb), 0);
  KEXPECT_EQ(seen.strips, 1);
  KEXPECT_EQ(seen.cb.id, cpu_to_be16(0x1234));
  KEXPECT_EQ(seen.cb.frag_off, cpu_to_be16(IP_DF));
  KEXPECT_EQ(seen.cb.tos, 0x28);
  KEXPECT_EQ(seen.cb.ttl, 9);
  KEXPECT_EQ(seen.cb.ihl, 20);
  KEXPECT_EQ(seen.cb.optlen, 4);
  KEXPECT_EQ(seen.cb.protocol, IPPROTO_IPIP);  // the next header stays
  KEXPECT_EQ(seen.cb.flow_lbl[0] | seen.cb.flow_lbl[1] | seen.cb.flow_lbl[2], 0);
  KEXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
  // An association for either inner family has no IPv6 mode here.
  f.x->selector.family = 0;
  XFRM_MODE_SKB_CB(skb)->protocol = 41;
  KEXPECT_EQ(xfrm_prepare_input(f.x, skb), -EAFNOSUPPORT);
  KEXPECT_EQ(seen.strips, 1);
  kfree_skb(skb);
}

// lo up with an MTU of 1400, and a route to its address.
struct small_mtu_route {
  ipv4_route* rt;
  small_mtu_route() {
    ktest::set_lo_up(true);
    ktest::set_lo_mtu(1400);
    flow_key fl{};
    fl.daddr = LOOPBACK;
    rt = ip_route_output_key(&init_net, &fl);
    KASSERT(!IS_ERR(rt));
  }
  ~small_mtu_route() {
    ip_rt_put(rt);
    ktest::set_lo_mtu(65536);
    ktest::reset_lo();
  }
  sk_buff* packet(u32 len, u16 frag_off) {
    sk_buff* skb = ipv4_packet(len, 5, IPPROTO_UDP, frag_off);
    skb_dst_set(skb, dst_clone(&rt->dst));
    return skb;
  }
};

KTEST(xfrm_mode, output_checks_the_tunnel_size) {
  tunnel_fixture f;
  small_mtu_route route;
  KASSERT(dst_mtu(&route.rt->dst) == 1400u);
  const struct {
    const char* name;
    u32 len;
    u16 frag_off;
    u16 ipcb_flags;
    int err;
  } cases[] = {
      {"don't fragment, over the MTU", 1500, IP_DF, 0, -EMSGSIZE},
      {"don't fragment, at the MTU", 1400, IP_DF, 0, 0},
      {"may be fragmented", 1500, 0, 0, 0},
      {"size checked on entry already", 1500, IP_DF, IPSKB_XFRM_TUNNEL_SIZE, 0},
  };
  for (const auto& c : cases) {
    sk_buff* skb = route.packet(c.len, c.frag_off);
    IPCB(skb)->flags = c.ipcb_flags;
    XFRM_MODE_SKB_CB(skb)->protocol = 0;
    if (!KEXPECT_EQ(xfrm4_extract_output(f.x, skb), c.err)) printk("case: %s\n", c.name);
    if (!c.err) KEXPECT_EQ(XFRM_MODE_SKB_CB(skb)->protocol, IPPROTO_UDP);
    kfree_skb(skb);
  }
}

// The sender of a refused packet learns the MTU: by ICMP without a sock,
// through the error queue of a sock that asked for errors.
KTEST(xfrm_mode, refused_sender_learns_the_mtu) {
  tunnel_fixture f;
  small_mtu_route route;
  socket* icmp = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &icmp) == 0);
  // A refused packet stays the caller's to drop.
  sk_buff* refused = route.packet(1500, IP_DF);
  local_bh_disable();
  KEXPECT_EQ(xfrm4_extract_output(f.x, refused), -EMSGSIZE);
  local_bh_enable();
  kfree_skb(refused);
  net_rx_action_run();
  u8 got[64] = {};
  kvec v{got, sizeof got};
  msghdr m{};
  KEXPECT(kernel_recvmsg(icmp, &m, &v, 1, sizeof got, MSG_DONTWAIT) >= 28);
  KEXPECT_EQ(got[20], ICMP_DEST_UNREACH);
  KEXPECT_EQ(got[21], ICMP_FRAG_NEEDED);
  KEXPECT_EQ(got[26] << 8 | got[27], 1400);
  sock_release(icmp);

  socket* udp = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp) == 0);
  int on = 1;
  KASSERT(kernel_setsockopt(udp, SOL_IP, IP_RECVERR, &on, sizeof on) == 0);
  sk_buff* skb = route.packet(1500, IP_DF);
  skb->sk = udp->sk;
  KEXPECT_EQ(xfrm4_extract_output(f.x, skb), -EMSGSIZE);
  skb->sk = nullptr;
  kfree_skb(skb);
  sk_buff* err = skb_dequeue(&udp->sk->sk_error_queue);
  KASSERT(err);
  KEXPECT_EQ(SKB_EXT_ERR(err)->ee.ee_errno, static_cast<u32>(EMSGSIZE));
  KEXPECT_EQ(SKB_EXT_ERR(err)->ee.ee_info, 1400u);
  kfree_skb(err);
  sock_release(udp);
}

KTEST(xfrm_mode, prepare_output_gives_the_mode_the_inner_header) {
  tunnel_fixture f;
  small_mtu_route route;
  sk_buff* skb = route.packet(100, IP_DF);
  IPCB(skb)->flags = IPSKB_FORWARDED;
  KEXPECT_EQ(xfrm4_prepare_output(f.x, skb), 0);
  KEXPECT_EQ(seen.adds, 1);
  KEXPECT_EQ(seen.cb.protocol, IPPROTO_UDP);
  KEXPECT_EQ(seen.cb.tos, 0x28);
  KEXPECT_EQ(seen.cb.ttl, 9);
  KEXPECT_EQ(seen.cb.frag_off, cpu_to_be16(IP_DF));
  // The packet is now an outer packet whose size was checked.
  KEXPECT_EQ(IPCB(skb)->flags, IPSKB_XFRM_TUNNEL_SIZE | IPSKB_XFRM_TRANSFORMED);
  KEXPECT_EQ(skb->protocol, cpu_to_be16(ETH_P_IP));
  // An association for either inner family takes the mode of the route's
  // family; without an inner mode nothing is added.
  f.x->selector.family = 0;
  KEXPECT_EQ(xfrm4_prepare_output(f.x, skb), 0);
  KEXPECT_EQ(seen.adds, 2);
  f.x->inner_encap = nullptr;
  KEXPECT_EQ(xfrm4_prepare_output(f.x, skb), -EAFNOSUPPORT);
  KEXPECT_EQ(seen.adds, 2);
  kfree_skb(skb);
}

}  // namespace
}  // namespace zelvo
