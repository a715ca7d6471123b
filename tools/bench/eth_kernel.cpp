// Kernel half of the Ethernet benchmark: MAC 0 probed and cabled to the
// user-mode backend, whose forward 10.0.2.100:80 leads to the host half's
// HTTP server; the address comes by DHCP; then the MIPS program eth_http
// fetches the file once. The host half is told just before and just after
// the fetch.
#include <zelvo/emac_ktest_seam.h>
#include <zelvo/ktest.h>

#include "../../drivers/net/ktest_svtemac.h"
#include "../../fs/ktest_user.h"
#include "../../net/ipv4/ktest_inet.h"

extern "C" {
void zs_eth_bench_param(int which, char* buf, unsigned cap);
void zs_eth_bench_mark(int end);
}

namespace zelvo {

int ip_auto_config();
int ip_auto_config_setup(char* addrs);

KTEST(eth_bench_box, run) {
  using namespace ktest_svtemac;
  ktest::inet_up();
  char size[16], port[8], seed[16];
  zs_eth_bench_param(0, size, sizeof size);
  zs_eth_bench_param(1, port, sizeof port);
  zs_eth_bench_param(2, seed, sizeof seed);
  u16 host_port = 0;
  for (const char* c = port; *c >= '0' && *c <= '9'; ++c) host_port = static_cast<u16>(host_port * 10 + (*c - '0'));
  net_device* dev = probe_mac0();
  KASSERT(dev);
  KASSERT_EQ(zs_ktest_emac_backend_forward(0, nullptr, 0x0A000264, 80, host_port), 0);
  char option[] = ":::::eth0:dhcp";
  ip_auto_config_setup(option);
  int result = -1;
  KEXPECT(in_thread([&] { result = ip_auto_config(); }));
  KASSERT_EQ(result, 0);
  ktest::exec_env env;
  zs_eth_bench_mark(0);
  ktest::program_run run(env, "eth_http", "fetch", "10.0.2.100", "80", size, seed);
  zs_eth_bench_mark(1);
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
}

}  // namespace zelvo
