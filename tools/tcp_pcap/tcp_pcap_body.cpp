// Kernel side of the TCP capture on lo: a tap on lo records every frame
// received there as a pcap record (link type 1, Ethernet) while MIPS
// programs run TCP echo, urgent data, a refused connect and a bulk
// transfer whose receiver drops segments by IP identification (a dropped
// segment is still captured, since the tap sees it before the socket's
// filter does).
#include <zelvo/ktest.h>
#include <zelvo/net/tcp.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../../net/ipv4/ktest_inet.h"

extern "C" void zs_pcap_write(const zelvo::u8* bytes, zelvo::u32 len);

namespace zelvo {

namespace {

void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
void put16(u8* p, u16 v) { memcpy(p, &v, 2); }

u32 frames;

int capture(sk_buff* skb, net_device*, packet_type*, net_device*) {
  const u8* start = skb_mac_header(skb);
  u32 len = static_cast<u32>(skb->data - start) + skb->len;
  u8 record[16] = {};
  put32(record, frames / 1000);
  put32(record + 4, (frames % 1000) * 1000);  // one millisecond apart
  put32(record + 8, len);
  put32(record + 12, len);
  zs_pcap_write(record, sizeof record);
  zs_pcap_write(start, len);
  ++frames;
  kfree_skb(skb);
  return 0;
}

packet_type lo_tap = {.type = 0x0300 /* ETH_P_ALL, network order */, .func = capture};

template <typename... Args>
void run(const char* name, Args... args) {
  ktest::exec_env env;
  ktest::program_run prog(env, "tcp_stream", name, args...);
  KEXPECT(prog.ended);
  KEXPECT_EQ(prog.status, 0);
}

}  // namespace

KTEST(tcp_pcap, lo_traffic) {
  ktest::inet_up();
  u8 header[24] = {};
  put32(header, 0xA1B2C3D4);
  put16(header + 4, 2);
  put16(header + 6, 4);
  put32(header + 16, 65535);
  put32(header + 20, 1);
  zs_pcap_write(header, sizeof header);
  // An Ethernet-sized MTU keeps every segment within the capture's snap length.
  rtnl_lock();
  dev_set_mtu(ktest::loopback(), 1500);
  rtnl_unlock();
  KEXPECT_EQ(ktest::set_lo_up(true), 0);
  lo_tap.dev = ktest::loopback();
  dev_add_pack(&lo_tap);
  run("echo");
  run("urgent");
  run("refused");
  run("loss", "262144");
  dev_remove_pack(&lo_tap);
  ktest::reset_lo();
  rtnl_lock();
  dev_set_mtu(ktest::loopback(), 65536);
  rtnl_unlock();
  KEXPECT(frames > 100);
}

}  // namespace zelvo
