// Boot-time IP configuration over the EMAC against the user-mode backend's
// DHCP server, with ARP to the backend's gateway.
#include <zelvo/ktest_log.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/inet_sock.h>
#include <zelvo/net/tcp.h>

#include "../../arch/mips/pci/ktest_board_pci.h"
#include "../../drivers/net/ktest_svtemac.h"
#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "ktest_inet.h"
#include "ktest_ipconfig.h"

namespace zelvo {

int ip_auto_config();
int ip_auto_config_setup(char* addrs);

namespace {

using namespace ktest_svtemac;

// Configures the device through ipconfig's "ip=dhcp" path: 0 on success.
int configure_by_dhcp() {
  char option[] = ":::::eth0:dhcp";
  ip_auto_config_setup(option);
  int result = -99;
  KEXPECT(in_thread([&] { result = ip_auto_config(); }));
  return result;
}

}  // namespace

KTEST(svtemac_user, a_program_reads_ethtool_and_the_phy_registers) {
  ktest::inet_up();
  net_device* dev = probe_mac0();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  KEXPECT(in_thread([] { msleep(50); }));
  {
    // The program mounts /proc and /sys in a namespace of its own.
    if (!get_fs_type("proc")) proc_root_init();
    ktest::program_root root;
    ktest::program_run run(root.env, "eth_ioctl");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "speed=100\nduplex=1\nautoneg=1\nphy=1\nlink=1\nmii_phy=1\nid1=866\nid2=24080\n");
  }
  close_dev(dev);
  remove_mac0();
}

// Boot-time configuration over the MAC against the user-mode backend's DHCP server.
KTEST(ipconfig_dhcp, backend_gives_the_box_10_0_2_15) {
  ktest::inet_up();
  // "ip=...:dhcp" leaves reverse ARP off for any later configuration.
  ktest::ipconfig_settings settings;
  net_device* dev = probe_mac0();
  KASSERT(dev);
  // The frames go to a capture in the runner's directory for
  // tools/checks/eth_dhcp_tshark.sh.
  KASSERT_EQ(zs_ktest_emac_backend(0, 1, "eth_dhcp.pcap"), 0);
  u64 mark = ktest::log_mark();
  KEXPECT_EQ(configure_by_dhcp(), 0);
  const char* log = ktest::log_since(mark);
  KEXPECT(strstr(log, "IP-Config: Complete:"));
  KEXPECT(strstr(log, "ipaddr=10.0.2.15"));
  char pnp[256] = {};
  KEXPECT(ktest::proc_net_text("pnp", pnp, sizeof pnp - 1) > 0);
  KEXPECT(strstr(pnp, "#PROTO: DHCP\n"));
  in_device* in_dev = __in_dev_get_rtnl(dev);
  KEXPECT(in_dev && in_dev->ifa_list && in_dev->ifa_list->ifa_local == htonl_c(0x0A00020F));
  // A datagram to the gateway: the backend's stack answers our ARP request.
  u32 gateway = htonl_c(0x0A000202);
  KEXPECT(in_thread([&] {
    socket* sock;
    if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock)) return;
    sockaddr_in to{AF_INET, cpu_to_be16(9), gateway, {}};
    u8 payload[32] = {};
    msghdr m = {};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    kvec iov = {payload, sizeof payload};
    kernel_sendmsg(sock, &m, &iov, 1, sizeof payload);
    sock_release(sock);
  }));
  ticks(5);
  neighbour* gw = neigh_lookup(&arp_tbl, &gateway, dev);
  KASSERT(gw);
  KEXPECT_EQ(gw->nud_state, NUD_REACHABLE);
  neigh_release(gw);
  zs_ktest_emac_backend(0, 0, nullptr);
  close_dev(dev);
  remove_mac0();
}

// The box's own DHCP client program configures eth0 from the backend
// (address, mask, default route), then a program fetches a file by HTTP
// from a server on the host's loopback, through the MAC and the backend's
// only forward; nothing else is reached. The frames and the served file are
// left in the runner's directory for tools/checks/eth_http_tshark.sh.
KTEST(eth_http, dhcp_then_a_fetch_from_the_host_and_nothing_else_reached) {
  ktest::inet_up();
  packet_init();  // the client's socket
  net_device* dev = probe_mac0();
  KASSERT(dev);
  constexpr u32 kSize = 300000, kSeed = 0x2545F491;
  u16 port = zs_ktest_http_start(kSize, kSeed, "eth_http.body");
  KASSERT(port);
  KASSERT_EQ(zs_ktest_emac_backend_forward(0, "eth_http.pcap", 0x0A000264, 80, port), 0);
  ktest::timers_fixture timers;  // the programs' timeouts
  ktest::exec_env env;
  env.round = ktest::one_ms;
  {
    // The backend names its gateway as the router.
    ktest::program_run run(env, "dhcp_client", "eth0");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "dhcp: eth0 10.0.2.15/255.255.255.0 router 10.0.2.2 lease 86400\n");
  }
  in_device* in_dev = __in_dev_get_rtnl(dev);
  KEXPECT(in_dev && in_dev->ifa_list && in_dev->ifa_list->ifa_local == htonl_c(0x0A00020F));
  {
    ktest::program_run run(env, "eth_http", "fetch", "10.0.2.100", "80", "300000", "625341585");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "fetch: ok 300000\n");
  }
  {
    // The backend refuses its own unforwarded port and has no name server;
    // outside addresses go by the default route to its gateway, which in
    // its restricted mode refuses them too.
    ktest::program_run run(env, "eth_http", "unreachable");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "10.0.2.2:81 -146\n192.0.2.1:80 -146\nunreachable: ok\n");
  }
  KEXPECT_EQ(zs_ktest_http_stop(), 1);
  zs_ktest_emac_backend(0, 0, nullptr);
  close_dev(dev);
  remove_mac0();
}

