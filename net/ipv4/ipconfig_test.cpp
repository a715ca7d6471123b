// Boot-time IP configuration over the EMAC against the user-mode backend's
// DHCP server, with ARP to the backend's gateway.
#include <zelvo/ktest_log.h>
#include <zelvo/net/arp.h>
#include <zelvo/net/inet_sock.h>

#include "../../drivers/net/ktest_svtemac.h"
#include "../../fs/ktest_user.h"
#include "ktest_inet.h"

namespace zelvo {

int ip_auto_config();
int ip_auto_config_setup(char* addrs);

namespace {

using namespace ktest_svtemac;

}  // namespace

KTEST(svtemac_user, a_program_reads_ethtool_and_the_phy_registers) {
  ktest::inet_up();
  net_device* dev = probe_mac0();
  KASSERT(dev);
  KASSERT(open_dev(dev));
  KEXPECT(in_thread([] { msleep(50); }));
  ktest::exec_env env;
  ktest::program_run run(env, "eth_ioctl");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  KEXPECT_STREQ(run.output(), "speed=100\nduplex=1\nautoneg=1\nphy=1\nlink=1\nmii_phy=1\nid1=866\nid2=24080\n");
  close_dev(dev);
  remove_mac0();
}

// Boot-time configuration over the MAC against the user-mode backend's DHCP server.
KTEST(ipconfig_dhcp, backend_gives_the_box_10_0_2_15) {
  ktest::inet_up();
  net_device* dev = probe_mac0();
  KASSERT(dev);
  // The frames go to a capture in the runner's directory for
  // tools/checks/eth_dhcp_tshark.sh.
  KASSERT_EQ(zs_ktest_emac_backend(0, 1, "eth_dhcp.pcap"), 0);
  char option[] = ":::::eth0:dhcp";
  ip_auto_config_setup(option);
  u64 mark = ktest::log_mark();
  int result = -99;
  KEXPECT(in_thread([&] { result = ip_auto_config(); }));
  KEXPECT_EQ(result, 0);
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

}  // namespace zelvo
