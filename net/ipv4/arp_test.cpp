// ARP and the neighbour table on a test Ethernet device: requests for our
// address answered and their sender learnt, resolution of a next hop with
// the packets that wait for it, failure after the probes, the update rule,
// the hash table growing, proxy answers with each device's own settings,
// and /proc/net/arp.
#include <zelvo/net/arp.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/ktest.h>
#include <zelvo/slab.h>

#include "../ktest_netdev.h"
#include "../../kernel/ktest_sysctl.h"
#include "../../kernel/ktest_tasks.h"
#include "ktest_inet.h"
#include "ktest_inet_nic.h"

namespace zelvo {

namespace {

u32 ip4(u32 a, u32 b, u32 c, u32 d) { return htonl_c(a << 24 | b << 16 | c << 8 | d); }

const u8 kPeerMac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x22};
const u8 kOtherMac[ETH_ALEN] = {0x02, 0, 0, 0, 0, 0x33};

struct arp_frame {
  u8 dst[6], src[6];
  u16 type;
  arphdr h;
  u8 sha[6];
  u8 sip[4];
  u8 tha[6];
  u8 tip[4];
} __attribute__((packed));
static_assert(sizeof(arp_frame) == 42);

arp_frame make_arp(u16 op, const u8* sha, u32 sip, const u8* tha, u32 tip, const u8* dst) {
  arp_frame f{};
  memcpy(f.dst, dst, 6);
  memcpy(f.src, sha, 6);
  f.type = cpu_to_be16(ETH_P_ARP);
  f.h = {cpu_to_be16(ARPHRD_ETHER), cpu_to_be16(ETH_P_IP), 6, 4, cpu_to_be16(op)};
  memcpy(f.sha, sha, 6);
  memcpy(f.sip, &sip, 4);
  if (tha) memcpy(f.tha, tha, 6);
  memcpy(f.tip, &tip, 4);
  return f;
}

void receive(net_device* dev, const void* bytes, u32 len) {
  sk_buff* skb = alloc_skb(len + 32, GFP_KERNEL);
  skb_reserve(skb, 16);
  memcpy(skb_put(skb, len), bytes, len);
  skb->dev = dev;
  skb->protocol = eth_type_trans(skb, dev);
  netif_rx(skb);
  net_rx_action_run();
}

net_device* arp_nic(u8 n) { return ktest::add_inet_nic(n); }
void drop_nic(net_device* dev) { ktest::drop_inet_nic(dev); }

sk_buff* take_sent(net_device* dev) { return skb_dequeue(&ktest::nic_of(dev)->sent); }

// Sends a UDP datagram from a kernel socket.
int udp_send(u32 daddr, u32 len) {
  socket* sock;
  if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock)) return -1;
  sockaddr_in to{AF_INET, cpu_to_be16(9), daddr, {}};
  u8* payload = static_cast<u8*>(kzalloc(2000, GFP_KERNEL));
  msghdr m = {};
  m.msg_name = &to;
  m.msg_namelen = sizeof to;
  kvec iov = {payload, len};
  int r = kernel_sendmsg(sock, &m, &iov, 1, len);
  sock_release(sock);
  kfree(payload);
  return r;
}

int count_arp_requests(net_device* dev, u32 target) {
  int n = 0;
  while (sk_buff* skb = take_sent(dev)) {
    auto* f = reinterpret_cast<arp_frame*>(skb->data);
    if (skb->len >= sizeof(arp_frame) && f->type == cpu_to_be16(ETH_P_ARP) && f->h.ar_op == cpu_to_be16(ARPOP_REQUEST) &&
        !memcmp(f->tip, &target, 4))
      ++n;
    kfree_skb(skb);
  }
  return n;
}

}  // namespace

