// IPsec's framework with test key managers and transform types: policies
// that block, need associations or let flows pass; acquires to the key
// managers; the inbound check; replay windows; association expiry.
#include <zelvo/errno.h>
#include <zelvo/ktest.h>
#include <zelvo/net/ip.h>
#include <zelvo/printk.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip_stats.h>
#include <zelvo/net/udp.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/net/xfrm_dst.h>
#include <zelvo/net_flow_cache.h>
#include <zelvo/net_util.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>

#include "../ipv4/ktest_inet.h"
#include "../ipv4/ktest_tcp.h"
#include "../../kernel/ktest_tasks.h"
#include "xfrm_state_tables.h"

namespace zelvo {
namespace {

constexpr u32 LOOPBACK = htonl_c(0x7F000001);

struct test_km {
  key_manager mgr;
  int acquires = 0;
  int hard_expiries = 0;
  int soft_expiries = 0;
  int policy_soft = 0;
  int policy_hard = 0;
};
test_km km;

// Declines every acquire until a test installs a willing one.
int km_acquire(xfrm_state*, xfrm_template*, xfrm_policy*) {
  km.acquires++;
  return -EINVAL;
}

int km_notify(xfrm_state*, const key_event* c) {
  if (c->message_type != XFRM_MSG_EXPIRE) return 0;
  if (c->info) km.hard_expiries++;
  else km.soft_expiries++;
  return 0;
}

flow_key udp_flow(u16 dport) {
  flow_key fl{};
  fl.saddr = fl.daddr = LOOPBACK;
  fl.proto = IPPROTO_UDP;
  fl.dest_port = cpu_to_be16(dport);
  return fl;
}

xfrm_policy* udp_policy(u16 dport, u8 action, bool needs_esp) {
  xfrm_policy* pol = xfrm_policy_alloc(&init_net, GFP_KERNEL);
  pol->selector.proto = IPPROTO_UDP;
  pol->selector.dest_port = cpu_to_be16(dport);
  pol->selector.dest_port_mask = 0xFFFF;
  pol->selector.family = pol->family = AF_INET;
  pol->action = action;
  if (needs_esp) {
    pol->template_count = 1;
    pol->templates[0].proto = IPPROTO_ESP;
    pol->templates[0].encap_family = AF_INET;
    pol->templates[0].all_algorithms = 1;
    pol->templates[0].reqid = 7;
  }
  return pol;
}

// A valid ESP association to lo, as a key manager hands it over.
xfrm_state* esp_state(u32 spi) {
  xfrm_state* x = xfrm_state_alloc(&init_net);
  x->sa_state = XFRM_STATE_VALID;
  x->dest_addr = LOOPBACK;
  x->protocol = IPPROTO_ESP;
  x->spi = cpu_to_be32(spi);
  x->request_id = 7;
  return x;
}

// The route an output lookup of the flow gives, after IPsec; its error or 0.
int output_result(u16 dport) {
  flow_key fl = udp_flow(dport);
  ipv4_route* rt = ip_route_output_flow(&init_net, &fl, nullptr);
  if (IS_ERR(rt)) return static_cast<int>(PTR_ERR(rt));
  ip_rt_put(rt);
  return 0;
}

// The route an output lookup of the flow to port gives (referenced), or
// an error pointer.
dst_entry* output_route(u16 dport) {
  flow_key fl = udp_flow(dport);
  ipv4_route* rt = ip_route_output_flow(&init_net, &fl, nullptr);
  return IS_ERR(rt) ? reinterpret_cast<dst_entry*>(rt) : &rt->dst;
}

// Whether the flow's packets go to a blackhole route (waiting for an association).
bool is_blackhole(u16 dport) {
  dst_entry* dst = output_route(dport);
  if (IS_ERR(dst)) return false;
  bool hole = dst->output == dst_discard && !dst->xfrm;
  dst_release(dst);
  return hole;
}

// lo's routes skip IPsec until its "disable_xfrm" and "disable_policy" are cleared.
void ipsec_on_lo(bool on) {
  in_device* in_dev = __in_dev_get_rtnl(ktest::loopback());
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOXFRM, on ? 0 : 1);
  ipv4_devconf_set(&in_dev->cnf, IPV4_DEVCONF_NOPOLICY, on ? 0 : 1);
  // As the disable_xfrm and disable_policy rows do: routes kept with the
  // old settings are stale.
  rt_cache_flush(&init_net);
}

void setup() {
  ktest::inet_up();
  KASSERT(flow_cache_init_global() == 0);
  ktest::set_lo_up(true);
  ipsec_on_lo(true);
  km = test_km{};
  km.mgr.id = "test";
  km.mgr.query = km_acquire;
  km.mgr.state_notify = km_notify;
  km.mgr.policy_notify = [](xfrm_policy*, int dir, const key_event* c) {
    if (c->message_type != XFRM_MSG_POLEXPIRE || dir != XFRM_POLICY_OUT) return -EINVAL;
    (c->info ? km.policy_hard : km.policy_soft)++;
    return 0;
  };
  xfrm_register_km(&km.mgr);
}

void teardown() {
  __xfrm_garbage_collect(&init_net);
  xfrm_unregister_km(&km.mgr);
  xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
  xfrm_state_flush(0);
  xfrm_state_flush_work();
  ipsec_on_lo(false);
  ktest::reset_lo();
}

KTEST(xfrm, output_policies_block_wait_or_pass) {
  setup();
  KEXPECT_EQ(output_result(5000), 0);  // empty databases
  KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, udp_policy(5000, XFRM_POLICY_BLOCK, false), 1), 0);
  KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, udp_policy(5000, XFRM_POLICY_BLOCK, false), 1), -EEXIST);
  KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, udp_policy(5001, XFRM_POLICY_ALLOW, true), 1), 0);
  KEXPECT_EQ(xfrm_policy_count(XFRM_POLICY_OUT), 2);
  KEXPECT_EQ(output_result(5000), -EPERM);
  KEXPECT_EQ(output_result(5002), 0);  // no policy matches
  // A flow needing an association waits for it, whether or not a key
  // manager takes the acquire (one may come later); meanwhile its packets
  // vanish through a blackhole route. Once it exists the flow passes.
  KEXPECT(is_blackhole(5001));
  KEXPECT_EQ(km.acquires, 1);
  KEXPECT_EQ(xfrm_state_count(), 0);  // nobody took the acquire: nothing stays
  km.mgr.query = [](xfrm_state* x, xfrm_template* t, xfrm_policy*) {
    km.acquires++;
    return x->dest_addr == LOOPBACK && t->proto == IPPROTO_ESP ? 0 : -EINVAL;
  };
  KEXPECT(is_blackhole(5001));
  KEXPECT_EQ(km.acquires, 2);
  KEXPECT_EQ(xfrm_state_count(), 1);  // the larval association
  xfrm_state* x = esp_state(0x100);
  KEXPECT_EQ(xfrm_state_add(x), 0);
  KEXPECT_EQ(xfrm_state_add(esp_state(0x100)), -EEXIST);
  KEXPECT_EQ(output_result(5001), 0);
  KEXPECT_EQ(km.acquires, 2);
  // Without lo's settings cleared, its routes bypass IPsec.
  ipsec_on_lo(false);
  KEXPECT_EQ(output_result(5000), 0);
  ipsec_on_lo(true);
  KEXPECT_EQ(xfrm_state_delete(x), 0);
  KEXPECT_EQ(xfrm_state_delete(x), -ESRCH);
  xfrm_state_put(x);
  teardown();
}

// A received datagram a policy says must have come through ESP is refused,
// since it passed through no association.
KTEST(xfrm, inbound_packet_without_its_state_is_refused) {
  setup();
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_reset_network_header(skb);
  iphdr* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + 8));
  memset(iph, 0, sizeof(iphdr) + 8);
  iph->ihl_version = 0x45;
  iph->protocol = IPPROTO_UDP;
  iph->saddr = iph->daddr = LOOPBACK;
  u16 dport = cpu_to_be16(6000);
  memcpy(reinterpret_cast<u8*>(iph) + sizeof(iphdr) + 2, &dport, 2);
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 1);
  KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_IN, udp_policy(6000, XFRM_POLICY_ALLOW, true), 1), 0);
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 0);
  KEXPECT_EQ(xfrm_state_add(esp_state(0x200)), 0);
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 0);  // a state alone is not a path
  dport = cpu_to_be16(6001);
  memcpy(reinterpret_cast<u8*>(iph) + sizeof(iphdr) + 2, &dport, 2);
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 1);
  // A truncated header cannot be classified and is refused.
  skb_trim(skb, 10);
  skb->tail = skb->data + 10;
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 0);
  kfree_skb(skb);
  teardown();
}

