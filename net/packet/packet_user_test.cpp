// Packet sockets seen from MIPS programs through the real system calls:
// every case of user/programs/packet_sockets.c on lo, then the kernel's
// own view: no socket left on the list, lo not left promiscuous.
#include <zelvo/kernel.h>
#include <zelvo/ktest.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/net/dst.h>
#include <zelvo/net_util.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../ktest_net.h"
#include "../ktest_netdev.h"
#include "../ipv4/ktest_inet.h"
#include "../../kernel/time/posix_timers_ktest.h"

namespace zelvo {
namespace {

void run_case(const char* name) {
  ktest::net_up();
  packet_init();
  {
    ktest::timers_fixture timers;
    if (!boot_tvec_bases.tv1[0].next) init_timers();
    ktest::exec_env env;
    env.round = ktest::one_ms;
    ktest::program_run run(env, "packet_sockets", name);
    char expected[64];
    snprintf(expected, sizeof expected, "%s: ok\n", name);
    KEXPECT(run.ended);
    KEXPECT_STREQ(run.output(), expected);
    KEXPECT_EQ(run.status, 0);
  }
  net_device* lo = dev_get_by_name(&init_net, "lo");
  KEXPECT(lo != nullptr);
  if (!lo) return;
  KEXPECT_EQ(lo->promiscuity, 0u);
  KEXPECT_EQ(lo->flags & IFF_UP, 0u);
  dev_put(lo);
}

KTEST(packet_user, raw_datagram_and_device_name_sockets) { run_case("basic"); }
KTEST(packet_user, hostile_ring_requests_and_options) { run_case("requests"); }
KTEST(packet_user, ring_version_1) { run_case("ring_v1"); }
KTEST(packet_user, ring_version_2) { run_case("ring_v2"); }
KTEST(packet_user, ring_version_3_blocks) { run_case("ring_v3"); }
KTEST(packet_user, transmit_ring) { run_case("tx_ring"); }
KTEST(packet_user, fanout_and_memberships) { run_case("fanout"); }
// The group reassembles IPv4 fragments before choosing a member: IPv4's
// fragment tables must exist even when no IPv4 suite ran first.
KTEST(packet_user, fanout_defragments_ipv4) {
  ktest::inet_up();
  run_case("fanout_defrag");
}

// A socket bound to a device that goes away receives nothing and is no
// longer hooked; its index reads -1 until it is bound again.
KTEST(packet_dev, unregistered_device_unbinds) {
  ktest::net_up();
  packet_init();
  net_device* nic = ktest::add_test_nic(3);
  KEXPECT(nic != nullptr);
  if (!nic) return;
  rtnl_lock();
  dev_open(nic);
  rtnl_unlock();
  socket* sock = nullptr;
  KEXPECT_EQ(sock_create_kern(AF_PACKET, SOCK_RAW, 0, &sock), 0);
  if (!sock) return;
  packet_link_address addr = {AF_PACKET, cpu_to_be16(0x88b5), nic->ifindex, 0, 0, 0, {}};
  KEXPECT_EQ(kernel_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  packet_sk* po = pkt_sk(sock->sk);
  KEXPECT_EQ(po->hooked, 1u);
  ktest::remove_test_nic(nic);
  KEXPECT_EQ(po->hooked, 0u);
  KEXPECT_EQ(po->bound_ifindex, -1);
  KEXPECT(po->receive_hook.dev == nullptr);
  KEXPECT_EQ(sock_error(sock->sk), -ENETDOWN);
  sock_release(sock);
}

// /proc/net/packet lists a socket with its type, protocol, interface and
// whether it is hooked.
KTEST(packet_dev, proc_lists_sockets) {
  ktest::net_up();
  packet_init();
  socket* sock = nullptr;
  KEXPECT_EQ(sock_create_kern(AF_PACKET, SOCK_DGRAM, cpu_to_be16(0x88b5), &sock), 0);
  if (!sock) return;
  constexpr size_t TEXT_SIZE = 8192;
  char* text = static_cast<char*>(kzalloc(TEXT_SIZE, GFP_KERNEL));
  KEXPECT(ktest::proc_net_text("packet", text, TEXT_SIZE) > 0);
  KEXPECT(strstr(text, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n") == text);
  KEXPECT(strstr(text, " 1    88b5   0     1 0      0      ") != nullptr);
  kfree(text);
  sock_release(sock);
}

// Taking the family down removes its socket type and its /proc file; bringing
// it up again restores both.
KTEST(packet_family, exit_and_init_again) {
  ktest::net_up();
  packet_init();
  packet_exit();
  socket* sock = nullptr;
  KEXPECT(sock_create_kern(AF_PACKET, SOCK_DGRAM, cpu_to_be16(0x88b5), &sock) < 0);
  char text[256];
  KEXPECT(ktest::proc_net_text("packet", text, sizeof text) < 0);
  KEXPECT_EQ(packet_init(), 0);
  KEXPECT_EQ(sock_create_kern(AF_PACKET, SOCK_DGRAM, cpu_to_be16(0x88b5), &sock), 0);
  KEXPECT(ktest::proc_net_text("packet", text, sizeof text) > 0);
  if (sock) sock_release(sock);
}

// A frame a fanout member sends is not handed back to the group's tap;
// frames of other senders still reach the members.
KTEST(packet_dev, fanout_members_do_not_see_their_own_frames) {
  ktest::net_up();
  packet_init();
  net_device* nic = ktest::add_test_nic(5);
  KASSERT(nic != nullptr);
  rtnl_lock();
  dev_open(nic);
  rtnl_unlock();
  socket* sock = nullptr;
  KASSERT(sock_create_kern(AF_PACKET, SOCK_RAW, cpu_to_be16(ETH_P_ALL), &sock) == 0);
  packet_link_address addr = {AF_PACKET, cpu_to_be16(ETH_P_ALL), nic->ifindex, 0, 0, 0, {}};
  KEXPECT_EQ(kernel_bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int fanout = 0x4242 | PACKET_FANOUT_HASH << 16;
  KEXPECT_EQ(kernel_setsockopt(sock, SOL_PACKET, PACKET_FANOUT, &fanout, sizeof fanout), 0);
  auto transmit_from = [nic](struct sock* sender) {
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    memset(skb_put(skb, 60), 0x11, 60);
    skb->dev = nic;
    skb->protocol = cpu_to_be16(0x88b5);
    skb_reset_network_header(skb);
    skb->sk = sender;
    dev_queue_xmit_nit(skb, nic);
    skb->sk = nullptr;
    kfree_skb(skb);
  };
  transmit_from(sock->sk);
  KEXPECT_EQ(skb_queue_len(&sock->sk->receive_queue), 0u);
  transmit_from(nullptr);
  KEXPECT_EQ(skb_queue_len(&sock->sk->receive_queue), 1u);
  sock_release(sock);
  ktest::remove_test_nic(nic);
}

// A frame queued to a packet socket lets go of the route it carried: the
// socket keeps it past the route's life, and a route's last reference
// ends it. Frames cut into fragments carry counted references, so a tap
// on their way out held every such route for good.
KTEST(packet_dev, a_queued_frame_holds_no_route) {
  ktest::net_up();
  packet_init();
  static dst_ops ops = {.family = 97, .gc_thresh = ~0u};
  if (!ops.kmem_cachep) ops.kmem_cachep = kmem_cache_create("ktest_packet_dst", sizeof(dst_entry), 0, 0, nullptr);
  KASSERT(ops.kmem_cachep != nullptr);
  net_device* nic = ktest::add_test_nic(8);
  KASSERT(nic != nullptr);
  rtnl_lock();
  dev_open(nic);
  rtnl_unlock();
  const struct {
    const char* name;
    int type;
  } types[] = {{"raw", SOCK_RAW}, {"datagram", SOCK_DGRAM}, {"device name", SOCK_PACKET}};
  for (const auto& t : types) {
    socket* sock = nullptr;
    KASSERT(sock_create_kern(AF_PACKET, t.type, cpu_to_be16(ETH_P_ALL), &sock) == 0);
    dst_entry* route = dst_alloc(&ops, nullptr, 1, 0, DST_NOCACHE);
    KASSERT(route != nullptr);
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    KASSERT(skb != nullptr);
    memset(skb_put(skb, 60), 0x22, 60);
    skb->dev = nic;
    skb->protocol = cpu_to_be16(0x88b5);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb_dst_set(skb, dst_clone(route));
    dev_queue_xmit_nit(skb, nic);
    kfree_skb(skb);
    bool ok = KEXPECT_EQ(skb_queue_len(&sock->sk->receive_queue), 1u);
    ok &= KEXPECT_EQ(atomic_read(&route->__refcnt), 1);
    sock_release(sock);
    ok &= KEXPECT_EQ(atomic_read(&route->__refcnt), 1);
    if (!ok) printk("case: %s\n", t.name);
    dst_release(route);
    rcu_barrier();
  }
  ktest::remove_test_nic(nic);
}

}  // namespace
}  // namespace zelvo
