// Kernel side of the packet-ring capture: user/programs/packet_sockets.c
// ("capture") sends frames on lo and captures them through a version-3
// ring, printing each captured packet as "P <wire length> <hex bytes>";
// each becomes a packet of a pcap file (link type 1, Ethernet) with its
// captured and wire lengths, handed to the host.
#include <zelvo/ktest.h>
#include <zelvo/net/af_packet.h>
#include <zelvo/slab.h>

#include "../../fs/ktest_user.h"
#include "../../kernel/time/posix_timers_ktest.h"
#include "../../net/ktest_net.h"

extern "C" void zs_pcap_write(const zelvo::u8* bytes, zelvo::u32 len);

namespace zelvo {

namespace {

constexpr u32 MAX_PACKET = 16384;

void put32(u8* p, u32 v) { memcpy(p, &v, 4); }
void put16(u8* p, u16 v) { memcpy(p, &v, 2); }

int hex_digit(char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; }

void write_pcap(const char* text) {
  u8 header[24] = {};
  put32(header, 0xA1B2C3D4);
  put16(header + 4, 2);
  put16(header + 6, 4);
  put32(header + 16, 65535);
  put32(header + 20, 1);
  zs_pcap_write(header, sizeof header);
  u8* packet = static_cast<u8*>(kmalloc(MAX_PACKET, GFP_KERNEL));
  for (const char* line = text; (line = strstr(line, "P ")) != nullptr;) {
    line += 2;
    u32 wire = 0;
    while (*line >= '0' && *line <= '9') wire = wire * 10 + static_cast<u32>(*line++ - '0');
    if (*line == ' ') ++line;
    u32 n = 0;
    while (line[0] && line[0] != '\n' && line[1] && n < MAX_PACKET) {
      packet[n++] = static_cast<u8>(hex_digit(line[0]) << 4 | hex_digit(line[1]));
      line += 2;
    }
    u8 record[16] = {};
    put32(record + 8, n);
    put32(record + 12, wire);
    zs_pcap_write(record, sizeof record);
    zs_pcap_write(packet, n);
  }
  kfree(packet);
}

}  // namespace

KTEST(ring_pcap, lo_frames_through_a_version_3_ring) {
  ktest::net_up();
  packet_init();
  ktest::timers_fixture timers;
  if (!boot_tvec_bases.tv1[0].next) init_timers();
  ktest::exec_env env;
  env.round = ktest::one_ms;
  ktest::program_run run(env, "packet_sockets", "capture");
  KEXPECT(run.ended);
  KEXPECT_EQ(run.status, 0);
  write_pcap(run.output());
}

}  // namespace zelvo