// The inbound decision for a flow is cached with its policy; a policy
// that goes no longer decides, though its flow's entry is still there.
KTEST(xfrm, inbound_decisions_are_cached_with_their_policy) {
  setup();
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  skb_reset_network_header(skb);
  iphdr* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + 8));
  memset(iph, 0, sizeof(iphdr) + 8);
  iph->ihl_version = 0x45;
  iph->protocol = IPPROTO_UDP;
  iph->saddr = iph->daddr = LOOPBACK;
  u16 dport = cpu_to_be16(6002);
  memcpy(reinterpret_cast<u8*>(iph) + sizeof(iphdr) + 2, &dport, 2);
  xfrm_policy* pol = udp_policy(6002, XFRM_POLICY_ALLOW, true);
  KASSERT(xfrm_policy_insert(XFRM_POLICY_IN, pol, 1) == 0);
  xfrm_pol_hold(pol);
  int refs = atomic_read(&pol->refcnt);
  local_bh_disable();
  int cached = flow_cache_count(smp_processor_id());
  local_bh_enable();
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 0);
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 0);
  local_bh_disable();
  KEXPECT_EQ(flow_cache_count(smp_processor_id()), cached + 1);
  local_bh_enable();
  KEXPECT_EQ(atomic_read(&pol->refcnt), refs + 1);  // the cache's
  KEXPECT(pol->flow_object.ops->get(&pol->flow_object) == &pol->flow_object);
  xfrm_pol_put(pol);
  KEXPECT_EQ(xfrm_policy_delete(pol, XFRM_POLICY_IN), 0);
  KEXPECT(pol->flow_object.ops->get(&pol->flow_object) == nullptr);
  KEXPECT(!pol->flow_object.ops->check(&pol->flow_object));
  KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 1);
  xfrm_pol_put(pol);
  kfree_skb(skb);
  teardown();
}

KTEST(xfrm, replay_window) {
  xfrm_state* x = esp_state(0x300);
  struct {
    u32 seq;
    int check;
    bool advance;
  } steps[] = {
      {0, -EINVAL, false},  // never sent
      {1, 0, true},   {3, 0, true},  {2, 0, true},
      {2, -EINVAL, false},  // replay
      {3, -EINVAL, false},  {40, 0, true},
      {9, 0, true},          // inside the window (40 - 31)
      {8, -EINVAL, false},   // left of it
      {9, -EINVAL, false},   {41, 0, true}, {100, 0, true},
      {69, 0, true},         // exactly the window's left edge
      {68, -EINVAL, false},
  };
  for (auto& s : steps) {
    KEXPECT_EQ(xfrm_replay_check(x, nullptr, cpu_to_be32(s.seq)), s.check);
    if (s.advance) xfrm_replay_advance(x, cpu_to_be32(s.seq));
  }
  static const xfrm_type numbered = {.description = "numbered", .proto = IPPROTO_ESP, .flags = XFRM_TYPE_REPLAY_PROT};
  x->transform = &numbered;
  sk_buff* skb = alloc_skb(64, GFP_KERNEL);
  x->replay.out_seq = 0xFFFFFFFE;
  KEXPECT_EQ(xfrm_replay_overflow(x, skb), 0);
  KEXPECT_EQ(XFRM_SKB_CB(skb)->seq, 0xFFFFFFFFu);
  KEXPECT_EQ(xfrm_replay_overflow(x, skb), -EOVERFLOW);
  KEXPECT_EQ(x->replay.out_seq, 0xFFFFFFFFu);  // stays exhausted
  x->transform = nullptr;
  kfree_skb(skb);
  xfrm_state_put(x);
}

// One packet through the association, as the input and output paths
// account it: its limits checked, then counted. The check's result.
int pass_packet(xfrm_state* x) {
  spin_guard_bh g(&x->lock);
  int err = xfrm_state_check_expire(x);
  if (!err) x->usage.packets++;
  return err;
}

// The association's lifetime check comes due now.
void fire_state_timer(xfrm_state* x) {
  if (!del_timer(&x->lifetime_timer)) return;
  local_bh_disable();
  x->lifetime_timer.function(x->lifetime_timer.data);
  local_bh_enable();
}

KTEST(xfrm, association_expires_at_its_limits) {
  setup();
  xfrm_state* x = esp_state(0x400);
  x->limits.soft_packets = 2;
  x->limits.hard_packets = 3;
  KEXPECT_EQ(xfrm_state_add(x), 0);
  for (int i = 0; i < 3; ++i) KEXPECT_EQ(pass_packet(x), 0);
  KEXPECT_EQ(km.soft_expiries, 1);  // once, at the third packet
  KEXPECT_EQ(pass_packet(x), -EINVAL);
  KEXPECT_EQ(x->sa_state, XFRM_STATE_EXPIRED);
  // Its timer, due at once, removes it and tells the key managers.
  KEXPECT(timer_pending(&x->lifetime_timer));
  fire_state_timer(x);
  KEXPECT_EQ(km.hard_expiries, 1);
  KEXPECT_EQ(x->sa_state, XFRM_STATE_DEAD);
  KEXPECT(xfrm_state_lookup(&init_net, LOOPBACK, cpu_to_be32(0x400), IPPROTO_ESP) == nullptr);
  KEXPECT_EQ(pass_packet(x), -EINVAL);
  xfrm_state_put(x);
  teardown();
}

// An output lookup for an ICMP error message: without a policy, or with
// one that does not admit ICMP errors, -ENOENT (the caller sends the
// message as it is); a policy that admits them decides as usual.
KTEST(xfrm, icmp_error_lookups_need_a_policy_admitting_them) {
  setup();
  const struct {
    const char* name;
    bool policy;
    u8 flags;
    u8 action;
    int result;
  } cases[] = {
      {"no policy", false, 0, 0, -ENOENT},
      {"policy without the ICMP flag", true, 0, XFRM_POLICY_ALLOW, -ENOENT},
      {"allowing policy with it", true, XFRM_POLICY_ICMP, XFRM_POLICY_ALLOW, 0},
      {"blocking policy with it", true, XFRM_POLICY_ICMP, XFRM_POLICY_BLOCK, -EPERM},
  };
  for (const auto& c : cases) {
    if (c.policy) {
      xfrm_policy* pol = udp_policy(5008, c.action, false);
      pol->flags = c.flags;
      KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 0), 0);
      xfrm_pol_put(pol);
    }
    flow_key fl = udp_flow(5008);
    ipv4_route* rt = __ip_route_output_key(&init_net, &fl);
    KASSERT(!IS_ERR(rt));
    dst_entry* dst = xfrm_lookup(&init_net, &rt->dst, &fl, nullptr, XFRM_LOOKUP_ICMP);
    int result = IS_ERR(dst) ? static_cast<int>(PTR_ERR(dst)) : 0;
    if (!KEXPECT_EQ(result, c.result)) printk("case: %s\n", c.name);
    if (!IS_ERR(dst)) dst_release(dst);
    // An ordinary lookup of the same flow is not held back.
    KEXPECT_EQ(output_result(5008), c.action == XFRM_POLICY_BLOCK ? -EPERM : 0);
  }
  teardown();
}

// A received IPv4 packet: header, then `len` transport bytes.
sk_buff* ipv4_packet(u8 proto, const u8* transport, u32 len, u16 frag_off = 0) {
  sk_buff* skb = alloc_skb(128, GFP_KERNEL);
  skb_reset_network_header(skb);
  auto* iph = reinterpret_cast<iphdr*>(skb_put(skb, sizeof(iphdr) + len));
  memset(iph, 0, sizeof(iphdr));
  iph->ihl_version = 0x45;
  iph->tos = 0x10;
  iph->protocol = proto;
  iph->frag_off = cpu_to_be16(frag_off);
  iph->saddr = htonl_c(0x0A000001);
  iph->daddr = htonl_c(0x0A000002);
  memcpy(iph + 1, transport, len);
  skb->mark = 0x55;
  return skb;
}

// A policy with all six template slots used asks for more transforms
// than a packet may pass through: output fails with -ENOBUFS, input is
// refused; five optional templates are within the limit.
KTEST(xfrm, six_templates_are_too_many) {
  setup();
  const struct {
    int templates;
    int output;
    int input;
  } cases[] = {{5, 0, 1}, {6, -ENOBUFS, 0}};
  const u8 udp[] = {0x30, 0x39, 5009 >> 8, 5009 & 0xFF};
  for (const auto& c : cases) {
    const int dirs[] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
    for (int dir : dirs) {
      xfrm_policy* pol = udp_policy(5009, XFRM_POLICY_ALLOW, false);
      pol->template_count = c.templates;
      for (int i = 0; i < c.templates; ++i) {
        pol->templates[i].proto = IPPROTO_ESP;
        pol->templates[i].encap_family = AF_INET;
        pol->templates[i].optional = 1;
      }
      KEXPECT_EQ(xfrm_policy_insert(dir, pol, 0), 0);
      xfrm_pol_put(pol);
    }
    KEXPECT_EQ(output_result(5009), c.output);
    sk_buff* skb = ipv4_packet(IPPROTO_UDP, udp, sizeof udp);
    KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), c.input);
    kfree_skb(skb);
  }
  teardown();
}

