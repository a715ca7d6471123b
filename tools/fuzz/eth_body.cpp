// The kernel side of the Ethernet receive fuzzer.
//
// "fuzz_eth_rx": eth0 is the board's MAC 0 with the EMAC driver, up with
// 10.0.2.15/24. Each input is a run of frames: per frame a status byte
// (bits 0-4 error bits the engine reports, bit 5 drops the end-of-packet
// bit, bit 6 takes the next two bytes, little-endian, as the descriptor's
// length field), a 16-bit little-endian frame length, and the frame's bytes.
// A frame shorter than 14 bytes is padded. The driver, ARP and IPv4 must
// count or drop what is malformed without crashing, leaking or reading out
// of bounds.
#include <zelvo/net/inet_device.h>
#include <zelvo/slab.h>

#include "../../drivers/net/ktest_svtemac.h"
#include "../../net/ipv4/ktest_inet.h"

extern "C" {
int zs_fuzz_next_input(zelvo::u8* buf, zelvo::u32 cap);
void zs_fuzz_input_done(void);
}

namespace zelvo {

namespace {

using namespace ktest_svtemac;

constexpr u32 MAX_INPUT = 8192;

void add_address(net_device* dev) {
  rtnl_lock();
  in_device* in_dev = __in_dev_get_rtnl(dev);
  inet_ifaddr* ifa = inet_alloc_ifa();
  ifa->ifa_local = ifa->ifa_address = htonl_c(0x0A00020F);
  ifa->ifa_prefixlen = 24;
  ifa->ifa_mask = inet_make_mask(24);
  ifa->ifa_broadcast = htonl_c(0x0A0002FF);
  in_dev_hold(in_dev);
  ifa->ifa_dev = in_dev;
  memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
  set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
  __inet_insert_ifa(ifa, nullptr, 0);
  rtnl_unlock();
}

void eth_rx_one(const u8* in, u32 len) {
  u32 pos = 0;
  while (pos + 3 <= len) {
    u8 status = in[pos++];
    s32 length = -1;
    if ((status & 0x40) && pos + 2 <= len) {
      length = in[pos] | in[pos + 1] << 8;
      pos += 2;
    }
    if (pos + 2 > len) break;
    u32 n = in[pos] | in[pos + 1] << 8;
    pos += 2;
    if (n > len - pos) n = len - pos;
    u8 frame[1600] = {};
    u32 flen = n < 14 ? 14 : n > sizeof frame ? sizeof frame : n;
    memcpy(frame, in + pos, n < flen ? n : flen);
    pos += n;
    zs_ktest_emac_inject(0, status & 0x1F, length, status & 0x20 ? 1 : 0);
    zs_ktest_emac_receive(0, frame, flen);
    ticks(1);
  }
  // Whatever the stack answered leaves through the transmit ring.
  u8 out[1600];
  while (zs_ktest_emac_sent(0, out, sizeof out) >= 0) {
  }
}

}  // namespace

KTEST(fuzz_eth_rx, frames) {
  ktest::inet_up();
  net_device* dev = probe_mac0();
  if (!dev || !open_dev(dev)) return;
  add_address(dev);
  u8* in = static_cast<u8*>(kmalloc(MAX_INPUT, GFP_KERNEL));
  for (;;) {
    int len = zs_fuzz_next_input(in, MAX_INPUT);
    if (len < 0) break;
    eth_rx_one(in, static_cast<u32>(len));
    zs_fuzz_input_done();
  }
  kfree(in);
  close_dev(dev);
  remove_mac0();
}

}  // namespace zelvo