KTEST(arp, request_for_our_address_is_answered_and_sender_learnt) {
  net_device* dev = arp_nic(1);
  arp_frame req = make_arp(ARPOP_REQUEST, kPeerMac, ip4(10, 0, 1, 2), nullptr, ip4(10, 0, 1, 1), dev->broadcast);
  receive(dev, &req, sizeof req);
  sk_buff* reply = take_sent(dev);
  KASSERT(reply);
  KEXPECT_EQ(reply->len, 42u);
  auto* f = reinterpret_cast<arp_frame*>(reply->data);
  KEXPECT(!memcmp(f->dst, kPeerMac, 6));
  KEXPECT_EQ(be16_to_cpu(f->h.ar_op), ARPOP_REPLY);
  KEXPECT(!memcmp(f->sha, dev->dev_addr, 6));
  u32 sip, tip;
  memcpy(&sip, f->sip, 4);
  memcpy(&tip, f->tip, 4);
  KEXPECT_EQ(sip, ip4(10, 0, 1, 1));
  KEXPECT_EQ(tip, ip4(10, 0, 1, 2));
  kfree_skb(reply);
  u32 peer = ip4(10, 0, 1, 2);
  neighbour* n = neigh_lookup(&arp_tbl, &peer, dev);
  KASSERT(n);
  KEXPECT_EQ(n->nud_state, NUD_STALE);
  KEXPECT(!memcmp(n->ha, kPeerMac, 6));
  neigh_release(n);
  // Requests for other hosts, and truncated or mis-sized ones, get nothing.
  arp_frame other = make_arp(ARPOP_REQUEST, kOtherMac, ip4(10, 0, 1, 3), nullptr, ip4(10, 0, 1, 9), dev->broadcast);
  receive(dev, &other, sizeof other);
  arp_frame bad = req;
  bad.h.ar_hln = 4;
  receive(dev, &bad, sizeof bad);
  receive(dev, &req, 30);
  KEXPECT(!take_sent(dev));
  drop_nic(dev);
}

KTEST(arp, packets_wait_for_resolution_and_leave_with_the_learnt_address) {
  net_device* dev = arp_nic(2);
  u32 peer = ip4(10, 0, 2, 7);
  KEXPECT_EQ(udp_send(peer, 100), 100);
  KEXPECT_EQ(udp_send(peer, 200), 200);
  KEXPECT_EQ(count_arp_requests(dev, peer), 1);  // one broadcast request; the datagrams wait
  neighbour* n = neigh_lookup(&arp_tbl, &peer, dev);
  KASSERT(n);
  KEXPECT_EQ(n->nud_state, NUD_INCOMPLETE);
  KEXPECT_EQ(skb_queue_len(&n->arp_queue), 2u);
  arp_frame rep = make_arp(ARPOP_REPLY, kPeerMac, peer, dev->dev_addr, ip4(10, 0, 2, 1), dev->dev_addr);
  receive(dev, &rep, sizeof rep);
  KEXPECT_EQ(n->nud_state, NUD_REACHABLE);
  KEXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
  int sent = 0;
  while (sk_buff* skb = take_sent(dev)) {
    KEXPECT(!memcmp(skb->data, kPeerMac, 6));
    KEXPECT_EQ(skb->data[12], 0x08);
    KEXPECT_EQ(skb->data[13], 0x00);
    kfree_skb(skb);
    ++sent;
  }
  KEXPECT_EQ(sent, 2);
  // Later datagrams go at once.
  udp_send(peer, 10);
  sk_buff* skb = take_sent(dev);
  KEXPECT(skb && !memcmp(skb->data, kPeerMac, 6));
  if (skb) kfree_skb(skb);
  neigh_release(n);
  drop_nic(dev);
}

KTEST(arp, unanswered_resolution_fails_after_three_requests) {
  net_device* dev = arp_nic(3);
  u32 peer = ip4(10, 0, 3, 9);
  udp_send(peer, 64);
  neighbour* n = neigh_lookup(&arp_tbl, &peer, dev);
  KASSERT(n);
  for (int i = 0; i < 4000 && n->nud_state != NUD_FAILED; ++i) ktest::tick_once();
  KEXPECT_EQ(n->nud_state, NUD_FAILED);
  KEXPECT_EQ(count_arp_requests(dev, peer), 3);
  KEXPECT_EQ(skb_queue_len(&n->arp_queue), 0u);
  neigh_release(n);
  drop_nic(dev);
}

KTEST(arp, pending_queue_keeps_the_newest_within_its_byte_limit) {
  net_device* dev = arp_nic(4);
  u32 peer = ip4(10, 0, 4, 9);
  for (int i = 0; i < 60; ++i) udp_send(peer, 1400);
  neighbour* n = neigh_lookup(&arp_tbl, &peer, dev);
  KASSERT(n);
  KEXPECT(n->arp_queue_len_bytes <= 65536u);
  KEXPECT(skb_queue_len(&n->arp_queue) < 60u);
  KEXPECT(arp_tbl.stats.unres_discards > 0u);
  count_arp_requests(dev, peer);
  neigh_release(n);
  drop_nic(dev);
}