// The flow a packet decodes to, by protocol: ports (swapped for the
// reverse direction), ICMP type and code, the SPI of ESP, AH and IPComp,
// a GRE key behind an optional checksum; later fragments and short
// headers leave the upper bytes 0.
KTEST(xfrm, received_packets_decode_to_their_flow) {
  const u8 ports[] = {0x12, 0x34, 0x56, 0x78};
  const u8 icmp[] = {8, 3};
  const u8 esp[] = {0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0, 1};
  const u8 ah[] = {4, 4, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0, 0, 0, 1};
  const u8 comp[] = {4, 0, 0xC1, 0xC2};
  const u8 gre_key[] = {0x20, 0, 0, 0, 0xD1, 0xD2, 0xD3, 0xD4, 0, 0, 0, 0};
  const u8 gre_csum_key[] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0xE1, 0xE2, 0xE3, 0xE4};
  const u8 gre_plain[] = {0, 0, 0, 0, 0xD1, 0xD2, 0xD3, 0xD4, 0, 0, 0, 0};
  const struct {
    const char* name;
    u8 proto;
    const u8* bytes;
    u32 len;
    u16 frag_off;
    bool reverse;
    u8 upper[4];  // the key's last four bytes
  } cases[] = {
      {"TCP", IPPROTO_TCP, ports, 4, 0, false, {0x56, 0x78, 0x12, 0x34}},
      {"TCP reversed", IPPROTO_TCP, ports, 4, 0, true, {0x12, 0x34, 0x56, 0x78}},
      {"SCTP", IPPROTO_SCTP, ports, 4, 0, false, {0x56, 0x78, 0x12, 0x34}},
      {"UDP first fragment", IPPROTO_UDP, ports, 4, IP_MF, false, {}},
      {"UDP later fragment", IPPROTO_UDP, ports, 4, 185, false, {}},
      {"UDP cut short", IPPROTO_UDP, ports, 3, 0, false, {}},
      {"ICMP", IPPROTO_ICMP, icmp, 2, 0, false, {8, 3, 0, 0}},
      {"ESP", IPPROTO_ESP, esp, sizeof esp, 0, false, {0xA1, 0xA2, 0xA3, 0xA4}},
      {"AH", IPPROTO_AH, ah, sizeof ah, 0, false, {0xB1, 0xB2, 0xB3, 0xB4}},
      {"AH cut short", IPPROTO_AH, ah, 7, 0, false, {}},
      {"IPComp", IPPROTO_COMP, comp, sizeof comp, 0, false, {0, 0, 0xC1, 0xC2}},
      {"GRE key", IPPROTO_GRE, gre_key, sizeof gre_key, 0, false, {0xD1, 0xD2, 0xD3, 0xD4}},
      {"GRE checksum and key", IPPROTO_GRE, gre_csum_key, sizeof gre_csum_key, 0, false, {0xE1, 0xE2, 0xE3, 0xE4}},
      {"GRE without key", IPPROTO_GRE, gre_plain, sizeof gre_plain, 0, false, {}},
      {"other protocol", 99, ports, 4, 0, false, {}},
  };
  for (const auto& c : cases) {
    sk_buff* skb = ipv4_packet(c.proto, c.bytes, c.len, c.frag_off);
    // The receive path has already pulled the data start past the IP header.
    __skb_pull(skb, sizeof(iphdr));
    flow_key fl;
    memset(&fl, 0xFF, sizeof fl);
    KEXPECT_EQ(_decode_session4(skb, &fl, c.reverse), 0);
    KEXPECT_EQ(fl.proto, c.proto);
    KEXPECT_EQ(fl.tos, 0x10);
    KEXPECT_EQ(fl.mark, 0x55u);
    KEXPECT_EQ(fl.out_ifindex, 0);
    KEXPECT_EQ(fl.daddr, c.reverse ? htonl_c(0x0A000001) : htonl_c(0x0A000002));
    KEXPECT_EQ(fl.saddr, c.reverse ? htonl_c(0x0A000002) : htonl_c(0x0A000001));
    if (!KEXPECT(!memcmp(&fl.dest_port, c.upper, 4))) printk("case: %s\n", c.name);
    kfree_skb(skb);
  }
  // No room for an IP header at all.
  sk_buff* skb = alloc_skb(16, GFP_KERNEL);
  skb_reset_network_header(skb);
  skb_put(skb, 10);
  flow_key fl;
  KEXPECT_EQ(_decode_session4(skb, &fl, false), -EINVAL);
  kfree_skb(skb);
}

// What a selector's ports compare by protocol: ICMP code (destination)
// and type (source), the two halves of a GRE key, nothing for protocols
// without ports; policies match only flows whose mark fits theirs.
KTEST(xfrm, selector_ports_follow_the_protocol) {
  const struct {
    const char* name;
    u8 proto;
    u8 upper[4];
    u16 dport, sport;  // host order; masks are 0xFFFF
    bool match;
  } cases[] = {
      {"ICMP echo request", IPPROTO_ICMP, {8, 0, 0, 0}, 0, 8, true},
      {"ICMP type differs", IPPROTO_ICMP, {0, 0, 0, 0}, 0, 8, false},
      {"ICMP code", IPPROTO_ICMP, {3, 4, 0, 0}, 4, 3, true},
      {"GRE key halves", IPPROTO_GRE, {0x12, 0x34, 0x56, 0x78}, 0x5678, 0x1234, true},
      {"GRE key differs", IPPROTO_GRE, {0x12, 0x34, 0x56, 0x79}, 0x5678, 0x1234, false},
      {"UDP ports", IPPROTO_UDP, {0x13, 0x88, 0x00, 0x35}, 5000, 53, true},
      {"ESP has no ports", IPPROTO_ESP, {0, 0, 0, 7}, 0, 0, true},
      {"ESP against a port", IPPROTO_ESP, {0, 7, 0, 0}, 7, 0, false},
  };
  for (const auto& c : cases) {
    flow_key fl{};
    fl.proto = c.proto;
    memcpy(&fl.dest_port, c.upper, 4);
    xfrm_selector sel{};
    sel.family = AF_INET;
    sel.proto = c.proto;
    sel.dest_port = cpu_to_be16(c.dport);
    sel.source_port = cpu_to_be16(c.sport);
    sel.dest_port_mask = sel.source_port_mask = 0xFFFF;
    if (!KEXPECT_EQ(xfrm_selector_match(&sel, &fl), c.match)) printk("case: %s\n", c.name);
  }
  setup();
  xfrm_policy* pol = udp_policy(5003, XFRM_POLICY_BLOCK, false);
  pol->mark_value = 0x10;
  pol->mark_mask = 0xF0;
  KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1), 0);
  const struct {
    u32 mark;
    bool found;
  } marks[] = {{0x10, true}, {0x1F, true}, {0x20, false}, {0, false}};
  for (const auto& m : marks) {
    flow_key fl = udp_flow(5003);
    fl.mark = m.mark;
    xfrm_policy* found = xfrm_policy_lookup_bytype(&init_net, &fl, XFRM_POLICY_OUT);
    KEXPECT_EQ(found == pol, m.found);
    xfrm_pol_put(found);
  }
  teardown();
}

// The policy's lifetime check comes due now.
void fire_policy_timer(xfrm_policy* p) {
  if (!del_timer(&p->expiry_timer)) return;
  local_bh_disable();
  p->expiry_timer.function(p->expiry_timer.data);
  local_bh_enable();
}

// A policy's time limits, checked a second after insertion and then at
// the nearest deadline: past a hard limit (from insertion, or from last
// use) it is deleted and the key managers hear of it once; past a soft
// one they are warned, again every 30 s.
// The wall clock at a set time while it lives (seconds 0 would read as
// "never used"), put back afterwards.
struct wall_clock_at {
  timespec saved;
  explicit wall_clock_at(s32 seconds) {
    getnstimeofday(&saved);
    timespec t{seconds, 0};
    do_settimeofday(&t);
  }
  ~wall_clock_at() { do_settimeofday(&saved); }
};

KTEST(xfrm, policies_expire_by_their_time_limits) {
  ktest::inet_up();  // the clock is set before the test's own set-up
  wall_clock_at clock(1000000000);
  const struct {
    const char* name;
    u64 soft_add, hard_add, hard_use;
    u32 age, last_use;  // seconds since insertion and since use (0: never used)
    int soft, hard;
    bool kept;
    u32 next;  // seconds to the next check; 0: none
  } cases[] = {
      {"no limits", 0, 0, 0, 1000, 0, 0, 0, true, 0},
      {"before the soft limit", 30, 60, 0, 10, 0, 0, 0, true, 20},
      {"past the soft limit", 30, 60, 0, 31, 0, 1, 0, true, 29},
      {"past the soft limit, hard far", 30, 600, 0, 31, 0, 1, 0, true, 30},
      {"past the hard limit", 30, 60, 0, 61, 0, 0, 1, false, 0},
      {"used lately", 0, 0, 60, 100, 10, 0, 0, true, 50},
      {"unused too long", 0, 0, 60, 61, 0, 0, 1, false, 0},
  };
  setup();
  for (const auto& c : cases) {
    km.policy_soft = km.policy_hard = 0;
    xfrm_policy* pol = udp_policy(5004, XFRM_POLICY_ALLOW, false);
    pol->lifetime_limits.soft_add_seconds = c.soft_add;
    pol->lifetime_limits.hard_add_seconds = c.hard_add;
    pol->lifetime_limits.hard_use_seconds = c.hard_use;
    KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1) == 0);
    KEXPECT(timer_pending(&pol->expiry_timer));
    pol->lifetime_current.add_time -= c.age;
    if (c.last_use) pol->lifetime_current.use_time = get_seconds() - c.last_use;
    fire_policy_timer(pol);
    if (!KEXPECT_EQ(km.policy_soft, c.soft)) printk("case: %s\n", c.name);
    KEXPECT_EQ(km.policy_hard, c.hard);
    KEXPECT_EQ(xfrm_policy_count(XFRM_POLICY_OUT), c.kept ? 1 : 0);
    KEXPECT_EQ(static_cast<bool>(pol->walk.dead), !c.kept);
    KEXPECT_EQ(timer_pending(&pol->expiry_timer), c.next != 0);
    u32 delay = pol->expiry_timer.expires - jiffies;  // the timer wheel may round it up a little
    if (c.next) KEXPECT(delay >= c.next * 1000 && delay <= c.next * 1010);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
    xfrm_pol_put(pol);
  }
  // Using a policy, for output or on input, restarts its use clock.
  const struct {
    int dir;
    u16 port;
  } uses[] = {{XFRM_POLICY_OUT, 5006}, {XFRM_POLICY_IN, 5007}};
  for (const auto& u : uses) {
    xfrm_policy* used = udp_policy(u.port, XFRM_POLICY_ALLOW, false);
    KEXPECT_EQ(xfrm_policy_insert(u.dir, used, 1), 0);
    KEXPECT_EQ(used->lifetime_current.use_time, 0u);
    if (u.dir == XFRM_POLICY_OUT) {
      KEXPECT_EQ(output_result(u.port), 0);
    } else {
      const u8 udp[] = {0x30, 0x39, static_cast<u8>(u.port >> 8), static_cast<u8>(u.port)};
      sk_buff* skb = ipv4_packet(IPPROTO_UDP, udp, sizeof udp);
      KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), 1);
      kfree_skb(skb);
    }
    KEXPECT_EQ(used->lifetime_current.use_time, 1000000000u);
    xfrm_pol_put(used);
  }
  xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
  // A replacement takes over the index of the policy it replaces.
  xfrm_policy* first = udp_policy(5005, XFRM_POLICY_ALLOW, false);
  xfrm_policy* second = udp_policy(5005, XFRM_POLICY_BLOCK, false);
  KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, first, 0), 0);
  KEXPECT_EQ(xfrm_policy_insert(XFRM_POLICY_OUT, second, 0), 0);
  KEXPECT_EQ(second->index, first->index);
  KEXPECT(first->walk.dead);
  KEXPECT(!timer_pending(&first->expiry_timer));
  KEXPECT_EQ(xfrm_policy_count(XFRM_POLICY_OUT), 1);
  KEXPECT_EQ(xfrm_policy_delete(first, XFRM_POLICY_OUT), -ENOENT);
  xfrm_pol_put(first);
  xfrm_pol_put(second);
  teardown();
}