// Faults on the link, from the test through the seam: the backend's first
// two offers are lost on their way in (and counted), so the box's client
// must ask again; the lease it gets is still the backend's. A bad command
// is refused and changes nothing.
KTEST(eth_faults, lost_offers_make_the_client_ask_again) {
  ktest::inet_up();
  packet_init();
  net_device* dev = probe_mac0();
  KASSERT(dev);
  KASSERT_EQ(zs_ktest_emac_backend(0, 1, nullptr), 0);
  KEXPECT_EQ(zs_ktest_emac_fault(0, "in drop 2 udp 68"), 0);
  KEXPECT_EQ(zs_ktest_emac_fault(0, "in drop 2 sctp"), -1);
  ktest::timers_fixture timers;
  ktest::exec_env env;
  env.round = ktest::one_ms;
  {
    ktest::program_run run(env, "dhcp_client", "eth0");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), "dhcp: eth0 10.0.2.15/255.255.255.0 router 10.0.2.2 lease 86400\n");
  }
  KEXPECT_EQ(zs_ktest_emac_fault_count(0, 0, 0), 2u);  // in, dropped
  KEXPECT_EQ(zs_ktest_emac_fault_count(0, 1, 0), 0u);  // out, dropped
  zs_ktest_emac_backend(0, 0, nullptr);
  close_dev(dev);
  remove_mac0();
}

namespace {

// This board's side of a pair of boards, each a runner process, cabled to
// each other by the peer link (ZELVO_TWO_BOARD, set by the two-board
// checks): eth0 probed with an address of its own and given 192.0.2.1 when
// it listens, 192.0.2.2 when it connects. role is 1 (listen), 2 (connect),
// or 0 without the two-board environment (then there is no other board
// and nothing was done).
net_device* two_board_up(int* role) {
  ktest::inet_up();
  u8 own_last = mac0_data.macaddr[5];
  zs_ktest_emac_reset(0);
  *role = zs_ktest_emac_two_board(0, "two_board.pcap");
  KEXPECT(*role >= 0);
  if (*role <= 0) return nullptr;
  mac0_data.macaddr[5] = static_cast<u8>(*role);
  net_device* dev = probe_mac0();
  mac0_data.macaddr[5] = own_last;
  KEXPECT(dev);
  if (!dev) return nullptr;
  char option[] = "192.0.2.1:::255.255.255.0::eth0:off";
  if (*role == 2) option[8] = '2';
  ip_auto_config_setup(option);
  int result = -99;
  KEXPECT(in_thread([&] { result = ip_auto_config(); }));
  KEXPECT_EQ(result, 0);
  return dev;
}

void two_board_down(net_device* dev) {
  zs_ktest_emac_backend(0, 0, nullptr);
  close_dev(dev);
  remove_mac0();
}

// The programs' clock keeps pace with the host's, and so with the other
// board's: a board running ahead would time its connection out.
void paced_ms() {
  ktest::one_ms();
  zs_ktest_host_pace_ms();
}

}  // namespace

// TCP from the listening board's program to the connecting one's: an echo
// and a megabyte each way (tools/checks/two_board_tcp.sh starts both).
KTEST(two_board, tcp_echo_and_a_megabyte_each_way) {
  int role = 0;
  net_device* dev = two_board_up(&role);
  if (!dev) return;
  bool listens = role == 1;
  ktest::timers_fixture timers;
  ktest::exec_env env;
  env.round = paced_ms;
  {
    ktest::program_run run = listens ? ktest::program_run(env, "eth_peer", "listen", "7000", "1048576")
                                     : ktest::program_run(env, "eth_peer", "connect", "192.0.2.1", "7000", "1048576");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT_STREQ(run.output(), listens ? "listen: ok\n" : "connect: ok\n");
  }
  two_board_down(dev);
}

// The listening board takes a stream until it is killed mid-transfer
// (tools/checks/two_board_vanish.sh kills its process); the connecting
// board's sender then hears nothing more, and its connection must end by
// the retransmission time-out (or a reset) within the test's time, with
// the program told so, not hang. Fewer retransmissions than the default
// keep that within seconds.
KTEST(two_board, a_vanishing_peer_ends_the_connection) {
  int role = 0;
  net_device* dev = two_board_up(&role);
  if (!dev) return;
  int retries2 = sysctl_tcp_retries2;
  sysctl_tcp_retries2 = 4;
  ktest::timers_fixture timers;
  ktest::exec_env env;
  env.round = paced_ms;
  if (role == 1) {
    // Not expected to return: the board goes away while it reads.
    ktest::program_run run(env, "eth_peer", "sink", "7001");
    KEXPECT(false);
  } else {
    ktest::program_run run(env, "eth_peer", "stream", "192.0.2.1", "7001");
    KEXPECT(run.ended);
    KEXPECT_EQ(run.status, 0);
    KEXPECT(strstr(run.output(), "stream: ended by ") == run.output());
    printk(KERN_INFO "%s", run.output());
  }
  sysctl_tcp_retries2 = retries2;
  two_board_down(dev);
}

}  // namespace zelvo
