// Kernel side of the TCP capture on lo: a tap on lo records every frame
// received there as a pcap record (link type 1, Ethernet) while MIPS
// programs run TCP echo, urgent data, a refused connect, a bulk
// transfer whose receiver drops segments by IP identification (a dropped
// segment is still captured, since the tap sees it before the socket's
// filter does), and data sent again while its ACKs were dropped, which the
// receiver reports as a D-SACK block.
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "../../net/ipv4/ktest_inet.h"
#include "../pcap/lo_capture.h"

namespace zelvo {

namespace {

using ktest::lo_frames;
using ktest::lo_tap;

template <typename... Args>
void run(const char* name, Args... args) {
  ktest::exec_env env;
  env.round = ktest::one_ms;
  ktest::program_run prog(env, "tcp_stream", name, args...);
  KEXPECT(prog.ended);
  KEXPECT_EQ(prog.status, 0);
}

}  // namespace

KTEST(tcp_pcap, lo_traffic) {
  ktest::inet_up();
  ktest::pcap_write_header();
  // An Ethernet-sized MTU keeps every segment within the capture's snap
  // length. lo would take TCP's packets of several segments whole: here
  // they are cut in software before it, into frames of that MTU (each
  // with an identification of its own, which the loss filter goes by).
  net_device* lo = ktest::loopback();
  const u64 features = lo->features;
  rtnl_lock();
  dev_set_mtu(lo, 1500);
  lo->features = (features & ~NETIF_F_ALL_TSO) | NETIF_F_GSO;
  rtnl_unlock();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  lo_tap.dev = ktest::loopback();
  dev_add_pack(&lo_tap);
  run("echo");
  run("urgent");
  run("refused");
  run("loss", "262144");
  run("dsack");
  dev_remove_pack(&lo_tap);
  ktest::reset_lo();
  rtnl_lock();
  lo->features = features;
  dev_set_mtu(lo, 65536);
  rtnl_unlock();
  KEXPECT(lo_frames > 100);
}

}  // namespace zelvo