// The path check alone, by the modes and identities of what a packet
// passed through: templates pair with the path's entries, a tunnel no
// template accounts for is refused, optional templates may go unmet.
KTEST(xfrm, inbound_check_matches_templates_to_the_path) {
  setup();
  xfrm_state* transport = esp_state(0x300);
  xfrm_state* tunnel = esp_state(0x301);
  tunnel->mode = XFRM_MODE_TUNNEL;
  xfrm_state* other_reqid = esp_state(0x302);
  other_reqid->request_id = 8;
  xfrm_state* other_tunnel = esp_state(0x303);
  other_tunnel->request_id = 8;
  other_tunnel->mode = XFRM_MODE_TUNNEL;
  xfrm_state* auth2 = esp_state(0x304);
  auth2->auth_alg_id = 2;
  const u8 udp[] = {0x30, 0x39, 6100 >> 8, 6100 & 0xFF};
  const struct {
    const char* name;
    bool policy, optional;
    u8 tmpl_mode;
    xfrm_state* path[2];
    int result;
    bool all_algorithms = true;
    u32 auth_algorithms = 0;
  } cases[] = {
      {"no policy, transport", false, false, 0, {transport}, 1},
      {"no policy, tunnel", false, false, 0, {tunnel}, 0},
      {"required, none", true, false, 0, {}, 0},
      {"required, met", true, false, 0, {transport}, 1},
      {"required, other reqid", true, false, 0, {other_reqid}, 0},
      {"required transport, got tunnel", true, false, 0, {tunnel}, 0},
      {"required tunnel, met", true, false, XFRM_MODE_TUNNEL, {tunnel}, 1},
      {"required, surplus tunnel", true, false, 0, {tunnel, transport}, 0},
      {"optional transport, none", true, true, 0, {}, 1},
      {"optional tunnel, other transport", true, true, XFRM_MODE_TUNNEL, {other_reqid}, 1},
      {"optional tunnel, other tunnel", true, true, XFRM_MODE_TUNNEL, {other_tunnel}, 0},
      {"only algorithm 3, got 2", true, false, 0, {auth2}, 0, false, 1u << 3},
      {"algorithms 2 and 3, got 2", true, false, 0, {auth2}, 1, false, 1u << 2 | 1u << 3},
  };
  for (const auto& c : cases) {
    if (c.policy) {
      xfrm_policy* pol = udp_policy(6100, XFRM_POLICY_ALLOW, true);
      pol->templates[0].optional = c.optional;
      pol->templates[0].mode = c.tmpl_mode;
      pol->templates[0].all_algorithms = c.all_algorithms;
      pol->templates[0].auth_algorithms = c.auth_algorithms;
      KASSERT(xfrm_policy_insert(XFRM_POLICY_IN, pol, 0) == 0);
      xfrm_pol_put(pol);
    }
    sk_buff* skb = ipv4_packet(IPPROTO_UDP, udp, sizeof udp);
    for (xfrm_state* x : c.path) {
      if (!x) continue;
      if (!skb->sp) skb->sp = secpath_dup(nullptr);
      atomic_inc(&x->refcnt);
      skb->sp->xvec[skb->sp->len++] = x;
    }
    if (!KEXPECT_EQ(xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb), c.result)) printk("case: %s\n", c.name);
    kfree_skb(skb);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
  }
  xfrm_state* made[] = {transport, tunnel, other_reqid, other_tunnel, auth2};
  for (xfrm_state* x : made) xfrm_state_put(x);
  teardown();
}

// A transform of this test's own: an 8-byte header (SPI, sequence) like
// ESP's, then the next header and three pad bytes; no protection at all.
int null_esp_input(xfrm_state*, sk_buff* skb) {
  constexpr u32 HEADER = 12;
  if (!pskb_may_pull(skb, HEADER)) return -EINVAL;
  int nexthdr = skb->data[8];
  __skb_pull(skb, HEADER);
  return nexthdr;
}
int null_esp_output(xfrm_state* x, sk_buff* skb) {
  u8* h = skb_transport_header(skb);
  memcpy(h, &x->spi, 4);
  u32 seq = cpu_to_be32(XFRM_SKB_CB(skb)->seq);
  memcpy(h + 4, &seq, 4);
  h[8] = ip_hdr(skb)->protocol;
  memset(h + 9, 0, 3);
  return 0;
}
const xfrm_type null_esp = {
    .description = "null ESP",
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .input = null_esp_input,
    .output = null_esp_output};
const inet_protocol null_esp_protocol = {.handler = xfrm4_rcv, .err_handler = nullptr, .no_policy = 1, .netns_ok = 1};

constexpr u16 PROTECTED_PORT = 6200, OPEN_PORT = 6201;
const char PAYLOAD[] = "secret";

// A UDP datagram to port over lo, through the null transform with spi and
// seq when spi is not 0.
ktest::frame udp_over_lo(u16 port, u32 spi, u32 seq) {
  u32 udp_len = 8 + sizeof PAYLOAD;
  u32 esp_len = spi ? 12 : 0;
  ktest::frame f = ktest::ipv4_frame(spi ? IPPROTO_ESP : IPPROTO_UDP, esp_len + udp_len);
  u8* p = f.payload();
  if (spi) {
    u32 words[2] = {cpu_to_be32(spi), cpu_to_be32(seq)};
    memcpy(p, words, sizeof words);
    p[8] = IPPROTO_UDP;
    p += esp_len;
  }
  udphdr uh{cpu_to_be16(1000), cpu_to_be16(port), cpu_to_be16(static_cast<u16>(udp_len)), 0};
  memcpy(p, &uh, sizeof uh);
  memcpy(p + 8, PAYLOAD, sizeof PAYLOAD);
  return f;
}

constexpr u32 TUNNEL_END = htonl_c(0x7F000002);

// PAYLOAD sent from tx to PROTECTED_PORT on lo: what the send returns.
int send_payload(socket* tx) {
  sockaddr_in a{AF_INET, cpu_to_be16(PROTECTED_PORT), LOOPBACK, {}};
  char data[sizeof PAYLOAD];
  memcpy(data, PAYLOAD, sizeof data);
  kvec v{data, sizeof data};
  msghdr m{};
  m.msg_name = &a;
  m.msg_namelen = sizeof a;
  local_bh_disable();
  int sent = kernel_sendmsg(tx, &m, &v, 1, sizeof data);
  local_bh_enable();
  return sent;
}

// An association both ends of lo share, through the null transform; a
// tunnel runs from 127.0.0.1 to 127.0.0.2.
struct null_esp_link {
  xfrm_state* x;
  explicit null_esp_link(u32 spi, u8 mode = XFRM_MODE_TRANSPORT) {
    setup();
    KASSERT(xfrm_register_type(&null_esp, AF_INET) == 0);
    KASSERT(inet_add_protocol(&null_esp_protocol, IPPROTO_ESP) == 0);
    x = esp_state(spi);
    x->transform = &null_esp;
    x->header_bytes = 12;
    x->mode = mode;
    if (mode == XFRM_MODE_TUNNEL) {
      x->dest_addr = TUNNEL_END;
      x->source_addr = LOOPBACK;
    }
    KASSERT(xfrm_state_add(x) == 0);
  }
  ~null_esp_link() {
    inet_del_protocol(&null_esp_protocol, IPPROTO_ESP);
    xfrm_unregister_type(&null_esp, AF_INET);
    teardown();
    xfrm_state_put(x);
  }
};

