// The kernel side of the socket fuzzers.
//
// "fuzz_cmsg": each input is the control data of one message sent on a
// Unix datagram socket pair whose two descriptors are the first free ones
// (0 and 1 in the runner's thread) (so that
// SCM_RIGHTS may pass them, themselves included); the receiver takes every
// message with a control buffer, the descriptors it gets are closed, and
// whatever ended in flight is collected when the pair is closed. Hostile
// control data must come back as an error, never crash or leak.
//
// "fuzz_ring": each input is a ring request of a packet socket (byte 0:
// the ring version, byte 1: bit 0 transmit ring, bit 1 datagram socket,
// bytes 2-3: the frame reserve, then the 28 bytes of the request) followed
// by 16-bit frame lengths; an accepted receive ring is fed frames of those
// lengths through its receive hook, which must keep every copy inside the
// ring's blocks.
#include <asm/uaccess.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/net/af_unix.h>
#include <zelvo/netdevice_eth.h>
#include <zelvo/open_calls.h>
#include <zelvo/rcupdate.h>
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
constexpr u32 CONTROL = 1024;
constexpr int MAX_FD = 64;
// The first descriptor an input may get; everything from here is closed
// after each input.
int first_fd;

void drain(socket* sock, u8* control) {
  u8 data[16];
  for (int i = 0; i < 8; ++i) {
    msghdr r = {};
    r.msg_control_user = __user_copy_kaddr(control);
    r.msg_controllen = CONTROL;
    kvec riov = {data, sizeof data};
    if (kernel_recvmsg(sock, &r, &riov, 1, sizeof data, MSG_DONTWAIT) < 0) break;
  }
}

void cmsg_one(const u8* in, u32 len) {
  socket* pair[2] = {};
  if (sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &pair[0])) return;
  if (sock_create_kern(AF_UNIX, SOCK_DGRAM, 0, &pair[1]) || pair[0]->ops->socketpair(pair[0], pair[1])) {
    sock_release(pair[0]);
    if (pair[1]) sock_release(pair[1]);
    return;
  }
  int fd0 = sock_map_fd(pair[0], 0);
  int fd1 = sock_map_fd(pair[1], 0);
  // Kernel buffers live in simulated RAM, where the copy routines reach.
  u8* control = static_cast<u8*>(kmalloc(CONTROL + len, GFP_KERNEL));
  u8* copy = control + CONTROL;
  memcpy(copy, in, len);
  msghdr m = {};
  m.msg_control = copy;
  m.msg_controllen = len;
  m.msg_flags = MSG_DONTWAIT;
  u8 byte = 'x';
  kvec iov = {&byte, 1};
  kernel_sendmsg(pair[0], &m, &iov, 1, 1);
  drain(pair[1], control);
  kfree(control);
  // Descriptors the receiver got, and the pair itself.
  (void)fd0;
  (void)fd1;
  for (int fd = first_fd; fd < MAX_FD; ++fd) sys_close(static_cast<u32>(fd));
  // A kernel thread's last file references are dropped later, by the work
  // this runner never lets run: drop them now.
  flush_delayed_fput();
}

constexpr u32 RING_HEADER = 4 + sizeof(tpacket_req3);
// Rings above this are refused here to keep runs short; the checks that
// matter come before any allocation.
constexpr u64 MAX_RING_BYTES = 1 << 20;

void feed_frame(socket* sock, net_device* lo, u32 len) {
  sk_buff* skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return;
  skb_reserve(skb, 32);
  u8* data = skb_put(skb, len);
  for (u32 i = 0; i < len; ++i) data[i] = static_cast<u8>(i);
  skb->protocol = eth_type_trans(skb, lo);
  skb_reset_network_header(skb);
  packet_sk* po = pkt_sk(sock->sk);
  po->receive_hook.func(skb, lo, &po->receive_hook, lo);
}

void ring_one(const u8* in, u32 len) {
  if (len < RING_HEADER) return;
  tpacket_req3 req;
  memcpy(&req, in + 4, sizeof req);
  if (static_cast<u64>(req.tp_block_size) * req.tp_block_nr > MAX_RING_BYTES) return;
  int version = in[0] % 3;
  bool tx = in[1] & 1;
  int type = (in[1] & 2) ? SOCK_DGRAM : SOCK_RAW;
  int reserve = in[2] | in[3] << 8;
  socket* sock;
  if (sock_create_kern(AF_PACKET, type, 0, &sock)) return;
  kernel_setsockopt(sock, SOL_PACKET, PACKET_VERSION, &version, sizeof version);
  kernel_setsockopt(sock, SOL_PACKET, PACKET_RESERVE, &reserve, sizeof reserve);
  int err = kernel_setsockopt(sock, SOL_PACKET, tx ? PACKET_TX_RING : PACKET_RX_RING, &req, sizeof req);
  net_device* lo = init_net.loopback_dev;
  if (!err && !tx && lo) {
    for (u32 off = RING_HEADER; off + 2 <= len; off += 2) feed_frame(sock, lo, 14 + ((in[off] | in[off + 1] << 8) % 9000));
  }
  sock_release(sock);
}

template <typename Body> void serve(Body body) {
  ktest::net_up();
  af_unix_init();
  packet_init();
  first_fd = get_unused_fd_flags(0);
  if (first_fd >= 0) put_unused_fd(static_cast<u32>(first_fd));
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    body(in, static_cast<u32>(len));
    // Socket records are freed after a grace period; let them go now and
    // then, or a long run exhausts the board's memory.
    static u32 inputs;
    if (++inputs % 1024 == 0) rcu_barrier();
    zs_fuzz_input_done();
  }
  kfree(in);
}

}  // namespace

KTEST(fuzz_cmsg, control_data) { serve(cmsg_one); }
KTEST(fuzz_ring, requests_and_frames) { serve(ring_one); }

}  // namespace zelvo
