// The backend's DHCP replies, completed with the router option: the
// user-mode network runs restricted and then names no router, yet its
// gateway is where a default route leads (and where, restricted, nothing
// but the forwards answers).
#include "net_link_dhcp.h"

#include <cstddef>

namespace sim {

namespace {

constexpr size_t kEth = 14;
constexpr size_t kBootpOptions = 236 + 4;  // fixed BOOTP part, then the magic cookie
constexpr uint8_t kOptPad = 0, kOptRouter = 3, kOptOverload = 52, kOptEnd = 255;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The ones' complement sum of len bytes, folded into 16 bits.
uint32_t sum16(const uint8_t* p, size_t len, uint32_t sum) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += be16(p + i);
  if (len & 1) sum += static_cast<uint32_t>(p[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

}  // namespace

bool dhcp_reply_add_router(std::vector<uint8_t>& frame, uint32_t router) {
  if (frame.size() < kEth + 20 || be16(&frame[12]) != 0x0800) return false;
  uint8_t* ip = &frame[kEth];
  size_t ihl = (ip[0] & 0x0F) * 4u;
  size_t ip_len = be16(ip + 2);
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip_len < ihl + 8 || kEth + ip_len > frame.size()) return false;
  if (ip[9] != 17 || (be16(ip + 6) & 0x3FFF)) return false;  // UDP, not a fragment
  uint8_t* udp = ip + ihl;
  size_t udp_len = be16(udp + 4);
  if (be16(udp) != 67 || be16(udp + 2) != 68 || udp_len != ip_len - ihl) return false;
  const uint8_t* bootp = udp + 8;
  size_t bootp_len = udp_len - 8;
  static const uint8_t cookie[4] = {99, 130, 83, 99};
  if (bootp_len < kBootpOptions || bootp[0] != 2) return false;  // a reply
  for (int i = 0; i < 4; ++i)
    if (bootp[236 + i] != cookie[i]) return false;
  // Walks the options to the end option; a reply that names a router
  // already, overloads the file and name fields or runs off its end stays
  // as it is.
  size_t at = kBootpOptions;
  for (;;) {
    if (at >= bootp_len) return false;
    uint8_t code = bootp[at];
    if (code == kOptEnd) break;
    if (code == kOptPad) {
      ++at;
      continue;
    }
    if (code == kOptRouter || code == kOptOverload || at + 1 >= bootp_len) return false;
    at += 2u + bootp[at + 1];
  }
  if (ip_len + 6 > 0xFFFF) return false;
  size_t end = kEth + ihl + 8 + at;
  const uint8_t option[6] = {kOptRouter, 4, static_cast<uint8_t>(router >> 24), static_cast<uint8_t>(router >> 16),
                             static_cast<uint8_t>(router >> 8), static_cast<uint8_t>(router)};
  // What follows the IPv4 packet (the Ethernet padding) goes.
  frame.resize(kEth + ip_len);
  frame.insert(frame.begin() + static_cast<ptrdiff_t>(end), option, option + sizeof option);
  ip = &frame[kEth];
  udp = ip + ihl;
  ip_len += sizeof option;
  udp_len += sizeof option;
  put_be16(ip + 2, static_cast<uint16_t>(ip_len));
  put_be16(ip + 10, 0);
  put_be16(ip + 10, static_cast<uint16_t>(~sum16(ip, ihl, 0)));
  put_be16(udp + 4, static_cast<uint16_t>(udp_len));
  // A zero checksum means the sender computed none; it stays none.
  if (be16(udp + 6) != 0) {
    put_be16(udp + 6, 0);
    uint32_t sum = sum16(ip + 12, 8, 17 + static_cast<uint32_t>(udp_len));
    uint16_t check = static_cast<uint16_t>(~sum16(udp, udp_len, sum));
    put_be16(udp + 6, check ? check : 0xFFFF);
  }
  return true;
}

}  // namespace sim