// Datagrams over lo to a port whose inbound policy requires ESP: those
// that came through the association reach the socket and are counted by
// it; plain ones, replays and ones for an unknown SPI are dropped and
// counted; a port without policy takes plain datagrams.
KTEST(xfrm, protected_datagrams_pass_unprotected_are_dropped) {
  null_esp_link link(0x400);
  xfrm_state* x = link.x;
  socket* socks[2] = {};
  const u16 ports[2] = {PROTECTED_PORT, OPEN_PORT};
  for (int i = 0; i < 2; ++i) {
    KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &socks[i]) == 0);
    sockaddr_in a{AF_INET, cpu_to_be16(ports[i]), LOOPBACK, {}};
    KASSERT(kernel_bind(socks[i], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  }
  KASSERT(xfrm_policy_insert(XFRM_POLICY_IN, udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true), 1) == 0);
  const struct {
    const char* name;
    u16 port;
    u32 spi, seq;
    bool delivered;
  } cases[] = {
      {"plain, protected port", PROTECTED_PORT, 0, 0, false},
      {"protected", PROTECTED_PORT, 0x400, 1, true},
      {"replayed", PROTECTED_PORT, 0x400, 1, false},
      {"next in sequence", PROTECTED_PORT, 0x400, 2, true},
      {"unknown SPI", PROTECTED_PORT, 0x401, 3, false},
      {"plain, open port", OPEN_PORT, 0, 0, true},
  };
  for (const auto& c : cases) {
    socket* s = socks[c.port == OPEN_PORT];
    u32 queued = skb_queue_len(&s->sk->receive_queue);
    u32 drops = static_cast<u32>(atomic_read(&s->sk->sk_drops));
    u32 errors = udp_statistics[UDP_MIB_INERRORS];
    u64 packets = x->usage.packets;
    ktest::inject(udp_over_lo(c.port, c.spi, c.seq));
    bool delivered = skb_queue_len(&s->sk->receive_queue) == queued + 1;
    if (!KEXPECT_EQ(delivered, c.delivered)) printk("case: %s\n", c.name);
    bool policy_drop = !c.spi && !c.delivered;  // the sock refused it
    KEXPECT_EQ(static_cast<u32>(atomic_read(&s->sk->sk_drops)) - drops, policy_drop ? 1u : 0u);
    KEXPECT_EQ(udp_statistics[UDP_MIB_INERRORS] - errors, policy_drop ? 1u : 0u);
    KEXPECT_EQ(x->usage.packets - packets, c.spi == 0x400 && c.delivered ? 1u : 0u);
  }
  // What reaches the socket is the inner datagram itself.
  char buf[32] = {};
  kvec v{buf, sizeof buf};
  msghdr m{};
  KEXPECT_EQ(kernel_recvmsg(socks[0], &m, &v, 1, sizeof buf, MSG_DONTWAIT), static_cast<int>(sizeof PAYLOAD));
  KEXPECT_EQ(memcmp(buf, PAYLOAD, sizeof PAYLOAD), 0);
  KEXPECT(x->usage.bytes > 0);
  for (socket* s : socks) sock_release(s);
}

// A datagram sent to a port whose policies require ESP both ways goes out
// through the bundle (transform applied, sequence numbered) and in through
// the association, reaching the receiver intact; with the association
// gone its datagrams wait for a new one in a blackhole rather than go in clear.
KTEST(xfrm, datagrams_go_out_and_in_through_the_association) {
  null_esp_link link(0x500);
  const int dirs[] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
  for (int dir : dirs)
    KASSERT(xfrm_policy_insert(dir, udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true), 1) == 0);
  socket* rx = nullptr;
  socket* tx = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &rx) == 0);
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
  sockaddr_in a{AF_INET, cpu_to_be16(PROTECTED_PORT), LOOPBACK, {}};
  KASSERT(kernel_bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  auto send = [&]() { return send_payload(tx); };
  KEXPECT_EQ(send(), static_cast<int>(sizeof PAYLOAD));
  char buf[32] = {};
  kvec v{buf, sizeof buf};
  msghdr m{};
  KEXPECT_EQ(kernel_recvmsg(rx, &m, &v, 1, sizeof buf, MSG_DONTWAIT), static_cast<int>(sizeof PAYLOAD));
  KEXPECT_EQ(memcmp(buf, PAYLOAD, sizeof PAYLOAD), 0);
  KEXPECT_EQ(link.x->replay.out_seq, 1u);  // numbered on the way out
  KEXPECT_EQ(link.x->replay.in_seq, 1u);   // and accepted on the way in
  KEXPECT_EQ(link.x->usage.packets, 2u);

  KEXPECT_EQ(xfrm_state_delete(link.x), 0);
  KEXPECT(is_blackhole(PROTECTED_PORT));
  send();
  KEXPECT_EQ(skb_queue_len(&rx->sk->receive_queue), 0u);
  sock_release(tx);
  sock_release(rx);
}

// A TCP connection whose segments must all pass through ESP, both ways:
// the handshake completes, every segment transformed on the way out and
// accepted through the association on the way in.
KTEST(xfrm, tcp_connects_through_the_association) {
  null_esp_link link(0x600);
  const int dirs[] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
  for (int dir : dirs) {
    xfrm_policy* pol = udp_policy(0, XFRM_POLICY_ALLOW, true);
    pol->selector.proto = IPPROTO_TCP;
    pol->selector.dest_port_mask = 0;
    KASSERT(xfrm_policy_insert(dir, pol, 1) == 0);
  }
  ktest::lo_connection conn(6300);
  KEXPECT_EQ(static_cast<int>(conn.client->sk->sk_state), static_cast<int>(TCP_ESTABLISHED));
  u64 handshake = link.x->usage.packets;
  KEXPECT(handshake >= 6);  // SYN, SYN-ACK and ACK, each out and in
  KEXPECT_EQ(link.x->replay.out_seq * 2, handshake);
}

// A UDP sock with an ESP encapsulation type: keep-alives vanish, IKE
// datagrams (a zero marker) are its own, ESP inside goes through the
// association, whose encapsulation type must be the sock's, and the
// inner datagram reaches its port.
constexpr u16 ENCAP_PORT = 4500;

struct udp_rx {
  socket* sock = nullptr;
  explicit udp_rx(u16 port) {
    KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock) == 0);
    sockaddr_in a{AF_INET, cpu_to_be16(port), LOOPBACK, {}};
    KASSERT(kernel_bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  }
  ~udp_rx() { sock_release(sock); }
  u32 queued() const { return skb_queue_len(&sock->sk->receive_queue); }
  void drain() { skb_queue_purge(&sock->sk->receive_queue); }
  int set_encap(int type) { return kernel_setsockopt(sock, SOL_UDP, UDP_ENCAP, &type, sizeof type); }
};

// A datagram to ENCAP_PORT whose payload is `prefix` then, when spi is
// set, the null transform's header and an inner datagram to PROTECTED_PORT.
ktest::frame encapsulated(const u8* prefix, u32 prefix_len, u32 spi, u32 seq) {
  ktest::frame inner = udp_over_lo(PROTECTED_PORT, spi, seq);
  u32 inner_len = spi ? inner.len - ETH_HLEN - sizeof(iphdr) : 0;
  u32 udp_len = 8 + prefix_len + inner_len;
  ktest::frame f = ktest::ipv4_frame(IPPROTO_UDP, udp_len);
  udphdr uh{cpu_to_be16(ENCAP_PORT), cpu_to_be16(ENCAP_PORT), cpu_to_be16(static_cast<u16>(udp_len)), 0};
  memcpy(f.payload(), &uh, sizeof uh);
  memcpy(f.payload() + 8, prefix, prefix_len);
  memcpy(f.payload() + 8 + prefix_len, inner.payload(), inner_len);
  return f;
}

KTEST(xfrm, esp_in_udp_reaches_the_association) {
  null_esp_link link(0x700);
  link.x->udp_encap = static_cast<xfrm_encap_tmpl*>(kzalloc(sizeof(xfrm_encap_tmpl), GFP_KERNEL));
  link.x->udp_encap->encap_type = UDP_ENCAP_ESPINUDP;
  udp_rx outer(ENCAP_PORT), inner(PROTECTED_PORT);
  static const u8 keepalive[] = {0xFF}, ike[] = {0, 0, 0, 0, 1, 2, 3, 4, 5}, marker[8] = {};
  const struct {
    const char* name;
    u16 sock_type;
    const u8* prefix;
    u32 prefix_len;
    u32 spi;
    bool to_sock, decapsulated;
  } cases[] = {
      {"type 2: keep-alive", UDP_ENCAP_ESPINUDP, keepalive, 1, 0, false, false},
      {"type 2: IKE", UDP_ENCAP_ESPINUDP, ike, sizeof ike, 0, true, false},
      {"type 2: ESP", UDP_ENCAP_ESPINUDP, nullptr, 0, 0x700, false, true},
      {"type 2: ESP of an unknown SPI", UDP_ENCAP_ESPINUDP, nullptr, 0, 0x701, false, false},
      {"no type: ESP is plain UDP", 0, nullptr, 0, 0x700, true, false},
      {"type 1: ESP behind the marker, state of type 2", UDP_ENCAP_ESPINUDP_NON_IKE, marker, 8, 0x700, false, false},
      {"type 1: marker alone", UDP_ENCAP_ESPINUDP_NON_IKE, marker, 8, 0, true, false},
      {"type 1: no marker", UDP_ENCAP_ESPINUDP_NON_IKE, nullptr, 0, 0x700, true, false},
      {"type 1: keep-alive", UDP_ENCAP_ESPINUDP_NON_IKE, keepalive, 1, 0, false, false},
  };
  u32 seq = 0;
  for (const auto& c : cases) {
    KEXPECT_EQ(outer.set_encap(c.sock_type), 0);
    ktest::inject(encapsulated(c.prefix, c.prefix_len, c.spi, ++seq));
    bool ok = KEXPECT_EQ(outer.queued(), c.to_sock ? 1u : 0u);
    ok = KEXPECT_EQ(inner.queued(), c.decapsulated ? 1u : 0u) && ok;
    if (!ok) printk("case: %s\n", c.name);
    outer.drain();
    inner.drain();
  }
  // With the association of type 1 the marked ESP goes through, and what
  // arrives is the inner datagram itself.
  link.x->udp_encap->encap_type = UDP_ENCAP_ESPINUDP_NON_IKE;
  KEXPECT_EQ(outer.set_encap(UDP_ENCAP_ESPINUDP_NON_IKE), 0);
  ktest::inject(encapsulated(marker, 8, 0x700, ++seq));
  char buf[32] = {};
  kvec v{buf, sizeof buf};
  msghdr m{};
  KEXPECT_EQ(kernel_recvmsg(inner.sock, &m, &v, 1, sizeof buf, MSG_DONTWAIT), static_cast<int>(sizeof PAYLOAD));
  KEXPECT_EQ(memcmp(buf, PAYLOAD, sizeof PAYLOAD), 0);
  KEXPECT_EQ(outer.queued(), 0u);
}

