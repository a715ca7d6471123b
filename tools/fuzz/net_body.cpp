// The kernel side of the network fuzzers.
//
// "fuzz_rtnl": each input is one packet of netlink requests, sent from a
// kernel netlink socket to routing netlink (with a neighbour table of its
// own for the neighbour messages) and then to generic netlink;
// every answer is drained. Malformed requests must come back as errors (or
// be ignored), never crash or leak.
//
// "fuzz_filter": each input is a socket filter program (byte 0: the
// instruction count, then 8-byte instructions) followed by packet bytes;
// a program the checker accepts is run on the packet.
#include <zelvo/ktest.h>
#include <zelvo/net/neighbour.h>
#include <zelvo/net_filter.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

#include "../../net/ktest_net.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

constexpr u32 MAX_INPUT = 4096;

void send_and_drain(socket* sock, const u8* in, u32 len) {
  sockaddr_nl kernel = {AF_NETLINK, 0, 0, 0};
  msghdr m = {};
  m.msg_name = &kernel;
  m.msg_namelen = sizeof kernel;
  m.msg_flags = MSG_DONTWAIT;
  kvec iov = {const_cast<u8*>(in), len};
  kernel_sendmsg(sock, &m, &iov, 1, len);
  // Kernel buffers live in simulated RAM, where the copy routines reach.
  constexpr u32 ANSWER = 8192;
  u8* answer = static_cast<u8*>(kmalloc(ANSWER, GFP_KERNEL));
  for (int i = 0; answer && i < 64; ++i) {
    msghdr r = {};
    kvec riov = {answer, ANSWER};
    if (kernel_recvmsg(sock, &r, &riov, 1, ANSWER, MSG_DONTWAIT) < 0) break;
  }
  kfree(answer);
}

// A neighbour table of its own, so that neighbour and table requests reach
// past the table lookup; emptied and reset after every input.
int fuzz_neigh_blackhole(neighbour* n, sk_buff* skb) { return neigh_blackhole(n, skb); }
const neigh_ops fuzz_neigh_ops = {
    .family = 7, .output = fuzz_neigh_blackhole, .connected_output = fuzz_neigh_blackhole};
int fuzz_neigh_constructor(neighbour* n) {
  n->ops = &fuzz_neigh_ops;
  n->output = fuzz_neigh_blackhole;
  return 0;
}
u32 fuzz_neigh_hash(const void* pkey, const net_device* dev, const u32* rnd) {
  u32 k;
  memcpy(&k, pkey, 4);
  return (k ^ static_cast<u32>(dev->ifindex)) * rnd[0];
}
neigh_table fuzz_neigh_tbl = {
    .family = 7,
    .key_len = 4,
    .hash = fuzz_neigh_hash,
    .constructor = fuzz_neigh_constructor,
    .id = "fuzz_cache",
    .parms = {.base_reachable_time = 30000, .retrans_time = 1000, .gc_staletime = 60000, .reachable_time = 30000,
              .delay_probe_time = 5000, .queue_len_bytes = 65536, .ucast_probes = 3, .mcast_probes = 3,
              .proxy_delay = 800, .proxy_qlen = 64, .locktime = 1000},
    .gc_interval = 30000,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};
neigh_parms fuzz_neigh_defaults;

void fuzz_neigh_reset() {
  neigh_ifdown(&fuzz_neigh_tbl, nullptr);
  _raw_write_lock_bh(&fuzz_neigh_tbl.lock);
  neigh_parms p = fuzz_neigh_defaults;
  memcpy(&fuzz_neigh_tbl.parms.base_reachable_time, &p.base_reachable_time,
         sizeof(neigh_parms) - __builtin_offsetof(neigh_parms, base_reachable_time));
  fuzz_neigh_tbl.gc_interval = 30000;
  fuzz_neigh_tbl.gc_thresh1 = 128;
  fuzz_neigh_tbl.gc_thresh2 = 512;
  fuzz_neigh_tbl.gc_thresh3 = 1024;
  _raw_write_unlock_bh(&fuzz_neigh_tbl.lock);
}

void rtnl_one(const u8* in, u32 len) {
  static bool table_up;
  if (!table_up) {
    table_up = true;
    neigh_table_init(&fuzz_neigh_tbl);
    fuzz_neigh_defaults = fuzz_neigh_tbl.parms;
  }
  const int protocols[] = {NETLINK_ROUTE, NETLINK_GENERIC};
  for (int protocol : protocols) {
    socket* sock;
    if (sock_create_kern(AF_NETLINK, SOCK_RAW, protocol, &sock)) return;
    send_and_drain(sock, in, len);
    sock_release(sock);
  }
  // Whatever the requests did to lo, it goes back to its boot state.
  rtnl_lock();
  net_device* lo = init_net.loopback_dev;
  if (lo) {
    dev_close(lo);
    dev_set_mtu(lo, 65536);
    if (strcmp(lo->name, "lo")) dev_change_name(lo, "lo");
  }
  rtnl_unlock();
  fuzz_neigh_reset();
}

void filter_one(const u8* in, u32 len) {
  if (len < 1) return;
  u32 n = in[0];
  if (1 + n * sizeof(sock_filter) > len) return;
  sock_filter prog[256];
  memcpy(prog, in + 1, n * sizeof(sock_filter));
  if (sk_chk_filter(prog, n)) return;
  u32 plen = len - 1 - n * static_cast<u32>(sizeof(sock_filter));
  sk_buff* skb = alloc_skb(plen, GFP_KERNEL);
  if (!skb) return;
  memcpy(skb_put(skb, plen), in + 1 + n * sizeof(sock_filter), plen);
  skb_reset_network_header(skb);
  skb_reset_mac_header(skb);
  sk_run_filter(skb, prog);
  kfree_skb(skb);
}

template <typename Body> void serve(Body body) {
  ktest::net_up();
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    body(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace

KTEST(fuzz_rtnl, requests) { serve(rtnl_one); }
KTEST(fuzz_filter, programs) { serve(filter_one); }

}  // namespace zelvo