KTEST(arp, update_rule) {
  net_device* dev = arp_nic(5);
  struct {
    u8 from;
    const u8* addr;
    u8 to;
    u32 flags;
    int result;
    u8 state;
    const u8* ha;
  } cases[] = {
      {NUD_REACHABLE, kPeerMac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0, NUD_REACHABLE, kPeerMac},  // same address
      {NUD_REACHABLE, kOtherMac, NUD_STALE, 0, 0, NUD_REACHABLE, kPeerMac},  // different, no override
      {NUD_REACHABLE, kOtherMac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0, NUD_STALE, kOtherMac},
      {NUD_REACHABLE, kOtherMac, NUD_REACHABLE, NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, kPeerMac},
      {NUD_PERMANENT, kOtherMac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, -EPERM, NUD_PERMANENT, kPeerMac},
      {NUD_NONE, nullptr, NUD_STALE, 0, -EINVAL, NUD_NONE, nullptr},
  };
  u32 addr = ip4(10, 0, 5, 20);
  for (auto& c : cases) {
    neighbour* n = __ipv4_neigh_lookup_create(dev, addr);
    KASSERT(!IS_ERR(n));
    if (c.from != NUD_NONE) KEXPECT_EQ(neigh_update(n, kPeerMac, c.from, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
    KEXPECT_EQ(neigh_update(n, c.addr, c.to, c.flags), c.result);
    KEXPECT_EQ(n->nud_state, c.state);
    if (c.ha) KEXPECT(!memcmp(n->ha, c.ha, 6));
    neigh_release(n);
    neigh_ifdown(&arp_tbl, dev);
  }
  drop_nic(dev);
}

KTEST(arp, ninth_entry_doubles_the_buckets_and_flush_unlinks) {
  net_device* dev = arp_nic(6);
  neigh_ifdown(&arp_tbl, nullptr);
  neigh_table_clear(&arp_tbl);
  neigh_table_init(&arp_tbl);
  KEXPECT_EQ(arp_tbl.nht->hash_shift, 3u);
  neighbour* held = nullptr;
  for (u32 i = 1; i <= 9; ++i) {
    u32 a = ip4(10, 0, 6, 100 + i);
    neighbour* n = __ipv4_neigh_lookup_create(dev, a);
    KASSERT(!IS_ERR(n));
    if (i == 1) held = n;
    else neigh_release(n);
  }
  KEXPECT_EQ(arp_tbl.nht->hash_shift, 4u);
  u32 a = ip4(10, 0, 6, 101);
  neighbour* again = neigh_lookup(&arp_tbl, &a, dev);
  KEXPECT_EQ(again, held);
  if (again) neigh_release(again);
  neigh_ifdown(&arp_tbl, dev);
  KEXPECT(!neigh_lookup(&arp_tbl, &a, dev));
  KEXPECT(held->dead);
  KEXPECT(held->output == neigh_blackhole);
  neigh_release(held);
  drop_nic(dev);
}

namespace {

// The reply a device sent for tip to the asker, or null.
bool answered(net_device* dev, u32 for_ip, u32 to_ip) {
  sk_buff* skb = take_sent(dev);
  if (!skb) return false;
  auto* f = reinterpret_cast<arp_frame*>(skb->data);
  bool ok = skb->len == sizeof(arp_frame) && f->h.ar_op == cpu_to_be16(ARPOP_REPLY) && !memcmp(f->sha, dev->dev_addr, 6) &&
            !memcmp(f->sip, &for_ip, 4) && !memcmp(f->tip, &to_ip, 4) && !memcmp(f->dst, kPeerMac, 6);
  kfree_skb(skb);
  return ok;
}

int write_setting(net_device* dev, const char* name, const char* value) {
  char path[64], buf[16];
  snprintf(path, sizeof path, "net/ipv4/neigh/%s/%s", dev->name, name);
  size_t len = strlcpy(buf, value, sizeof buf);
  return static_cast<int>(ktest::file_io(path, buf, len, 1));
}

}  // namespace

// A device with forwarding on answers for an address behind another device
// when a proxy entry (or proxy ARP) covers it: at once with its own proxy
// delay 0, else from the proxy queue once the delay passed. The defaults
// and the other device keep their settings.
KTEST(arp, proxy_answers_follow_the_device_settings) {
  net_device* a = arp_nic(7);
  net_device* b = arp_nic(8);
  in_device* ia = __in_dev_get_rtnl(a);
  ipv4_devconf_set(&ia->cnf, IPV4_DEVCONF_FORWARDING, 1);
  const u32 asker = ip4(10, 0, 7, 2), behind_b = ip4(10, 0, 8, 9), beside = ip4(10, 0, 7, 9);
  arp_frame req = make_arp(ARPOP_REQUEST, kPeerMac, asker, nullptr, behind_b, a->broadcast);
  receive(a, &req, sizeof req);
  KEXPECT(!take_sent(a));  // nothing covers it yet

  KEXPECT_EQ(write_setting(a, "proxy_delay", "0\n"), 2);
  KEXPECT_EQ(neigh_parms_of(&arp_tbl, a)->proxy_delay, 0);
  KEXPECT_EQ(neigh_parms_of(&arp_tbl, b)->proxy_delay, 800);
  KEXPECT_EQ(arp_tbl.parms.proxy_delay, 800);
  rtnl_lock();
  KEXPECT(pneigh_lookup(&arp_tbl, &behind_b, a, true) != nullptr);
  rtnl_unlock();
  receive(a, &req, sizeof req);
  KEXPECT(answered(a, behind_b, asker));
  // An address on the asking device's own link is not proxied.
  arp_frame same_link = make_arp(ARPOP_REQUEST, kPeerMac, asker, nullptr, beside, a->broadcast);
  receive(a, &same_link, sizeof same_link);
  KEXPECT(!take_sent(a));

  // Proxy ARP on the device covers every address behind b, answered after
  // the device's delay (20 hundredths).
  rtnl_lock();
  KEXPECT_EQ(pneigh_delete(&arp_tbl, &behind_b, a), 0);
  rtnl_unlock();
  ipv4_devconf_set(&ia->cnf, IPV4_DEVCONF_PROXY_ARP, 1);
  KEXPECT_EQ(write_setting(a, "proxy_delay", "20\n"), 3);
  receive(a, &req, sizeof req);
  KEXPECT(!take_sent(a));
  KEXPECT_EQ(skb_queue_len(&arp_tbl.proxy_queue), 1u);
  for (int i = 0; i < 400 && skb_queue_len(&arp_tbl.proxy_queue); ++i) ktest::tick_once();
  KEXPECT(answered(a, behind_b, asker));

  // The sender learnt from the requests and a proxy entry, as /proc/net/arp
  // lists them; no-ARP entries are left out.
  rtnl_lock();
  KEXPECT(pneigh_lookup(&arp_tbl, &behind_b, nullptr, true) != nullptr);
  rtnl_unlock();
  const size_t size = 2048;
  auto* text = static_cast<char*>(kmalloc(size, GFP_KERNEL));
  KASSERT(text != nullptr);
  KEXPECT(ktest::proc_net_text("arp", text, size) > 0);
  char line[128];
  const char* header = "IP address       HW type     Flags       HW address            Mask     Device\n";
  KEXPECT(!strncmp(text, header, strlen(header)));
  snprintf(line, sizeof line, "10.0.7.2         0x1         0x2         02:00:00:00:00:22     *        %s\n", a->name);
  KEXPECT(strstr(text, line) != nullptr);
  KEXPECT(strstr(text, "10.0.8.9         0x0         0xc         00:00:00:00:00:00     *        *\n") != nullptr);
  int lines = 0;
  for (const char* p = text; *p; ++p) lines += *p == '\n';
  KEXPECT_EQ(lines, 3);
  kfree(text);
  rtnl_lock();
  pneigh_delete(&arp_tbl, &behind_b, nullptr);
  rtnl_unlock();

  // The device's directory goes with it.
  char name[IFNAMSIZ];
  strlcpy(name, a->name, sizeof name);
  drop_nic(a);
  char path[64], buf[16];
  snprintf(path, sizeof path, "net/ipv4/neigh/%s/proxy_delay", name);
  KEXPECT(ktest::file_io(path, buf, sizeof buf, 0) < 0);
  drop_nic(b);
}

}  // namespace zelvo