// A transform of this test's own that completes later: the packet is
// parked until the test resumes it with the transform's result.
sk_buff* parked;
int park_input(xfrm_state*, sk_buff* skb) {
  parked = skb;
  return -EINPROGRESS;
}
const xfrm_type async_null_esp = {
    .description = "asynchronous null ESP", .proto = IPPROTO_ESP, .flags = XFRM_TYPE_REPLAY_PROT, .input = park_input};

// Input resumed after an asynchronous transform: a success delivers the
// inner datagram and moves the window; an integrity failure is counted;
// a number the window passed meanwhile is refused by the recheck.
KTEST(xfrm, input_resumes_after_an_asynchronous_transform) {
  null_esp_link link(0x900);
  xfrm_state* x = link.x;
  x->transform = &async_null_esp;
  x->legacy_window = 32;
  udp_rx rx(PROTECTED_PORT);
  const struct {
    const char* name;
    u32 seq;
    bool bad_integrity;
    u32 passed_meanwhile;  // a number accepted while the transform worked
    bool delivered;
  } cases[] = {
      {"opened", 1, false, 0, true},
      {"integrity failed", 2, true, 0, false},
      {"replayed meanwhile", 3, false, 3, false},
  };
  for (const auto& c : cases) {
    parked = nullptr;
    u32 integrity = x->counters.integrity_failed, replays = x->counters.replay;
    u64 packets = x->usage.packets;
    ktest::inject(udp_over_lo(PROTECTED_PORT, 0x900, c.seq));
    if (!KEXPECT(parked)) continue;
    KEXPECT_EQ(x->usage.packets, packets);  // not counted before the transform ends
    if (c.passed_meanwhile) {
      spin_guard_bh g(&x->lock);
      xfrm_replay_advance(x, cpu_to_be32(c.passed_meanwhile));
    }
    int nexthdr = c.bad_integrity ? -EBADMSG : null_esp_input(x, parked);
    local_bh_disable();
    KEXPECT_EQ(xfrm_input_resume(parked, nexthdr), 0);
    local_bh_enable();
    net_rx_action_run();
    bool ok = KEXPECT_EQ(rx.queued(), c.delivered ? 1u : 0u);
    ok = KEXPECT_EQ(x->usage.packets - packets, c.delivered ? 1u : 0u) && ok;
    ok = KEXPECT_EQ(x->counters.integrity_failed - integrity, c.bad_integrity ? 1u : 0u) && ok;
    ok = KEXPECT_EQ(x->counters.replay - replays, c.passed_meanwhile ? 1u : 0u) && ok;
    if (!ok) printk("case: %s\n", c.name);
    rx.drain();
  }
  KEXPECT_EQ(x->replay.in_seq, 3u);
  x->transform = &null_esp;
}

// An output transform of this test's own that completes later.
sk_buff* parked_output;
int park_output(xfrm_state*, sk_buff* skb) {
  parked_output = skb;
  return -EINPROGRESS;
}
const xfrm_type async_output_null_esp = {.description = "null ESP with asynchronous output",
                                         .proto = IPPROTO_ESP,
                                         .flags = XFRM_TYPE_REPLAY_PROT,
                                         .input = null_esp_input,
                                         .output = park_output};

// Output resumed after an asynchronous transform: the datagram waits, then
// leaves and arrives intact with the transform's success; a failed
// transform drops it.
KTEST(xfrm, output_resumes_after_an_asynchronous_transform) {
  null_esp_link link(0x950);
  link.x->transform = &async_output_null_esp;
  const int dirs[] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
  for (int dir : dirs)
    KASSERT(xfrm_policy_insert(dir, udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true), 1) == 0);
  udp_rx rx(PROTECTED_PORT);
  socket* tx = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
  const bool outcomes[] = {true, false};
  for (bool transformed : outcomes) {
    parked_output = nullptr;
    KEXPECT_EQ(send_payload(tx), static_cast<int>(sizeof PAYLOAD));
    if (!KEXPECT(parked_output)) continue;
    KEXPECT_EQ(rx.queued(), 0u);
    const int result = transformed ? null_esp_output(link.x, parked_output) : -EIO;
    local_bh_disable();
    KEXPECT_EQ(xfrm_output_resume(parked_output, result), transformed ? 0 : -EIO);
    local_bh_enable();
    net_rx_action_run();
    KEXPECT_EQ(rx.queued(), transformed ? 1u : 0u);
    rx.drain();
  }
  sock_release(tx);
  link.x->transform = &null_esp;
}

KTEST(xfrm, udp_encap_option) {
  ktest::inet_up();
  socket* s = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s) == 0);
  const struct {
    int value;
    int result;
  } cases[] = {{UDP_ENCAP_ESPINUDP, 0}, {UDP_ENCAP_ESPINUDP_NON_IKE, 0}, {UDP_ENCAP_RECORD_ONLY, 0}, {0, 0},
               {4, -ENOPROTOOPT}, {-1, -ENOPROTOOPT}};
  int expect = 0;
  for (const auto& c : cases) {
    KEXPECT_EQ(kernel_setsockopt(s, SOL_UDP, UDP_ENCAP, &c.value, sizeof c.value), c.result);
    if (!c.result) expect = c.value;
    int got = -1;
    u32 len = sizeof got;
    KEXPECT_EQ(kernel_getsockopt(s, SOL_UDP, UDP_ENCAP, &got, &len), 0);
    KEXPECT_EQ(got, expect);
  }
  // A sock with an encapsulation mode tells its encapsulation when it goes.
  static int destroyed;
  destroyed = 0;
  KEXPECT_EQ(kernel_setsockopt(s, SOL_UDP, UDP_ENCAP, &cases[0].value, sizeof cases[0].value), 0);
  udp_sk(s->sk)->encap_destroy_hook = [](sock*) { destroyed++; };
  sock_release(s);
  KEXPECT_EQ(destroyed, 1);
}

// The test key manager's sock policy option: direction, action and
// whether ESP is needed, one byte each, for all of IPv4.
xfrm_policy* km_parse_socket_policy(sock*, int opt, u8* data, int len, int* dir) {
  if (opt != IP_XFRM_POLICY || len != 3 || data[0] > 1) return nullptr;  // *dir stays negative
  xfrm_policy* pol = udp_policy(0, data[1], data[2]);
  pol->selector.proto = 0;
  pol->selector.dest_port_mask = 0;
  *dir = data[0];
  return pol;
}

int set_sock_policy(socket* s, u8 dir, u8 action, bool needs_esp) {
  u8 opt[3] = {dir, action, needs_esp};
  return kernel_setsockopt(s, SOL_IP, IP_XFRM_POLICY, opt, sizeof opt);
}

constexpr int SOCK_OUT = XFRM_POLICY_MAX + XFRM_POLICY_OUT, SOCK_IN = XFRM_POLICY_MAX + XFRM_POLICY_IN;

