// The kernel side of the IPv4 receive fuzzer.
//
// "fuzz_inet_rtnl": each input is one packet of routing-netlink requests
// sent with IPv4 registered and lo up: address, route and route-query
// messages of family 2 are parsed by IPv4. After each input lo is put back
// (down, no addresses) and the routes the input added are removed.
//
// "fuzz_ip_rx": each input is a run of IPv4 packets received on lo (which
// is up with 127.0.0.1/8, a UDP socket on port 7 and a raw ICMP socket
// listening): byte 0 holds flags (bit 0: fill in each IPv4 header
// checksum), then packets follow as a 16-bit little-endian length and that
// many bytes from the IP header on. Headers, fragments and their
// reassembly, ICMP, IGMP, UDP and raw delivery must drop what is malformed
// without crashing, leaking or reading out of bounds; so must IPsec's
// decoding of each packet into its flow, both ways.
#include <zelvo/ktest.h>
#include <zelvo/net/fib.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/ip.h>
#include <zelvo/net/route.h>
#include <zelvo/net/xfrm.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../net/ipv4/ktest_inet.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 8192;

void receive_one(const u8* pkt, u32 len, bool fix_checksum) {
  sk_buff* skb = alloc_skb(len + ETH_HLEN + 32, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 16);
  u8* eth = skb_put(skb, ETH_HLEN);
  memset(eth, 0, ETH_HLEN);
  eth[12] = 0x08;
  u8* ip = skb_put(skb, len);
  memcpy(ip, pkt, len);
  if (fix_checksum && len >= sizeof(iphdr)) {
    auto* iph = reinterpret_cast<iphdr*>(ip);
    u32 ihl = iph->ihl() * 4u;
    if (ihl >= sizeof(iphdr) && ihl <= len) {
      iph->check = 0;
      iph->check = ip_fast_csum(iph, iph->ihl());
    }
  }
  skb->protocol = eth_type_trans(skb, ktest::loopback());
  netif_rx(skb);
  net_rx_action_run();
}

// The flows IPsec reads from the packet, as received and reversed.
void decode_one(const u8* pkt, u32 len) {
  sk_buff* skb = alloc_skb(len, GFP_KERNEL);
  if (!skb) return;
  skb_reset_network_header(skb);
  memcpy(skb_put(skb, len), pkt, len);
  flow_key fl;
  _decode_session4(skb, &fl, false);
  _decode_session4(skb, &fl, true);
  kfree_skb(skb);
}

void drain(socket* sock) {
  if (!sock) return;
  skb_queue_purge(&sock->sk->receive_queue);
  skb_queue_purge(&sock->sk->sk_error_queue);
}

void ip_rx_one(const u8* in, u32 len, socket* udp, socket* raw) {
  if (len < 1) return;
  bool fix = in[0] & 1;
  u32 pos = 1;
  while (pos + 2 <= len) {
    u32 n = in[pos] | (in[pos + 1] << 8);
    pos += 2;
    if (n > len - pos) n = len - pos;
    decode_one(in + pos, n);
    receive_one(in + pos, n, fix);
    pos += n;
  }
  drain(udp);
  drain(raw);
}

void rtnl_one(const u8* in, u32 len) {
  socket* sock;
  if (sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock)) return;
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  msghdr m = {};
  m.msg_name = &kernel;
  m.msg_namelen = sizeof kernel;
  m.msg_flags = MSG_DONTWAIT;
  kvec iov = {const_cast<u8*>(in), len};
  kernel_sendmsg(sock, &m, &iov, 1, len);
  skb_queue_purge(&sock->sk->receive_queue);
  sock_release(sock);
  // Back to the state every input starts from.
  ktest::reset_lo();
  rtnl_lock();
  net_device* dev;
  for_each_netdev(&init_net, dev) fib_sync_down_dev(dev, 2);
  const u32 tables[] = {RT_TABLE_MAIN, RT_TABLE_LOCAL};
  for (u32 id : tables)
    if (fib_table* tb = fib_get_table(&init_net, id)) fib_table_flush(tb);
  rtnl_unlock();
  ktest::set_lo_up(true);
}

}  // namespace

KTEST(fuzz_inet_rtnl, requests) {
  ktest::inet_up();
  ktest::set_lo_up(true);
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    rtnl_one(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

KTEST(fuzz_ip_rx, packets) {
  ktest::inet_up();
  ktest::set_lo_up(true);
  socket* udp = nullptr;
  socket* raw = nullptr;
  sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp);
  sock_create_kern(AF_INET, SOCK_RAW, IPPROTO_ICMP, &raw);
  sockaddr_in a{AF_INET, cpu_to_be16(7), ktest::LOOPBACK, {}};
  if (udp) kernel_bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    ip_rx_one(in, static_cast<u32>(len), udp, raw);
    zs_fuzz_input_done();
  }
  kfree(in);
  if (udp) sock_release(udp);
  if (raw) sock_release(raw);
}

}  // namespace zelvo
