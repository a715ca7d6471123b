#include "net_link_dhcp.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {
namespace {

constexpr uint32_t kRouter = 0x0A000202;

uint16_t be16(const std::vector<uint8_t>& f, size_t at) { return static_cast<uint16_t>(f[at] << 8 | f[at + 1]); }

uint32_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

uint32_t sum_of(const std::vector<uint8_t>& f, size_t from, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i < len; i += 2) sum += static_cast<uint32_t>(f[from + i] << 8 | (i + 1 < len ? f[from + i + 1] : 0));
  return fold(sum);
}

// A DHCP reply frame from 10.0.2.2:67 to 255.255.255.255:68 with the given
// options after the magic cookie, its UDP checksum computed when with_sum,
// followed by Ethernet padding.
std::vector<uint8_t> reply(const std::vector<uint8_t>& options, bool with_sum = true, uint8_t op = 2) {
  size_t bootp = 240 + options.size(), udp = 8 + bootp, ip = 20 + udp;
  std::vector<uint8_t> f(14 + ip, 0);
  f[12] = 0x08;
  f[14] = 0x45;
  f[16] = static_cast<uint8_t>(ip >> 8), f[17] = static_cast<uint8_t>(ip);
  f[22] = 64, f[23] = 17;
  const uint8_t addrs[8] = {10, 0, 2, 2, 255, 255, 255, 255};
  for (int i = 0; i < 8; ++i) f[26 + i] = addrs[i];
  uint16_t ip_sum = static_cast<uint16_t>(~sum_of(f, 14, 20));
  f[24] = static_cast<uint8_t>(ip_sum >> 8), f[25] = static_cast<uint8_t>(ip_sum);
  f[35] = 67, f[37] = 68;
  f[38] = static_cast<uint8_t>(udp >> 8), f[39] = static_cast<uint8_t>(udp);
  f[42] = op;
  f[42 + 236] = 99, f[42 + 237] = 130, f[42 + 238] = 83, f[42 + 239] = 99;
  for (size_t i = 0; i < options.size(); ++i) f[42 + 240 + i] = options[i];
  if (with_sum) {
    uint16_t s = static_cast<uint16_t>(~sum_of(f, 34, udp, sum_of(f, 26, 8, 17 + static_cast<uint32_t>(udp))));
    f[40] = static_cast<uint8_t>(s >> 8), f[41] = static_cast<uint8_t>(s);
  }
  f.resize(f.size() + 10, 0);  // padding the receiver must not take for data
  return f;
}

const std::vector<uint8_t> kOffer = {53, 1, 2, 1, 4, 255, 255, 255, 0, 0, 51, 4, 0, 1, 81, 128, 255, 0, 0};

TEST(NetLinkDhcp, ReplyWithoutRouterGetsItWithLengthsAndChecksumsRight) {
  for (bool with_sum : {true, false}) {
    std::vector<uint8_t> f = reply(kOffer, with_sum);
    size_t before = be16(f, 16);
    ASSERT_TRUE(dhcp_reply_add_router(f, kRouter));
    size_t ip = be16(f, 16);
    EXPECT_EQ(ip, before + 6);
    EXPECT_EQ(f.size(), 14 + ip);
    EXPECT_EQ(be16(f, 38), ip - 20);
    EXPECT_EQ(sum_of(f, 14, 20), 0xFFFFu);
    if (with_sum) EXPECT_EQ(sum_of(f, 34, ip - 20, sum_of(f, 26, 8, 17 + static_cast<uint32_t>(ip - 20))), 0xFFFFu);
    else EXPECT_EQ(be16(f, 40), 0);
    // The option stands just before the end option; the rest is unmoved.
    const std::vector<uint8_t> want = {53, 1, 2, 1, 4, 255, 255, 255, 0, 0, 51, 4, 0, 1, 81, 128, 3, 4, 10, 0, 2, 2, 255, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 42 + 240, f.end()), want);
  }
}

TEST(NetLinkDhcp, OtherFramesStayAsTheyAre) {
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"names a router", reply({53, 1, 5, 3, 4, 10, 0, 2, 9, 255})},
      {"overloads the file field", reply({53, 1, 5, 52, 1, 1, 255})},
      {"a request", reply(kOffer, true, 1)},
      {"no end option", reply({53, 1, 5, 0, 0})},
      {"an option runs past the end", reply({53, 1, 5, 1, 40, 255})},
      {"a length byte past the end", reply({53, 1, 5, 0, 1})},
      {"too short for the fixed part", [] {
         std::vector<uint8_t> f = reply({255});
         f.resize(100);
         return f;
       }()},
      {"empty", {}},
  };
  for (Case& c : cases) {
    std::vector<uint8_t> f = c.frame;
    EXPECT_FALSE(dhcp_reply_add_router(f, kRouter)) << c.what;
    EXPECT_EQ(f, c.frame) << c.what;
  }
  // Header fields that make it something else than a reply to the client.
  struct Poke {
    const char* what;
    size_t at;
    uint8_t value;
  } pokes[] = {{"not IPv4", 12, 0x86}, {"TCP", 23, 6},        {"a fragment", 20, 0x20}, {"to port 67", 37, 67},
               {"no cookie", 42 + 236, 0}, {"IP length past the frame", 16, 0x40}, {"UDP length wrong", 39, 9}};
  for (const Poke& p : pokes) {
    std::vector<uint8_t> f = reply(kOffer);
    f[p.at] = p.value;
    std::vector<uint8_t> same = f;
    EXPECT_FALSE(dhcp_reply_add_router(f, kRouter)) << p.what;
    EXPECT_EQ(f, same) << p.what;
  }
}

}  // namespace
}  // namespace sim