// A sock's own policies, set through the key manager's option format,
// govern its traffic with no policy in the database: blocking, then
// through the association; a replacement leaves one policy, and the sock
// closing deletes it. An inbound one refuses plain datagrams.
KTEST(xfrm, sock_policies_govern_their_sock) {
  null_esp_link link(0x900);
  udp_rx rx(PROTECTED_PORT);
  socket* tx = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
  u8 odd[2] = {};
  KEXPECT_EQ(kernel_setsockopt(tx, SOL_IP, IP_XFRM_POLICY, odd, sizeof odd), -EINVAL);  // no manager has it yet
  km.mgr.parse_socket_policy = km_parse_socket_policy;
  KEXPECT_EQ(kernel_setsockopt(tx, SOL_IP, IP_XFRM_POLICY, odd, sizeof odd), -EINVAL);  // the manager refuses it
  auto send = [&]() { return send_payload(tx); };
  KEXPECT_EQ(set_sock_policy(tx, XFRM_POLICY_OUT, XFRM_POLICY_BLOCK, false), 0);
  KEXPECT_EQ(xfrm_policy_count(SOCK_OUT), 1);
  KEXPECT_EQ(xfrm_policy_count(XFRM_POLICY_OUT), 0);
  KEXPECT_EQ(send(), -EPERM);
  KEXPECT_EQ(set_sock_policy(tx, XFRM_POLICY_OUT, XFRM_POLICY_ALLOW, true), 0);
  KEXPECT_EQ(xfrm_policy_count(SOCK_OUT), 1);
  KEXPECT_EQ(send(), static_cast<int>(sizeof PAYLOAD));
  KEXPECT_EQ(rx.queued(), 1u);
  KEXPECT_EQ(link.x->replay.out_seq, 1u);
  // The bundle made for the sock's own policy waits on the sock bundle
  // list until the next collection lets go of it.
  KEXPECT(xfrm_policy_sk_bundles != nullptr && xfrm_policy_sk_bundles->xfrm == link.x);
  __xfrm_garbage_collect(&init_net);
  KEXPECT(xfrm_policy_sk_bundles == nullptr);
  rx.drain();
  // The receiver's own inbound policy wants ESP: a plain datagram is
  // refused, a protected one passes.
  KEXPECT_EQ(set_sock_policy(rx.sock, XFRM_POLICY_IN, XFRM_POLICY_ALLOW, true), 0);
  ktest::inject(udp_over_lo(PROTECTED_PORT, 0, 0));
  KEXPECT_EQ(rx.queued(), 0u);
  KEXPECT_EQ(send(), static_cast<int>(sizeof PAYLOAD));
  KEXPECT_EQ(rx.queued(), 1u);
  sock_release(tx);
  KEXPECT_EQ(xfrm_policy_count(SOCK_OUT), 0);
  KEXPECT_EQ(xfrm_policy_count(SOCK_IN), 1);
}

// A listener's own policy is copied into each connection it makes;
// closing them deletes every copy.
KTEST(xfrm, accepted_connections_copy_the_listeners_policy) {
  setup();
  km.mgr.parse_socket_policy = km_parse_socket_policy;
  socket* server = nullptr;
  socket* client = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &server) == 0);
  KEXPECT_EQ(set_sock_policy(server, XFRM_POLICY_IN, XFRM_POLICY_ALLOW, false), 0);
  sockaddr_in a{AF_INET, cpu_to_be16(6400), LOOPBACK, {}};
  KASSERT(kernel_bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  KASSERT(kernel_listen(server, 4) == 0);
  KASSERT(sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &client) == 0);
  kernel_connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a, O_NONBLOCK);
  local_bh_disable();
  local_bh_enable();  // the handshake runs here
  KEXPECT_EQ(static_cast<int>(client->sk->sk_state), static_cast<int>(TCP_ESTABLISHED));
  KEXPECT_EQ(xfrm_policy_count(SOCK_IN), 2);  // the listener's and the new connection's copy
  sock_release(client);
  sock_release(server);
  KEXPECT_EQ(xfrm_policy_count(SOCK_IN), 0);
  teardown();
}

// A datagram whose policies want a tunnel both ways leaves inside a new
// IPv4 header from the tunnel's near end to its far one (seen by a raw ESP
// sock), and its inner datagram starts over on arrival and reaches the
// port. Decapsulated by a tunnel no inbound policy asks for, it is refused.
KTEST(xfrm, datagrams_travel_through_a_tunnel) {
  null_esp_link link(0x800, XFRM_MODE_TUNNEL);
  const int dirs[] = {XFRM_POLICY_OUT, XFRM_POLICY_IN};
  xfrm_policy* in_policy = nullptr;
  for (int dir : dirs) {
    xfrm_policy* pol = udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true);
    pol->templates[0].mode = XFRM_MODE_TUNNEL;
    pol->templates[0].dest_addr = TUNNEL_END;
    pol->templates[0].source_addr = LOOPBACK;
    KASSERT(xfrm_policy_insert(dir, pol, 1) == 0);
    if (dir == XFRM_POLICY_IN) in_policy = pol;
  }
  // The bundle's overhead counts the outer header.
  flow_key fl = udp_flow(PROTECTED_PORT);
  ipv4_route* rt = ip_route_output_flow(&init_net, &fl, nullptr);
  KASSERT(!IS_ERR(rt));
  KEXPECT(rt->dst.xfrm == link.x);
  KEXPECT_EQ(rt->dst.header_len, 20 + 12);
  KEXPECT_EQ(dst_mtu(&rt->dst), dst_mtu(rt->dst.path) - 32);
  ip_rt_put(rt);

  udp_rx rx(PROTECTED_PORT);
  socket* raw = nullptr;
  socket* tx = nullptr;
  KASSERT(sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ESP, &raw) == 0);
  KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
  auto send = [&]() { return send_payload(tx); };
  KEXPECT_EQ(send(), static_cast<int>(sizeof PAYLOAD));
  u8 outer[96] = {};
  kvec v{outer, sizeof outer};
  msghdr m{};
  constexpr int OUTER_LEN = 20 + 12 + 20 + 8 + sizeof PAYLOAD;
  KEXPECT_EQ(kernel_recvmsg(raw, &m, &v, 1, sizeof outer, MSG_DONTWAIT), OUTER_LEN);
  const iphdr* top = reinterpret_cast<const iphdr*>(outer);
  const iphdr* inner = reinterpret_cast<const iphdr*>(outer + 32);
  KEXPECT_EQ(top->protocol, IPPROTO_ESP);
  KEXPECT_EQ(top->saddr, LOOPBACK);
  KEXPECT_EQ(top->daddr, TUNNEL_END);
  KEXPECT_EQ(outer[20 + 8], IPPROTO_IPIP);  // the transform's next header
  KEXPECT_EQ(inner->protocol, IPPROTO_UDP);
  KEXPECT_EQ(inner->daddr, LOOPBACK);
  char buf[32] = {};
  kvec rv{buf, sizeof buf};
  msghdr rm{};
  KEXPECT_EQ(kernel_recvmsg(rx.sock, &rm, &rv, 1, sizeof buf, MSG_DONTWAIT), static_cast<int>(sizeof PAYLOAD));
  KEXPECT_EQ(memcmp(buf, PAYLOAD, sizeof PAYLOAD), 0);
  KEXPECT_EQ(link.x->usage.packets, 2u);  // out and in

  KEXPECT_EQ(xfrm_policy_delete(in_policy, XFRM_POLICY_IN), 0);
  KEXPECT_EQ(send(), static_cast<int>(sizeof PAYLOAD));
  KEXPECT_EQ(kernel_recvmsg(raw, &m, &v, 1, sizeof outer, MSG_DONTWAIT), OUTER_LEN);
  KEXPECT_EQ(rx.queued(), 0u);
  sock_release(tx);
  sock_release(raw);
}

KTEST(xfrm, transform_type_registry) {
  ktest::inet_up();  // types live in IPv4's family record
  static const xfrm_type esp = {.description = "ESP", .proto = IPPROTO_ESP};
  static const xfrm_type other = {.description = "other ESP", .proto = IPPROTO_ESP};
  KEXPECT(xfrm_get_type(IPPROTO_ESP, AF_INET) == nullptr);
  KEXPECT_EQ(xfrm_register_type(&esp, AF_INET), 0);
  KEXPECT_EQ(xfrm_register_type(&other, AF_INET), -EEXIST);
  KEXPECT_EQ(xfrm_register_type(&esp, 10), -EAFNOSUPPORT);
  KEXPECT(xfrm_get_type(IPPROTO_ESP, AF_INET) == &esp);
  KEXPECT_EQ(xfrm_unregister_type(&other, AF_INET), -ENOENT);
  KEXPECT_EQ(xfrm_unregister_type(&esp, AF_INET), 0);
  KEXPECT(xfrm_get_type(IPPROTO_ESP, AF_INET) == nullptr);
}

// A second association like null_esp_link's, added to the database.
xfrm_state* add_null_esp(u32 spi) {
  xfrm_state* x = esp_state(spi);
  x->transform = &null_esp;
  x->header_bytes = 12;
  KEXPECT_EQ(xfrm_state_add(x), 0);
  return x;
}

// A flow's bundle is made once and handed out again from the flow cache
// while its association, its policy and its routes stand; a change of any
// of them makes the next lookup build a new one, and a flow waiting for an
// association is resolved again each time.
KTEST(xfrm, bundles_are_cached_until_their_flow_changes) {
  null_esp_link link(0x800);
  xfrm_policy* pol = udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true);
  KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1) == 0);
  dst_entry* first = output_route(PROTECTED_PORT);
  KASSERT(!IS_ERR(first));
  KEXPECT(first->xfrm == link.x);
  dst_entry* again = output_route(PROTECTED_PORT);
  KEXPECT(again == first);
  dst_release(again);
  KEXPECT_EQ(km.acquires, 0);
  // The association goes: the flow waits (nobody takes the acquire yet)
  // and the old bundle fails its check.
  KEXPECT_EQ(xfrm_state_delete(link.x), 0);
  KEXPECT(first->ops->check(first, 0) == nullptr);
  KEXPECT(is_blackhole(PROTECTED_PORT));
  KEXPECT(is_blackhole(PROTECTED_PORT));
  KEXPECT_EQ(km.acquires, 2);
  dst_release(first);
  // A new association gives a new bundle, cached in turn.
  xfrm_state* x = add_null_esp(0x801);
  dst_entry* second = output_route(PROTECTED_PORT);
  KASSERT(!IS_ERR(second));
  KEXPECT(second->xfrm == x);
  again = output_route(PROTECTED_PORT);
  KEXPECT(again == second);
  dst_release(again);
  // A replaced policy makes its bundles fail their check; the replacement
  // decides from then on.
  KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, udp_policy(PROTECTED_PORT, XFRM_POLICY_BLOCK, false), 0) == 0);
  KEXPECT(second->ops->check(second, 0) == nullptr);
  KEXPECT_EQ(output_result(PROTECTED_PORT), -EPERM);
  dst_release(second);
  // lo going down takes the flow's bundle out of the cache at once.
  KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true), 0) == 0);
  dst_entry* third = output_route(PROTECTED_PORT);
  KASSERT(!IS_ERR(third));
  dst_release(third);
  int cached = flow_cache_count(smp_processor_id());
  ktest::set_lo_up(false);
  KEXPECT_EQ(flow_cache_count(smp_processor_id()), cached - 1);
  ktest::set_lo_up(true);
  xfrm_pol_put(pol);
  xfrm_state_put(x);
}

