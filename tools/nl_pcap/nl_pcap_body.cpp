// Kernel side of the routing-netlink capture: lo is set up the way a
// system's start-up script would, then user/programs/nl_route.c dumps the
// links and addresses through the system calls and prints each datagram it
// received; each becomes a packet of a pcap file (link type 253, netlink,
// with its 16-byte cooked header) handed to the host.
#include <zelvo/ktest.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../../net/ktest_net.h"

extern "C" void zs_pcap_write(const zelvo::u8* bytes, zelvo::u32 len);

namespace zelvo {

namespace {

void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
void put16(u8* p, u16 v) { memcpy(p, &v, 2); }
void put16_be(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

int hex_digit(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }

void write_pcap(const char* text) {
  u8 header[24] = {};
  put32(header, 0xA1B2C3D4);
  put16(header + 4, 2);
  put16(header + 6, 4);
  put32(header + 16, 65535);
  put32(header + 20, 253);
  zs_pcap_write(header, sizeof header);
  u8* packet = static_cast<u8*>(kmalloc(16 + 16384, GFP_KERNEL));
  for (const char* line = text; (line = strstr(line, "P ")) != nullptr;) {
    line += 2;
    u32 n = 0;
    while (line[0] && line[0] != '\n' && n < 16384) {
      packet[16 + n++] = static_cast<u8>(hex_digit(line[0]) << 4 | hex_digit(line[1]));
      line += 2;
    }
    // The cooked header: to us (0), hardware type 824, no address, and the
    // netlink protocol (0, routing) as the protocol.
    memset(packet, 0, 16);
    put16_be(packet + 2, 824);
    put16_be(packet + 14, 0);
    u8 record[16] = {};
    put32(record + 8, n + 16);
    put32(record + 12, n + 16);
    zs_pcap_write(record, sizeof record);
    zs_pcap_write(packet, n + 16);
  }
  kfree(packet);
}

}  // namespace

KTEST(nl_pcap, link_and_address_dumps) {
  ktest::net_up();
  // lo up, as the start-up script of a system brings it up.
  rtnl_lock();
  dev_open(init_net.loopback_dev);
  rtnl_unlock();
  ktest::exec_env env;
  ktest::program_run run(env, "nl_route", "pcap", "single");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  write_pcap(run.output());
}

}  // namespace zelvo
