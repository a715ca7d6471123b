// The kernel side of the network fuzzers.
//
// "fuzz_rtnl": each input is one packet of netlink requests, sent from a
// kernel netlink socket to routing netlink and then to generic netlink;
// every answer is drained. Malformed requests must come back as errors (or
// be ignored), never crash or leak.
//
// "fuzz_filter": each input is a socket filter program (byte 0: the
// instruction count, then 8-byte instructions) followed by packet bytes;
// a program the checker accepts is run on the packet.
#include <zelvo/ktest.h>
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

void rtnl_one(const u8* in, u32 len) {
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