// A cached bundle lasts only while what lies under it stays: a newer
// association of the same kind or a new route generation makes the flow's
// next lookup build another. Its MTU is what the route leaves after the
// transform, and follows the route's.
KTEST(xfrm, bundles_follow_their_associations_and_routes) {
  null_esp_link link(0xA00);
  xfrm_policy* pol = udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true);
  KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, pol, 1) == 0);
  struct {
    const char* name;
    void (*change)();
  } const changes[] = {
      {"newer association", [] { xfrm_state_put(add_null_esp(0xA01)); }},
      {"route generation", [] { rt_cache_flush(&init_net); }},
  };
  for (const auto& c : changes) {
    dst_entry* before = output_route(PROTECTED_PORT);
    KASSERT(!IS_ERR(before));
    c.change();
    dst_entry* after = output_route(PROTECTED_PORT);
    KASSERT(!IS_ERR(after));
    if (!KEXPECT(before->ops->check(before, 0) == nullptr) || !KEXPECT(after != before)) printk("case: %s\n", c.name);
    KEXPECT(after->ops->check(after, 0) == after);
    dst_release(before);
    dst_release(after);
  }
  ktest::set_lo_mtu(1400);
  dst_entry* small = output_route(PROTECTED_PORT);
  KASSERT(!IS_ERR(small));
  KEXPECT_EQ(dst_mtu(small), 1400u - 12);
  dst_release(small);
  ktest::set_lo_mtu(65536);
  xfrm_pol_put(pol);
}

// Sends n datagrams from tx to PROTECTED_PORT: how many the sends took.
int send_many(socket* tx, int n) {
  int taken = 0;
  for (int i = 0; i < n; ++i) taken += send_payload(tx) == static_cast<int>(sizeof PAYLOAD);
  return taken;
}

// Runs a pending retry of the hold queue now, as its timer would.
bool fire_hold_timer(xfrm_policy* pol) {
  if (!del_timer(&pol->hold_timer)) return false;
  local_bh_disable();
  pol->hold_timer.function(pol->hold_timer.data);
  local_bh_enable();
  return true;
}

struct held_flow {
  null_esp_link link{0x900};
  xfrm_policy* out = udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true);
  socket* tx = nullptr;
  udp_rx rx{PROTECTED_PORT};
  held_flow() {
    KASSERT(xfrm_state_delete(link.x) == 0);
    km.mgr.query = [](xfrm_state*, xfrm_template*, xfrm_policy*) {
      km.acquires++;
      return 0;
    };
    sysctl_xfrm_larval_drop = 0;
    KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, out, 1) == 0);
    KASSERT(xfrm_policy_insert(XFRM_POLICY_IN, udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true), 1) == 0);
    KASSERT(sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &tx) == 0);
  }
  ~held_flow() {
    sysctl_xfrm_larval_drop = 1;
    sock_release(tx);
    xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false);
    xfrm_pol_put(out);
  }
  u32 held(const xfrm_policy* p) const { return skb_queue_len(&p->hold_queue); }
};

// With "xfrm_larval_drop" cleared, datagrams of a flow whose association
// is being acquired wait in the policy's queue (at most 101 of them),
// retried after 100 ms, 200 ms, ...; once the association exists they all
// leave through it and arrive.
KTEST(xfrm, held_packets_leave_once_the_association_exists) {
  held_flow f;
  KEXPECT_EQ(send_many(f.tx, 3), 3);
  KEXPECT_EQ(f.held(f.out), 3u);
  KEXPECT_EQ(f.rx.queued(), 0u);
  KEXPECT(timer_pending(&f.out->hold_timer));
  KEXPECT_EQ(f.out->hold_timer.expires - jiffies, 100u);
  KEXPECT(fire_hold_timer(f.out));  // still no association: wait twice as long
  KEXPECT_EQ(f.held(f.out), 3u);
  KEXPECT_EQ(f.out->hold_timeout, 200u);
  KEXPECT(timer_pending(&f.out->hold_timer));
  xfrm_state* x = add_null_esp(0x901);
  KEXPECT(fire_hold_timer(f.out));
  KEXPECT_EQ(f.held(f.out), 0u);
  KEXPECT(!timer_pending(&f.out->hold_timer));
  KEXPECT_EQ(f.rx.queued(), 3u);
  KEXPECT_EQ(x->replay.out_seq, 3u);  // each one went through the association
  // With the association there, datagrams go straight through.
  KEXPECT_EQ(send_many(f.tx, 1), 1);
  KEXPECT_EQ(f.rx.queued(), 4u);
  KEXPECT_EQ(f.held(f.out), 0u);
  xfrm_state_put(x);
}

// With "xfrm_larval_drop" cleared, a sender that may sleep waits for its
// association rather than queueing, and goes out through it once a key
// manager has added it; a signal ends the wait with -ERESTART.
KTEST(xfrm, a_sender_that_may_sleep_waits_for_its_association) {
  held_flow f;
  flow_key fl = udp_flow(PROTECTED_PORT);
  fl.flags |= FLOWI_FLAG_CAN_SLEEP;
  auto lookup = [&fl] {
    flow_key k = fl;
    ipv4_route* rt = ip_route_output_flow(&init_net, &k, nullptr);
    return IS_ERR(rt) ? reinterpret_cast<dst_entry*>(rt) : &rt->dst;
  };
  dst_entry* got = nullptr;
  xfrm_state* x = nullptr;
  auto add_once_asleep = [&] {
    if (!x && !list_empty(&km_waitq.task_list)) x = add_null_esp(0x902);
  };
  KEXPECT(ktest::run_in_thread([&] { got = lookup(); }, 100000, add_once_asleep));
  KASSERT(x != nullptr);  // it slept until the association came
  KEXPECT(!IS_ERR(got) && got->xfrm == x);
  if (!IS_ERR(got)) dst_release(got);
  KEXPECT_EQ(f.held(f.out), 0u);
  KEXPECT_EQ(xfrm_state_delete(x), 0);
  KEXPECT(ktest::run_in_thread([&] {
    set_ti_thread_flag(task_thread_info(get_current()), TIF_SIGPENDING);
    got = lookup();
    clear_ti_thread_flag(task_thread_info(get_current()), TIF_SIGPENDING);
  }));
  KEXPECT(got == ERR_PTR(-ERESTART));
  xfrm_state_put(x);
}

KTEST(xfrm, hold_queue_is_bounded_in_size_and_time) {
  held_flow f;
  KEXPECT_EQ(send_many(f.tx, 102), 101);
  KEXPECT_EQ(f.held(f.out), 101u);
  // Retries after 0.1, 0.2, ... 51.2 s find no association; the one due
  // after 102.4 s gives up and drops them all.
  int retries = 0;
  while (fire_hold_timer(f.out)) ++retries;
  KEXPECT_EQ(retries, 11);
  KEXPECT_EQ(f.held(f.out), 0u);
  KEXPECT_EQ(f.out->hold_timeout, 0u);
  KEXPECT_EQ(f.rx.queued(), 0u);
}

// Replacing the policy moves its waiting datagrams to the new one, retried
// at once; deleting the policy drops them.
KTEST(xfrm, replaced_policy_passes_its_held_packets_on) {
  held_flow f;
  KEXPECT_EQ(send_many(f.tx, 2), 2);
  xfrm_policy* next = udp_policy(PROTECTED_PORT, XFRM_POLICY_ALLOW, true);
  KASSERT(xfrm_policy_insert(XFRM_POLICY_OUT, next, 0) == 0);
  KEXPECT_EQ(f.held(f.out), 0u);
  KEXPECT(!timer_pending(&f.out->hold_timer));
  KEXPECT_EQ(f.held(next), 2u);
  KEXPECT(timer_pending(&next->hold_timer));
  KEXPECT_EQ(next->hold_timer.expires, static_cast<u32>(jiffies));
  xfrm_state* x = add_null_esp(0x902);
  KEXPECT(fire_hold_timer(next));
  KEXPECT_EQ(f.rx.queued(), 2u);
  // Held again, then the policy is deleted: nothing is sent.
  xfrm_state_delete(x);
  KEXPECT_EQ(send_many(f.tx, 2), 2);
  KEXPECT_EQ(f.held(next), 2u);
  KEXPECT_EQ(xfrm_policy_delete(next, XFRM_POLICY_OUT), 0);
  KEXPECT_EQ(f.held(next), 0u);
  KEXPECT(!timer_pending(&next->hold_timer));
  KEXPECT_EQ(f.rx.queued(), 2u);
  xfrm_pol_put(next);
  xfrm_state_put(x);
}

}  // namespace
}  // namespace zelvo
